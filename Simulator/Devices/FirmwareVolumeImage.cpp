#include "FirmwareVolumeImage.h"

#include "Simulator/Core/VariableStore.h" // EFI_GUID comparisons

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kFvSignature = 0x4856465F; // "_FVH"
constexpr size_t kFvHeaderFixedSize = 56;     // up to the block map
constexpr uint32_t kFvbErasePolarity = 0x800;
constexpr size_t kFileHeaderSize = 24, kLargeFileHeaderSize = 32;
constexpr uint8_t kAttribLargeFile = 0x01, kAttribChecksum = 0x40;
constexpr uint8_t kFixedFileChecksum = 0xAA;
constexpr uint8_t kStateDataValid = 0x04, kStateMarkedForUpdate = 0x08;
constexpr size_t kSectionHeaderSize = 4, kLargeSectionHeaderSize = 8;

const EFI_GUID kFileSystem2 = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
const EFI_GUID kFileSystem3 = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

uint32_t Read16(const uint8_t *P) { return P[0] | (P[1] << 8); }
uint32_t Read24(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16); }
uint32_t Read32(const uint8_t *P) { return Read24(P) | ((uint32_t)P[3] << 24); }
uint64_t Read64(const uint8_t *P) { return Read32(P) | ((uint64_t)Read32(P + 4) << 32); }

size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

uint8_t Sum8(const uint8_t *P, size_t Length) {
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < Length; Index++) {
    Sum = (uint8_t)(Sum + P[Index]);
  }
  return Sum;
}

bool KnownSectionType(uint8_t Type) {
  // Encapsulations (compression, GUID-defined, disposable), the leaf types and the
  // dependency sections, as the PI firmware file system lists them.
  return (Type >= 0x01 && Type <= 0x03) || (Type >= 0x10 && Type <= 0x19) || Type == 0x1B || Type == 0x1C;
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%" PRIX64, Value);
  return Text;
}

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2,
                G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5],
                G.Data4[6], G.Data4[7]);
  return Text;
}

struct Walker {
  std::span<const uint8_t> V;
  uint64_t Base;
  ParsedVolume &Out;

  void Problem(size_t Offset, const std::string &What) {
    Out.Problems.push_back("flash offset " + Hex(Base + Offset) + ": " + What);
  }

  // The sections of the file whose data is [Start, End); false (with a problem line)
  // when they do not tile it.
  bool Sections(VolumeFile &F, size_t Start, size_t End) {
    for (size_t At = Start; At < End && End - At >= kSectionHeaderSize; At = AlignUp(At, 4)) {
      const uint8_t *H = V.data() + At;
      size_t Size = Read24(H), Header = kSectionHeaderSize;
      if (Size == 0xFFFFFF) {
        if (End - At < kLargeSectionHeaderSize) {
          Problem(At, "file " + GuidText(F.Name) + ": section header cut off by the file's end; file skipped");
          return false;
        }
        Size = Read32(H + 4);
        Header = kLargeSectionHeaderSize;
      }
      if (Size < Header) {
        Problem(At, "file " + GuidText(F.Name) + ": section of " + std::to_string(Size) +
                        " bytes, smaller than its header; file skipped");
        return false;
      }
      if (Size > End - At) {
        Problem(At, "file " + GuidText(F.Name) + ": section of " + std::to_string(Size) +
                        " bytes runs past the file's end into what follows it; file skipped");
        return false;
      }
      if (!KnownSectionType(H[3])) {
        Problem(At, "file " + GuidText(F.Name) + ": unknown section type " + Hex(H[3]) + "; file skipped");
        return false;
      }
      F.Sections.push_back({H[3], At + Header, Size - Header});
      if (H[3] == kFvSectionUserInterface) {
        for (size_t C = At + Header; C + 1 < At + Size && (V[C] | V[C + 1]) != 0; C += 2) {
          F.UiName += V[C] < 0x80 && V[C + 1] == 0 ? (char)V[C] : '?';
        }
      }
      At += Size;
    }
    return true;
  }

  // One file at At; returns where the next one may start, or 0 when the walk cannot
  // go on (nothing past this file can be located).
  size_t File(size_t At, size_t End, uint8_t Erased) {
    const uint8_t *H = V.data() + At;
    bool Free = true;
    for (size_t Index = 0; Index < kFileHeaderSize && Free; Index++) {
      Free = H[Index] == Erased;
    }
    if (Free) {
      return 0; // free space: no more files
    }
    uint8_t Attributes = H[19];
    size_t Header = kFileHeaderSize;
    uint64_t Size = Read24(H + 20);
    if ((Attributes & kAttribLargeFile) != 0) {
      if (End - At < kLargeFileHeaderSize) {
        Problem(At, "file header cut off by the volume's end");
        return 0;
      }
      Header = kLargeFileHeaderSize;
      Size = Read64(H + 24);
    }
    VolumeFile F;
    std::memcpy(&F.Name, H, sizeof F.Name);
    F.Type = H[18];
    F.Offset = At;
    if (Size < Header) {
      Problem(At, "file " + GuidText(F.Name) + ": size " + std::to_string(Size) +
                      " is smaller than its header; nothing after it can be found");
      return 0;
    }
    if (Size > End - At) {
      Problem(At, "file " + GuidText(F.Name) + ": truncated (" + std::to_string(Size) + " bytes, " +
                      std::to_string(End - At) + " left in the volume); nothing after it can be found");
      return 0;
    }
    F.Size = (size_t)Size;
    size_t Next = At + F.Size;
    // The highest state bit set (in the volume's polarity) is the file's state.
    uint8_t State = Erased != 0 ? (uint8_t)~H[23] : H[23];
    uint8_t Highest = 0;
    for (uint8_t Bit = 0x80; Bit != 0 && Highest == 0; Bit >>= 1) {
      Highest = (State & Bit) != 0 ? Bit : 0;
    }
    if (Highest != kStateDataValid && Highest != kStateMarkedForUpdate) {
      return Next; // being written, deleted or invalid: not a file to use
    }
    // The header sums to zero with its file checksum and state taken as zero.
    uint8_t Sum = (uint8_t)(Sum8(H, Header) - H[17] - H[23]);
    if (Sum != 0) {
      Problem(At, "file " + GuidText(F.Name) + ": bad header checksum; file skipped");
      return Next;
    }
    uint8_t Expected = (Attributes & kAttribChecksum) != 0 ? (uint8_t)(0 - Sum8(H + Header, F.Size - Header))
                                                           : kFixedFileChecksum;
    if (H[17] != Expected) {
      Problem(At, "file " + GuidText(F.Name) + ": bad data checksum; file skipped");
      return Next;
    }
    if (F.Type == kFvFileTypePad) {
      return Next;
    }
    for (const VolumeFile &Earlier : Out.Files) {
      if (Earlier.Name == F.Name) {
        Problem(At, "file " + GuidText(F.Name) + ": the name of the file at flash offset " +
                        Hex(Base + Earlier.Offset) + " again; file skipped");
        return Next;
      }
    }
    if (Sections(F, At + Header, Next)) {
      Out.Files.push_back(std::move(F));
    }
    return Next;
  }

  void Run() {
    if (V.size() < kFvHeaderFixedSize + 8) {
      Problem(0, "too short for a volume header");
      return;
    }
    const uint8_t *H = V.data();
    if (Read32(H + 0x28) != kFvSignature) {
      Problem(0x28, "no _FVH signature");
      return;
    }
    size_t HeaderLength = Read16(H + 0x30);
    if (HeaderLength < kFvHeaderFixedSize || HeaderLength % 2 != 0 || HeaderLength > V.size()) {
      Problem(0x30, "volume header length " + std::to_string(HeaderLength) + " is impossible");
      return;
    }
    uint32_t Sum = 0;
    for (size_t At = 0; At < HeaderLength; At += 2) {
      Sum += Read16(H + At);
    }
    if ((Sum & 0xFFFF) != 0) {
      Problem(0x32, "bad volume header checksum");
      return;
    }
    EFI_GUID FileSystem;
    std::memcpy(&FileSystem, H + 0x10, sizeof FileSystem);
    if (!(FileSystem == kFileSystem2) && !(FileSystem == kFileSystem3)) {
      Problem(0x10, "not a firmware file system 2 or 3 volume (" + GuidText(FileSystem) + ")");
      return;
    }
    uint64_t Length = Read64(H + 0x20);
    if (Length < HeaderLength) {
      Problem(0x20, "volume length " + std::to_string(Length) + " is smaller than its header");
      return;
    }
    if (Length > V.size()) {
      Problem(0x20, "volume of " + std::to_string(Length) + " bytes cut off after " +
                        std::to_string(V.size()));
      Length = V.size();
    }
    Out.HeaderValid = true;
    Out.Length = Length;
    size_t End = (size_t)Length;
    uint8_t Erased = (Read32(H + 0x2C) & kFvbErasePolarity) != 0 ? 0xFF : 0x00;
    size_t At = HeaderLength;
    size_t ExtHeader = Read16(H + 0x34);
    if (ExtHeader != 0) {
      // The extended header (the volume's name, its size, entries) comes before the files.
      if (ExtHeader < HeaderLength || ExtHeader > End || End - ExtHeader < 20 ||
          Read32(H + ExtHeader + 16) > End - ExtHeader) {
        Problem(0x34, "extended header outside the volume");
        return;
      }
      At = ExtHeader + Read32(H + ExtHeader + 16);
    }
    for (At = AlignUp(At, 8); At < End && End - At >= kFileHeaderSize; At = AlignUp(At, 8)) {
      At = File(At, End, Erased);
      if (At == 0) {
        break;
      }
    }
  }
};

} // namespace

const VolumeSection *VolumeFile::First(uint8_t SectionType) const {
  for (const VolumeSection &S : Sections) {
    if (S.Type == SectionType) {
      return &S;
    }
  }
  return nullptr;
}

ParsedVolume ParseVolume(std::span<const uint8_t> Volume, uint64_t Base) {
  ParsedVolume Out;
  Walker{Volume, Base, Out}.Run();
  return Out;
}

void AddFilesFromVolume(FirmwareVolume &Fv, std::span<const uint8_t> Volume, const ParsedVolume &Parsed) {
  for (const VolumeFile &F : Parsed.Files) {
    std::vector<FirmwareVolume::Section> Sections;
    for (const VolumeSection &S : F.Sections) {
      const uint8_t *Data = Volume.data() + S.Offset;
      Sections.push_back({S.Type, std::vector<uint8_t>(Data, Data + S.Size)});
    }
    Fv.AddFile(F.Name, std::move(Sections));
  }
}

bool AddFilesFromVolume(FirmwareVolume &Fv, const std::vector<uint8_t> &Volume, std::string &Error) {
  ParsedVolume Parsed = ParseVolume(Volume);
  if (!Parsed.Problems.empty()) {
    Error = Parsed.Problems.front();
    return false;
  }
  AddFilesFromVolume(Fv, Volume, Parsed);
  return true;
}

} // namespace sim
