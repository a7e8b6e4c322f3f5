/*
 * Parses the bytes of a firmware volume into a list of files and sections and can load that list
 * into a simulated FirmwareVolume. ParseVolume runs a Walker, whose Run checks the volume header,
 * then calls File for one file after another, and File hands the data of each live file to
 * Sections. Findings are collected as problem lines in the result and not thrown, so a damaged
 * volume still yields the files read before the damage. Positions in the result count from the
 * start of the volume; the base address is added only in messages. AddFilesFromVolume copies
 * section bytes out, either leniently from a parsed result or strictly, refusing a volume with any
 * problem.
 */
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
// Stands in the file checksum field when the checksum attribute is not set, so the data is then
// not summed.
constexpr uint8_t kFixedFileChecksum = 0xAA;
constexpr uint8_t kStateHeaderConstruction = 0x01, kStateDataValid = 0x04, kStateMarkedForUpdate = 0x08,
                  kStateDeleted = 0x10, kStateHeaderInvalid = 0x20;
constexpr size_t kSectionHeaderSize = 4, kLargeSectionHeaderSize = 8;

const EFI_GUID kFileSystem2 = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
const EFI_GUID kFileSystem3 = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// These readers assemble little-endian values byte by byte, so they work at unaligned offsets and
// on any host byte order. They check no bounds; the caller does that first.
uint32_t Read16(const uint8_t *P) { return P[0] | (P[1] << 8); }
uint32_t Read24(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16); }
// The top byte is widened before the shift, since as a signed int a value of 0x80 or more would
// not fit.
uint32_t Read32(const uint8_t *P) { return Read24(P) | ((uint32_t)P[3] << 24); }
uint64_t Read64(const uint8_t *P) { return Read32(P) | ((uint64_t)Read32(P + 4) << 32); }

// Alignment must be a power of two for the mask to work: 13 aligned to 8 is 20 with its low three
// bits cleared, 16.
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

// Hides the function of the same name in sim for callers inside this unnamed namespace; a call
// from outside it would find both and be ambiguous.
std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2,
                G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5],
                G.Data4[6], G.Data4[7]);
  return Text;
}

// State for one walk. V is only viewed and Out only referenced, so both must live until Run
// returns.
struct Walker {
  std::span<const uint8_t> V;
  uint64_t Base;
  ParsedVolume &Out;

  void Problem(size_t Offset, const std::string &What) {
    Out.Problems.push_back("flash offset " + Hex(Base + Offset) + ": " + What);
  }

  // The sections of the file whose data is [Start, End); false (with a problem line)
  // when they do not tile it. A section of a type no core knows is stepped over, as a
  // core that searches a file for the types it wants never looks inside it.
  bool Sections(VolumeFile &F, size_t Start, size_t End) {
    // At < End is tested first because aligning can carry At past End, and the unsigned
    // subtraction would then wrap. Up to three bytes left at the end are ignored.
    for (size_t At = Start; At < End && End - At >= kSectionHeaderSize; At = AlignUp(At, 4)) {
      const uint8_t *H = V.data() + At;
      size_t Size = Read24(H), Header = kSectionHeaderSize;
      // All ones in the 24-bit size field means the real size is in the 32-bit field after it,
      // making the header eight bytes long.
      if (Size == 0xFFFFFF) {
        if (End - At < kLargeSectionHeaderSize) {
          Problem(At, "file " + GuidText(F.Name) + ": section header cut off by the file's end; file skipped");
          return false;
        }
        Size = Read32(H + 4);
        Header = kLargeSectionHeaderSize;
      }
      // This also rejects a size of zero, which would leave At in place and loop for ever.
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
        Problem(At, "file " + GuidText(F.Name) + ": unknown section type " + Hex(H[3]) +
                        "; section skipped, the file's other sections kept");
        At += Size;
        continue;
      }
      F.Sections.push_back({H[3], At + Header, Size - Header});
      if (H[3] == kFvSectionUserInterface) {
        // The name is UTF-16 and ends at a zero unit or at the section's end. Units outside ASCII
        // become a question mark: bytes 41 00 give A, E9 00 give ?.
        for (size_t C = At + Header; C + 1 < At + Size && (V[C] | V[C + 1]) != 0; C += 2) {
          F.UiName += V[C] < 0x80 && V[C + 1] == 0 ? (char)V[C] : '?';
        }
      }
      At += Size;
    }
    return true;
  }

  // A failing checksum: the volume is corrupted here, and nothing past it is read.
  size_t Corrupt(size_t At, const std::string &What) {
    Problem(At, What + "; the volume is corrupted from here: the walk ends, and the DXE phase refuses the volume");
    Out.CorruptedAt = At;
    // Zero can serve as the stop value because offset 0 holds the volume header, so no file can
    // start there.
    return 0;
  }

  // One file at At; returns where the next one may start, or 0 when the walk cannot
  // go on (nothing past this file can be located, or the volume is corrupted).
  size_t File(size_t At, size_t End, uint8_t Erased) {
    const uint8_t *H = V.data() + At;
    bool Free = true;
    // A header made up entirely of the erased byte means nothing was written here.
    for (size_t Index = 0; Index < kFileHeaderSize && Free; Index++) {
      Free = H[Index] == Erased;
    }
    if (Free) {
      return 0; // free space: no more files
    }
    uint8_t Attributes = H[19];
    size_t Header = (Attributes & kAttribLargeFile) != 0 ? kLargeFileHeaderSize : kFileHeaderSize;
    // Run guarantees only the 24 bytes of a normal header; a large file needs 32.
    if (End - At < Header) {
      Problem(At, "file header cut off by the volume's end");
      return 0;
    }
    VolumeFile F;
    std::memcpy(&F.Name, H, sizeof F.Name);
    F.Type = H[18];
    F.Offset = At;
    // The highest state bit set (in the volume's polarity) is the file's state.
    uint8_t State = Erased != 0 ? (uint8_t)~H[23] : H[23];
    // With erase polarity 1 the bits are stored inverted. A state byte of 0xF8 becomes 0x07, whose
    // highest bit 0x04 is data valid; 0xE8 becomes 0x17, whose highest bit 0x10 is deleted.
    uint8_t Highest = 0;
    for (uint8_t Bit = 0x80; Bit != 0 && Highest == 0; Bit >>= 1) {
      Highest = (State & Bit) != 0 ? Bit : 0;
    }
    if (Highest == kStateHeaderConstruction || Highest == kStateHeaderInvalid) {
      return At + Header; // its header was never completed: nothing in it can be trusted, its size least
    }
    // The header sums to zero with its file checksum and state taken as zero.
    uint8_t Sum = (uint8_t)(Sum8(H, Header) - H[17] - H[23]);
    if (Sum != 0) {
      return Corrupt(At, "file " + GuidText(F.Name) + ": bad header checksum (its size is not followed)");
    }
    // The size is used only now that the header checksum holds. It stays 64 bits wide until it has
    // been compared with the space left, so narrowing it afterwards loses nothing.
    uint64_t Size = (Attributes & kAttribLargeFile) != 0 ? Read64(H + 24) : Read24(H + 20);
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
    // A state with no bit set also ends up here, as Highest is then 0.
    if (Highest != kStateDataValid && Highest != kStateMarkedForUpdate && Highest != kStateDeleted) {
      return Corrupt(At, "file " + GuidText(F.Name) + ": state " + Hex(H[23]) +
                             " is neither valid nor deleted (its data was never completed)");
    }
    // The checksum is the negated sum of the data, so the two add up to zero: data summing to 0x30
    // needs 0xD0.
    uint8_t Expected = (Attributes & kAttribChecksum) != 0 ? (uint8_t)(0 - Sum8(H + Header, F.Size - Header))
                                                           : kFixedFileChecksum;
    if (H[17] != Expected) {
      return Corrupt(At, "file " + GuidText(F.Name) + ": bad data checksum");
    }
    // Deleted and pad files are left out of the result only after passing the checks above, so a
    // bad checksum in one still marks the volume corrupted.
    if (Highest == kStateDeleted || F.Type == kFvFileTypePad) {
      return Next;
    }
    // Only files already kept are compared, and the search stops at the first match, so SameNameAs
    // leads to the file that answers by name and not to another duplicate. A file dropped for bad
    // sections is not matched.
    for (size_t Index = 0; Index < Out.Files.size(); Index++) {
      if (Out.Files[Index].Name == F.Name) {
        Problem(At, "file " + GuidText(F.Name) + ": the name of the file at flash offset " +
                        Hex(Base + Out.Files[Index].Offset) +
                        " again; a DXE core reading it by name finds the first one");
        F.SameNameAs = Index;
        break;
      }
    }
    // A file with bad sections is dropped, but its size was sound, so the walk carries on at Next.
    if (Sections(F, At + Header, Next)) {
      Out.Files.push_back(std::move(F));
    }
    return Next;
  }

  // The block map's blocks must cover the volume exactly, as its length gives it.
  void CheckBlockMap(size_t HeaderLength, uint64_t Length) {
    // Entries are pairs of block count and block length, ended by a pair of zeros: 16 blocks of
    // 0x1000 cover 0x10000 bytes. A mismatch is reported but does not stop the walk.
    uint64_t Covered = 0;
    bool Ended = false;
    for (size_t At = kFvHeaderFixedSize; At + 8 <= HeaderLength; At += 8) {
      uint32_t Blocks = Read32(V.data() + At), BlockLength = Read32(V.data() + At + 4);
      if (Blocks == 0 && BlockLength == 0) {
        Ended = true;
        break;
      }
      Covered += (uint64_t)Blocks * BlockLength;
    }
    if (!Ended) {
      Problem(kFvHeaderFixedSize, "the block map has no terminating entry inside the volume header");
    } else if (Covered != Length) {
      Problem(kFvHeaderFixedSize, "the block map covers " + Hex(Covered) + " bytes, the volume's length is " +
                                      Hex(Length) + "; the files are read by the length");
    }
  }

  void Run() {
    // The fixed part plus one block map entry; the header fields read below all lie within it.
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
    // The length must be even because the checksum adds 16-bit words, and must not exceed the data
    // those reads cover.
    if (HeaderLength < kFvHeaderFixedSize || HeaderLength % 2 != 0 || HeaderLength > V.size()) {
      Problem(0x30, "volume header length " + std::to_string(HeaderLength) + " is impossible");
      return;
    }
    // At most 32,767 words are added, so 32 bits hold the total before the low 16 are tested.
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
    // A cut-off volume is still walked over the bytes present, while the block map is compared
    // with the length the header declares.
    if (Length > V.size()) {
      Problem(0x20, "volume of " + std::to_string(Length) + " bytes cut off after " +
                        std::to_string(V.size()));
      Length = V.size();
    }
    // Set before the files are read, so a valid header can go with an empty file list.
    Out.HeaderValid = true;
    Out.Length = Length;
    CheckBlockMap(HeaderLength, Read64(H + 0x20));
    size_t End = (size_t)Length;
    // The polarity bit tells which value erased flash reads as; File needs it to spot free space
    // and to decode state bits.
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
      // The size field follows the 16-byte name and counts from the start of the extended header.
      // One at 0x60 with size 0x14 ends at 0x74, and the first file is looked for at 0x78.
      At = ExtHeader + Read32(H + ExtHeader + 16);
    }
    // Files start at multiples of 8 from the start of the volume. File returns either 0 or a
    // position at least one header further on, so the loop ends.
    for (At = AlignUp(At, 8); At < End && End - At >= kFileHeaderSize; At = AlignUp(At, 8)) {
      At = File(At, End, Erased);
      if (At == 0) {
        break;
      }
    }
  }
};

} // namespace

// The pointer leads into Sections and stays good only while that vector is unchanged; null means
// there is no such section.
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

std::optional<uint16_t> PeMachine(std::span<const uint8_t> Image) {
  // The size test comes first so that the four bytes at 0x3C, the offset of the PE header, can be
  // read.
  if (Image.size() < 0x40 || Read16(Image.data()) != 0x5A4D) {
    return std::nullopt;
  }
  size_t Pe = Read32(Image.data() + 0x3C);
  // Six bytes are needed there: the four-byte signature and the two-byte machine field. Comparing
  // Pe with the size first keeps the subtraction from wrapping.
  if (Pe > Image.size() || Image.size() - Pe < 6 || Read32(Image.data() + Pe) != 0x00004550) {
    return std::nullopt;
  }
  return (uint16_t)Read16(Image.data() + Pe + 4);
}

void AddFilesFromVolume(FirmwareVolume &Fv, std::span<const uint8_t> Volume, const ParsedVolume &Parsed) {
  if (Parsed.Corrupted()) {
    return; // a DXE core installs no volume protocol on a corrupted volume
  }
  for (const VolumeFile &F : Parsed.Files) {
    if (F.SameNameAs) {
      continue; // read by name, the first file answers
    }
    std::vector<FirmwareVolume::Section> Sections;
    // Volume must be the same bytes Parsed was made from, since the offsets are not checked again.
    // The data is copied, so Volume may be released afterwards.
    for (const VolumeSection &S : F.Sections) {
      const uint8_t *Data = Volume.data() + S.Offset;
      Sections.push_back({S.Type, std::vector<uint8_t>(Data, Data + S.Size)});
    }
    Fv.AddFile(F.Name, std::move(Sections));
  }
}

bool AddFilesFromVolume(FirmwareVolume &Fv, const std::vector<uint8_t> &Volume, std::string &Error) {
  ParsedVolume Parsed = ParseVolume(Volume);
  // Any problem refuses the whole volume before a file is added, even one the walk could step
  // over, such as a repeated name. Corrupt reports a problem before it marks the volume, so
  // front() has an entry in that case too.
  if (!Parsed.Problems.empty() || Parsed.Corrupted()) {
    Error = Parsed.Problems.front();
    return false;
  }
  AddFilesFromVolume(Fv, Volume, Parsed);
  return true;
}

} // namespace sim
