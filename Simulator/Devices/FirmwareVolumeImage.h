// Reads a PI firmware volume (firmware file system 2 or 3, as fvpack lays it out and
// as flash holds it): the volume header and its checksum, every file header with its
// checksums and state (under the volume's erase polarity), and each file's sections.
// One reader serves the dispatcher (modules and their dependency sections) and the
// simulated firmware volume protocol (the logo).
//
// The volume rules are a PI core's, each breach one line naming its flash offset:
// - A file whose header or data checksum fails (in a state that claims a header) makes
//   the volume corrupted: the walk ends there (a PEI core's walk ends there; a DXE core
//   refuses the whole volume: see Corrupted). A header that fails its checksum gives no
//   size to follow.
// - A header still under construction or marked invalid is stepped over, header only.
// - A section of an unknown type is skipped; the file keeps its other sections.
// - A name given twice is kept twice: SameNameAs says which earlier file it repeats
//   (a DXE core reads a file by name, so it finds the first one each time).
// - A section running past its file, or a file past the volume, leaves the file out.
// - A block map that does not add up to the volume's length is reported; the files are
//   still read (the cores read a memory-mapped volume by its length).
// Nothing is read outside the bytes given, whatever they hold.
#pragma once

#include "AnimationDevices.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct VolumeSection {
  uint8_t Type = 0;
  size_t Offset = 0; // of the section's data, from the volume's first byte
  size_t Size = 0;   // of the data
};

struct VolumeFile {
  EFI_GUID Name{};
  uint8_t Type = 0;
  size_t Offset = 0; // of the file header, from the volume's first byte
  size_t Size = 0;   // header included
  std::vector<VolumeSection> Sections;
  std::string UiName; // the user-interface section, if any: shown, never a path or a key
  std::optional<size_t> SameNameAs; // index in Files of an earlier file of the same name
  const VolumeSection *First(uint8_t SectionType) const;
};

struct ParsedVolume {
  bool HeaderValid = false;
  uint64_t Length = 0; // as the header gives it, bounded by the bytes given
  std::vector<VolumeFile> Files; // pad files left out; up to the corruption, if any
  std::vector<std::string> Problems;
  // The first file that fails its checksums (offset from the volume's first byte): no
  // file past it is read, and a DXE core takes no file of this volume at all.
  std::optional<size_t> CorruptedAt;
  bool Corrupted() const { return CorruptedAt.has_value(); }
};

// File types and section types a dispatcher looks for.
inline constexpr uint16_t kPeMachineIa32 = 0x014C, kPeMachineX64 = 0x8664;
inline constexpr uint8_t kFvFileTypeFreeform = 0x02, kFvFileTypePeim = 0x06,
                         kFvFileTypeDriver = 0x07, kFvFileTypeCombinedSmmDxe = 0x0C,
                         kFvFileTypePad = 0xF0;
inline constexpr uint8_t kFvSectionPe32 = 0x10, kFvSectionTe = 0x12, kFvSectionDxeDepex = 0x13,
                         kFvSectionUserInterface = 0x15, kFvSectionRaw = 0x19,
                         kFvSectionPeiDepex = 0x1B;

// Reads Volume; Base is where its first byte lies in the flash image, so every
// problem names the offset a flash tool shows.
ParsedVolume ParseVolume(std::span<const uint8_t> Volume, uint64_t Base = 0);

// The machine type of the PE/COFF image in Image; nullopt when it is no PE image (or
// its headers lie outside the bytes).
std::optional<uint16_t> PeMachine(std::span<const uint8_t> Image);

// Adds every file of Volume with its sections to Fv. Returns false with the first
// problem in Error when anything in the volume is malformed (a loose volume file is
// taken whole or not at all).
bool AddFilesFromVolume(FirmwareVolume &Fv, const std::vector<uint8_t> &Volume, std::string &Error);
// Adds the files Parsed found in Volume.
void AddFilesFromVolume(FirmwareVolume &Fv, std::span<const uint8_t> Volume, const ParsedVolume &Parsed);

} // namespace sim
