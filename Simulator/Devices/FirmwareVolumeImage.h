// Reads a PI firmware volume (firmware file system 2 or 3, as fvpack lays it out and
// as flash holds it): the volume header and its checksum, every file header with its
// checksums and state (under the volume's erase polarity), and each file's sections.
// One reader serves the dispatcher (modules and their dependency sections) and the
// simulated firmware volume protocol (the logo).
//
// A file that is malformed (bad checksum, truncated, a section running past its file
// into the next, an unknown section type, a name given twice) is left out with one
// line naming its offset, and the walk goes on wherever the damage leaves the next
// file's place known. Nothing is read outside the bytes given, whatever they hold.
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
  std::string UiName; // the user-interface section, if any
  const VolumeSection *First(uint8_t SectionType) const;
};

struct ParsedVolume {
  bool HeaderValid = false;
  uint64_t Length = 0; // as the header gives it, bounded by the bytes given
  std::vector<VolumeFile> Files; // pad files left out
  std::vector<std::string> Problems;
};

// File types and section types a dispatcher looks for.
inline constexpr uint8_t kFvFileTypeFreeform = 0x02, kFvFileTypePeim = 0x06,
                         kFvFileTypeDriver = 0x07, kFvFileTypeCombinedSmmDxe = 0x0C,
                         kFvFileTypePad = 0xF0;
inline constexpr uint8_t kFvSectionPe32 = 0x10, kFvSectionTe = 0x12, kFvSectionDxeDepex = 0x13,
                         kFvSectionUserInterface = 0x15, kFvSectionRaw = 0x19,
                         kFvSectionPeiDepex = 0x1B;

// Reads Volume; Base is where its first byte lies in the flash image, so every
// problem names the offset a flash tool shows.
ParsedVolume ParseVolume(std::span<const uint8_t> Volume, uint64_t Base = 0);

// Adds every file of Volume with its sections to Fv. Returns false with the first
// problem in Error when anything in the volume is malformed (a loose volume file is
// taken whole or not at all).
bool AddFilesFromVolume(FirmwareVolume &Fv, const std::vector<uint8_t> &Volume, std::string &Error);
// Adds the files Parsed found in Volume.
void AddFilesFromVolume(FirmwareVolume &Fv, std::span<const uint8_t> Volume, const ParsedVolume &Parsed);

} // namespace sim
