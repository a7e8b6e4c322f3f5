#include "FirmwareVolumeImage.h"

#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kFvSignature = 0x4856465F; // "_FVH"
constexpr size_t kSignatureOffset = 0x28;
constexpr size_t kHeaderLengthOffset = 0x30;
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kSectionHeaderSize = 4;
constexpr uint8_t kFileTypePad = 0xF0;

uint32_t Read24(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16); }

size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

} // namespace

bool AddFilesFromVolume(FirmwareVolume &Fv, const std::vector<uint8_t> &Volume, std::string &Error) {
  if (Volume.size() < kHeaderLengthOffset + 2) {
    Error = "too short for a volume header";
    return false;
  }
  uint32_t Signature = 0;
  std::memcpy(&Signature, Volume.data() + kSignatureOffset, 4);
  if (Signature != kFvSignature) {
    Error = "no _FVH signature";
    return false;
  }
  uint64_t Length = 0;
  std::memcpy(&Length, Volume.data() + 0x20, 8);
  size_t End = Length < Volume.size() ? (size_t)Length : Volume.size();
  size_t Offset = Volume[kHeaderLengthOffset] | (Volume[kHeaderLengthOffset + 1] << 8);

  // Files start 8-byte aligned from the volume start; sections 4-byte aligned from
  // the file data start. Every size is checked against what is left.
  for (Offset = AlignUp(Offset, 8); Offset + kFileHeaderSize <= End;
       Offset = AlignUp(Offset, 8)) {
    const uint8_t *Header = Volume.data() + Offset;
    bool Free = true;
    for (size_t Index = 0; Index < kFileHeaderSize && Free; Index++) {
      Free = Header[Index] == 0xFF;
    }
    if (Free) {
      break; // erased flash: no more files
    }
    uint32_t Size = Read24(Header + 20);
    if (Size < kFileHeaderSize || Size > End - Offset) {
      Error = "file at offset " + std::to_string(Offset) + " has a bad size";
      return false;
    }
    uint8_t Type = Header[18];
    if (Type != kFileTypePad) {
      EFI_GUID Name;
      std::memcpy(&Name, Header, sizeof Name);
      std::vector<FirmwareVolume::Section> Sections;
      size_t SectionAt = Offset + kFileHeaderSize, FileEnd = Offset + Size;
      while (SectionAt + kSectionHeaderSize <= FileEnd) {
        uint32_t SectionSize = Read24(Volume.data() + SectionAt);
        if (SectionSize < kSectionHeaderSize || SectionSize > FileEnd - SectionAt) {
          Error = "section at offset " + std::to_string(SectionAt) + " has a bad size";
          return false;
        }
        const uint8_t *Data = Volume.data() + SectionAt + kSectionHeaderSize;
        Sections.push_back({Volume[SectionAt + 3],
                            std::vector<uint8_t>(Data, Data + SectionSize - kSectionHeaderSize)});
        SectionAt = AlignUp(SectionAt + SectionSize, 4);
      }
      Fv.AddFile(Name, std::move(Sections));
    }
    Offset += Size;
  }
  return true;
}

} // namespace sim
