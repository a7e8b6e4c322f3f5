// fvpack: packs the board's UEFI images and the boot logo into a PI firmware volume
// (firmware file system 2): one FFS file per module, of type PEIM for the PEI modules
// and DRIVER for the DXE and SMM drivers, holding a PE32 section, a dependency
// section (TRUE) and a user-interface section with the module's name; and the logo as
// a FREEFORM file named ANIMATED_LOGO_FILE_GUID whose first section is a RAW section
// holding the GIF file whole. Erase polarity 1: free space and the unset bits of the
// file states read as ones, as in erased flash.
#pragma once

#include "PeImage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fvpack {

// A GUID in its in-memory byte order (Data1..3 little-endian), as the volume holds it.
using Guid = std::array<std::uint8_t, 16>;
// Parses "8C8CE578-8A3D-4F1C-9935-896185C32DD3"; nullopt when malformed.
std::optional<Guid> ParseGuid(std::string_view Text);
std::string FormatGuid(const Guid &Value);

enum class Phase { Pei, Dxe, Smm };

struct ModuleEntry {
  std::string_view Name; // the image is <Name>.efi
  Phase ModulePhase;
  std::string_view FileGuid;
};

// The thirteen modules with their stable FFS file names (GUIDs). A GUID never
// changes once given: other firmware and tools find a module by it.
std::span<const ModuleEntry> ModuleTable();
const ModuleEntry *FindModule(std::string_view Name);

inline constexpr std::string_view kAnimatedLogoFileGuid = "B79392F4-9A4A-4A2B-BD06-8AF2CB0B2451";
inline constexpr std::string_view kFileSystem2Guid = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";

// Published numbers of the firmware file system.
namespace pi {
inline constexpr std::uint32_t kFvSignature = 0x4856465F; // "_FVH"
inline constexpr std::uint8_t kFvRevision = 2;
inline constexpr std::uint32_t kFvbReadDisabledCap = 0x1, kFvbReadEnabledCap = 0x2,
                               kFvbReadStatus = 0x4, kFvbStickyWrite = 0x200,
                               kFvbMemoryMapped = 0x400, kFvbErasePolarity = 0x800;
inline constexpr std::uint32_t kFvbAlignmentShift = 16; // bits 20..16: log2 of alignment

inline constexpr std::uint8_t kFileTypeRaw = 0x01, kFileTypeFreeform = 0x02,
                              kFileTypePeim = 0x06, kFileTypeDriver = 0x07,
                              kFileTypePad = 0xF0;
inline constexpr std::uint8_t kFileAttribDataAlignmentShift = 3; // bits 5..3
inline constexpr std::uint8_t kFileAttribChecksum = 0x40;
inline constexpr std::uint8_t kFixedChecksum = 0xAA; // file checksum when not computed
inline constexpr std::uint8_t kFileHeaderConstruction = 0x01, kFileHeaderValid = 0x02,
                              kFileDataValid = 0x04;

inline constexpr std::uint8_t kSectionPe32 = 0x10, kSectionDxeDepex = 0x13,
                              kSectionUserInterface = 0x15, kSectionRaw = 0x19,
                              kSectionPeiDepex = 0x1B;
inline constexpr std::uint8_t kDepexTrue = 0x06, kDepexEnd = 0x08;

inline constexpr std::size_t kFvHeaderFixedSize = 56; // up to the block map
inline constexpr std::size_t kFileHeaderSize = 24;
inline constexpr std::size_t kSectionHeaderSize = 4;
inline constexpr std::size_t kFileAlignment = 8;    // every file header, from the volume start
inline constexpr std::size_t kSectionAlignment = 4; // every section, from the file data start
inline constexpr std::size_t kMaxFileSize = 0xFFFFFF; // 24-bit size field

// The data alignments a file can declare (attribute bits 5..3): 1 (or 8), 16, 128,
// 512, 1 KiB, 4 KiB, 32 KiB, 64 KiB.
inline constexpr std::array<std::size_t, 8> kFileDataAlignments = {8,    16,   128,   512,
                                                                   1024, 4096, 32768, 65536};
} // namespace pi

struct FileInput {
  Guid Name;
  std::uint8_t Type;
  std::string UiName; // empty: no user-interface section
  // Sections in order: (type, data). A PE32 section of a PEIM runs in place and is
  // aligned to ImageAlignment within the volume.
  std::vector<std::pair<std::uint8_t, Bytes>> Sections;
  std::size_t ImageAlignment = 0; // 0: no alignment beyond the file system's
  // The images run where they lie in the volume: rebased when the volume's address
  // is known.
  bool ExecuteInPlace = false;
};

struct VolumeOptions {
  std::size_t BlockSize = 0x1000;
  std::size_t Size = 0; // 0: the smallest whole number of blocks
  // The address of the volume's first byte in the processor's memory map. With it,
  // every image of an ExecuteInPlace file is rebased to the address where it lies;
  // without it such images are packed as linked.
  std::optional<std::uint64_t> Address;
};

// Where one file went, as offsets from the volume's start.
struct Placement {
  Guid Name;
  std::uint8_t Type;
  std::string UiName;
  std::size_t Offset, Size;        // of the FFS file, header included
  std::vector<std::size_t> Images; // the first byte of each PE32 section's image
};

// The FFS file of one module; the image bytes become its PE32 section.
FileInput ModuleFile(const ModuleEntry &Module, Bytes Image);
// The logo file: a RAW section with the GIF, then the user-interface section.
FileInput LogoFile(Bytes Gif);

// Lays the files out in order into a volume and, when Map is given, appends where
// each file went. Throws std::runtime_error when a file is larger than the 24-bit
// size field, the volume is too small, or an in-place image cannot be rebased.
Bytes BuildVolume(const std::vector<FileInput> &Files, const VolumeOptions &Options = {},
                  std::vector<Placement> *Map = nullptr);

// The board's flash part: where it ends in the memory map (it ends at or below 4 GiB)
// and the two areas fvpack lays out in it; everything else stays erased.
struct FlashLayout {
  std::uint64_t Base, Size;               // flash offset 0 lies at Base
  std::uint64_t NvramOffset, NvramSize;   // erased: the board keeps its variables there
  std::uint64_t VolumeOffset, VolumeSize; // the module volume
};

struct FlashImage {
  Bytes Flash;                  // the whole part
  Bytes Volume;                 // the module volume, as it lies in Flash
  std::vector<Placement> Files; // offsets from the volume's start
};

// Checks that both areas lie inside the part, do not overlap, start on a block and
// that the part lies below 4 GiB; throws std::runtime_error naming the fault.
void CheckFlashLayout(const FlashLayout &Layout, std::size_t BlockSize);

// Builds the volume at its place in the flash part (the in-place images rebased for
// that address unless Rebase is false) and the whole part around it.
FlashImage BuildFlash(const std::vector<FileInput> &Files, const FlashLayout &Layout,
                      bool Rebase = true, std::size_t BlockSize = 0x1000);

// The PE32 image alignment a PEI module needs to run in place: its section alignment
// from the optional header (0 when the bytes are no PE image).
std::size_t PeSectionAlignment(const Bytes &Image);

} // namespace fvpack
