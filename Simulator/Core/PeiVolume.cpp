/*
 * Parses a firmware volume from raw bytes without building an index. OpenVolume checks the volume
 * header and yields a Volume; NextFile, FileAt and FindSection then work from that view. The two
 * file lookups share Walk, which has Examine classify each header and decides from the answer
 * whether to offer the file to the caller's test, step on or stop. No position is kept between
 * calls, so each lookup starts again at the first file and repeats the checks on the way. The span
 * is borrowed, so the bytes must outlive the Volume.
 */
#include "PeiVolume.h"

#include <cstdio>
#include <cstring>

namespace sim::peivolume {

namespace {

constexpr uint32_t kFvSignature = 0x4856465F; // "_FVH"
constexpr uint32_t kFvbErasePolarity = 0x800;
constexpr size_t kFvHeaderFixed = 56, kFileHeader = 24, kLargeFileHeader = 32;
constexpr uint8_t kAttribLargeFile = 0x01, kAttribChecksum = 0x40;
constexpr uint8_t kFixedFileChecksum = 0xAA;
// File states: the highest bit set (after the erase polarity) is the state.
constexpr uint8_t kStateHeaderConstruction = 0x01, kStateDataValid = 0x04,
                  kStateMarkedForUpdate = 0x08, kStateDeleted = 0x10, kStateHeaderInvalid = 0x20;

// Copies Width bytes into the low end of a zeroed value, which relies on a little-endian host:
// bytes 40 01 00 with Width 3 give 0x140. Width must not exceed 4, and the caller must have
// checked the bounds.
uint32_t Read(std::span<const uint8_t> B, size_t At, size_t Width) {
  uint32_t Value = 0;
  std::memcpy(&Value, B.data() + At, Width);
  return Value;
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", (unsigned long long)Value);
  return Text;
}

// Inverting under erase polarity makes written bits read as ones. For example, raw 0xF8 becomes
// 0x07, whose highest bit is 0x04, data valid; raw 0xFF becomes 0, and the result is 0, no state
// at all.
uint8_t StateOf(uint8_t Raw, bool ErasePolarity) {
  uint8_t State = ErasePolarity ? (uint8_t)~Raw : Raw;
  uint8_t Highest = 0x80;
  while (Highest != 0 && (State & Highest) == 0) {
    Highest >>= 1;
  }
  return Highest;
}

// To must be a power of two, or the mask is wrong.
size_t AlignUp(size_t Value, size_t To) { return (Value + To - 1) & ~(To - 1); }

// Skip needs a filled-in File for its size; SkipHeader comes back before the File is written, so
// only the header's fixed length can be used.
enum class Step { Valid, Skip, SkipHeader, End, Damaged };

// What the header at Offset is, and where the next one may lie.
Step Examine(const Volume &V, size_t Offset, File &Out, std::string &Problem) {
  const std::span<const uint8_t> B = V.Bytes;
  if (Offset + kFileHeader > B.size()) {
    return Step::End;
  }
  const uint8_t State = StateOf(B[Offset + 23], V.ErasePolarity);
  if (State == kStateHeaderConstruction || State == kStateHeaderInvalid) {
    return Step::SkipHeader;
  }
  if (State != kStateDataValid && State != kStateMarkedForUpdate && State != kStateDeleted) {
    return Step::End; // erased space, or a header never finished
  }
  Out = File{};
  Out.Offset = Offset;
  std::memcpy(&Out.Name, B.data() + Offset, sizeof Out.Name);
  Out.Type = B[Offset + 18];
  Out.Attributes = B[Offset + 19];
  const bool Large = (Out.Attributes & kAttribLargeFile) != 0;
  Out.HeaderSize = Large ? kLargeFileHeader : kFileHeader;
  const uint64_t FlashAt = V.FlashOffset + Offset;
  if (Offset + Out.HeaderSize > B.size()) {
    Problem = "flash offset " + Hex(FlashAt) + ": a file header runs past the volume's end; the walk ends there";
    return Step::Damaged;
  }
  uint64_t Size = Read(B, Offset + 20, 3);
  if (Large) {
    uint64_t Extended = 0;
    std::memcpy(&Extended, B.data() + Offset + 24, 8);
    Size = Extended;
  }
  // Subtracting Offset, rather than adding it to Size, keeps a huge 64-bit extended size from
  // wrapping past the test.
  if (Size < Out.HeaderSize || Size > B.size() - Offset) {
    Problem = "flash offset " + Hex(FlashAt) + ": file size " + Hex(Size) +
              (Size < Out.HeaderSize ? " is smaller than its header" : " runs past the volume's end") +
              "; the walk ends there";
    return Step::Damaged;
  }
  Out.Size = (size_t)Size;
  // The size has to be validated before this return because Walk steps over the deleted file by
  // it; the checksums are not looked at.
  if (State == kStateDeleted) {
    return Step::Skip;
  }
  // The header sums to zero with its state and file checksum taken as zero.
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < Out.HeaderSize; Index++) {
    Sum = (uint8_t)(Sum + (Index == 17 || Index == 23 ? 0 : B[Offset + Index]));
  }
  if (Sum != 0) {
    Problem = "flash offset " + Hex(FlashAt) + ": the file header checksum fails; the walk ends there";
    return Step::Damaged;
  }
  const uint8_t FileChecksum = B[Offset + 17];
  if ((Out.Attributes & kAttribChecksum) != 0) {
    // Starting from the stored checksum makes the byte sum over the data come to zero modulo 256
    // when the file is intact.
    uint8_t Data = FileChecksum;
    for (size_t Index = Out.HeaderSize; Index < Out.Size; Index++) {
      Data = (uint8_t)(Data + B[Offset + Index]);
    }
    if (Data != 0) {
      Problem = "flash offset " + Hex(FlashAt) + ": the file data checksum fails; the walk ends there";
      return Step::Damaged;
    }
  } else if (FileChecksum != kFixedFileChecksum) {
    Problem = "flash offset " + Hex(FlashAt) + ": the file checksum is " + Hex(FileChecksum) +
              " where an unchecked file holds 0xAA; the walk ends there";
    return Step::Damaged;
  }
  return Step::Valid;
}

// Walks from the first file; Visit returns true to stop at a valid file.
template <typename F> std::optional<File> Walk(const Volume &V, std::string &Problem, F &&Visit) {
  size_t Offset = V.FirstFile;
  // Every step moves on by at least one header, so the walk ends within the volume.
  while (Offset < V.Bytes.size()) {
    File Candidate;
    switch (Examine(V, Offset, Candidate, Problem)) {
    case Step::End:
    case Step::Damaged:
      return std::nullopt;
    case Step::SkipHeader:
      Offset = AlignUp(Offset + kFileHeader, 8);
      // Goes straight to the loop test, past the size-based step below, since Candidate.Size is
      // still zero here.
      continue;
    case Step::Skip:
      break;
    case Step::Valid:
      if (Visit(Candidate)) {
        return Candidate;
      }
      break;
    }
    // Offsets are aligned from the volume's first byte: a file at 0x48 of size 0x5D ends at 0xA5,
    // so the next header is sought at 0xA8.
    Offset = AlignUp(Offset + Candidate.Size, 8);
  }
  return std::nullopt;
}

} // namespace

std::optional<Volume> OpenVolume(std::span<const uint8_t> Bytes, uint64_t FlashOffset, std::string &Why) {
  // The size test comes first so that the fixed header fields read here and below lie within
  // Bytes.
  if (Bytes.size() < kFvHeaderFixed || Read(Bytes, 40, 4) != kFvSignature) {
    Why = "flash offset " + Hex(FlashOffset) + ": no firmware volume header";
    return std::nullopt;
  }
  Volume V;
  V.Bytes = Bytes;
  V.FlashOffset = FlashOffset;
  uint64_t Length = 0;
  std::memcpy(&Length, Bytes.data() + 32, 8);
  const size_t HeaderLength = Read(Bytes, 48, 2);
  if (Length < HeaderLength || Length > Bytes.size() || HeaderLength < kFvHeaderFixed) {
    Why = "flash offset " + Hex(FlashOffset) + ": the volume header gives length " + Hex(Length) + " and header " +
          Hex(HeaderLength) + " for " + Hex(Bytes.size()) + " bytes";
    return std::nullopt;
  }
  // Trims the view to the stated length, so bytes after the volume are never walked as files.
  V.Bytes = Bytes.first((size_t)Length);
  V.ErasePolarity = (Read(Bytes, 44, 4) & kFvbErasePolarity) != 0;
  size_t First = HeaderLength;
  const size_t ExtHeader = Read(Bytes, 52, 2);
  if (ExtHeader != 0) {
    if (ExtHeader + 20 > V.Bytes.size()) {
      Why = "flash offset " + Hex(FlashOffset) + ": the extended header lies past the volume's end";
      return std::nullopt;
    }
    // With an extended header, files start after it instead of after the main header: offset 0x60
    // and size 0x14 give 0x74, aligned to 0x78. A result past the end leaves Walk nothing to
    // visit.
    First = ExtHeader + Read(Bytes, ExtHeader + 16, 4);
  }
  V.FirstFile = AlignUp(First, 8);
  return V;
}

std::optional<File> NextFile(const Volume &V, std::optional<size_t> After, uint8_t Type, std::string &Problem) {
  bool Passed = !After.has_value();
  return Walk(V, Problem, [&](const File &F) {
    // The file at After only sets the flag and is itself refused, so matching begins with the one
    // behind it. If no valid file starts at After, nothing is ever matched.
    if (!Passed) {
      Passed = F.Offset == *After;
      return false;
    }
    return Type == kFileTypeAll ? F.Type != kFileTypePad : F.Type == Type;
  });
}

std::optional<File> FileAt(const Volume &V, size_t Offset) {
  std::string Ignored;
  return Walk(V, Ignored, [&](const File &F) { return F.Offset == Offset; });
}

std::optional<Section> FindSection(const Volume &V, const File &F, uint8_t Type) {
  const std::span<const uint8_t> B = V.Bytes;
  const size_t End = F.Offset + F.Size;
  for (size_t At = F.Offset + F.HeaderSize; At + 4 <= End; ) {
    size_t Size = Read(B, At, 3), Header = 4;
    // An all-ones 24-bit size means the real size is in the next four bytes, making the section
    // header 8 bytes long.
    if (Size == 0xFFFFFF) {
      if (At + 8 > End) {
        return std::nullopt;
      }
      Size = Read(B, At + 4, 4);
      Header = 8;
    }
    // Refusing sizes below the header also keeps a zero size from looping forever at the same
    // offset.
    if (Size < Header || Size > End - At) {
      return std::nullopt; // a section that does not fit its file: nothing past it is found
    }
    if (B[At + 3] == Type) {
      return Section{At + Header, Size - Header};
    }
    At = AlignUp(At + Size, 4);
  }
  return std::nullopt;
}

} // namespace sim::peivolume
