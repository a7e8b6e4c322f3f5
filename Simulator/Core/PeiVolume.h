// The PEI core's own reading of a firmware volume, one file at a time, as a PI PEI core
// finds its PEIMs: from the volume header to the first file, then file by file (8-byte
// aligned, under the volume's erase polarity), reading the bytes where they lie when it
// is asked for the next file. A file whose header or data checksum fails ends the walk
// (the reference PEI core stops there too), with one line naming its flash offset;
// deleted files and headers under construction are stepped over; erased space ends it.
// Nothing is read outside the bytes given.
#pragma once

#include "Library/FirmwareServices/Uefi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sim::peivolume {

inline constexpr uint8_t kFileTypeAll = 0x00, kFileTypePeim = 0x06, kFileTypeDriver = 0x07,
                         kFileTypeCombinedPeimDriver = 0x08, kFileTypePad = 0xF0;
inline constexpr uint8_t kSectionPe32 = 0x10, kSectionTe = 0x12, kSectionUserInterface = 0x15,
                         kSectionPeiDepex = 0x1B;

struct Volume {
  std::span<const uint8_t> Bytes; // the volume, header included
  uint64_t FlashOffset = 0;       // of its first byte, for the lines
  size_t FirstFile = 0;           // offset of the first file header
  bool ErasePolarity = false;     // erased bytes read as ones
};

// Reads a volume header; an empty optional with Why set when Bytes holds none.
std::optional<Volume> OpenVolume(std::span<const uint8_t> Bytes, uint64_t FlashOffset, std::string &Why);

struct File {
  size_t Offset = 0;     // of the header, from the volume's first byte
  size_t HeaderSize = 0; // 24, or 32 for a large file
  size_t Size = 0;       // header included
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
};

// The file after the one at After (none: the first) whose type is Type (kFileTypeAll:
// any but a pad file). Empty at the end of the files; Problem is set when a damaged
// file ended the walk there.
std::optional<File> NextFile(const Volume &V, std::optional<size_t> After, uint8_t Type, std::string &Problem);
// The file whose header lies at Offset, when a walk from the start reaches it (a file
// handle a caller made up is no file).
std::optional<File> FileAt(const Volume &V, size_t Offset);

// The data of the first section of Type directly in the file (encapsulations are not
// opened): its offset from the volume's first byte and its size.
struct Section {
  size_t Offset = 0, Size = 0;
};
std::optional<Section> FindSection(const Volume &V, const File &F, uint8_t Type);

} // namespace sim::peivolume
