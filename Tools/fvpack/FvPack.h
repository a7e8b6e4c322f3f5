// fvpack: packs the board's UEFI images and the boot logo into its flash image.
//
// The flash image is the whole SPI part the board's description gives ([Flash] of
// Board/Board.desc): erased (0xFF) everywhere except the module volume, a PI firmware
// volume (firmware file system 2, erase polarity 1) at VolumeOffset. The NVRAM area
// stays erased, and the volume never reaches into it. In the volume, in the order of
// [Volume]: one FFS file per module (PEIM for a PEI module; DRIVER for a DXE driver
// and for a framework SMM driver, which the DXE dispatcher loads and which has the
// SMM core load its SMRAM copy), holding a PE32 section, the dependency section the
// description compiles (PEI_DEPEX or DXE_DEPEX) and a user-interface section with the
// module's name; then the logo as a FREEFORM file (LogoFileGuid) whose first section
// is a RAW section holding the GIF file whole. A PEI module runs in place, so its
// image is rebased for the address where it lies in flash; DXE and SMM images stay as
// linked and relocatable.
#pragma once

#include "Descriptions.h"
#include "PeImage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fvpack {

using fwdesc::Guid;

// What the build writes into its images folder: the flash image the board boots from
// and the module volume alone (the same bytes as in the flash image).
inline constexpr std::string_view kFlashImageName = "Board.flash";
inline constexpr std::string_view kVolumeImageName = "Board.fv";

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
  // every image of an ExecuteInPlace file is rebased to the address where it lies
  // (unless Rebase is false: packed as linked); without it such images are packed as
  // linked. An image whose relocations were stripped cannot be moved: with an address
  // it is refused unless it is linked there, rebased or not.
  std::optional<std::uint64_t> Address;
  bool Rebase = true;
};

// Where one file went, as offsets from the volume's start.
struct Placement {
  Guid Name;
  std::uint8_t Type;
  std::string UiName;
  std::size_t Offset, Size;        // of the FFS file, header included
  std::vector<std::size_t> Images; // the first byte of each PE32 section's image
};

// The FFS file of one module: the image bytes become its PE32 section, followed by
// the module's compiled dependency expression.
FileInput ModuleFile(const fwdesc::Module &Module, Bytes Image);
// The logo file: a RAW section with the GIF, then the user-interface section.
FileInput LogoFile(Bytes Gif, const Guid &Name = fwdesc::BuiltInBoard().LogoFileGuid);

// Lays the files out in order into a volume and, when Map is given, appends where
// each file went. Throws std::runtime_error when a file is larger than the 24-bit
// size field, the volume is too small, or an in-place image cannot be rebased.
Bytes BuildVolume(const std::vector<FileInput> &Files, const VolumeOptions &Options = {},
                  std::vector<Placement> *Map = nullptr);
// Sets the volume header's checksum (its 16-bit words then sum to zero), after the
// header at the start of Volume was written or changed.
void SealVolumeHeader(Bytes &Volume);

struct FlashImage {
  Bytes Flash;                  // the whole part
  Bytes Volume;                 // the module volume, as it lies in Flash
  std::vector<Placement> Files; // offsets from the volume's start
};

// The flash part: where it lies in the memory map (it ends at or below 4 GiB) and the
// two areas fvpack lays out in it, as the board's [Flash] gives them; everything else
// stays erased.
struct FlashLayout {
  std::uint64_t Base, Size;               // flash offset 0 lies at Base
  std::uint64_t NvramOffset, NvramSize;   // erased: the board keeps its variables there
  std::uint64_t VolumeOffset, VolumeSize; // the module volume
};
FlashLayout LayoutOf(const fwdesc::Board &Board);

// Checks a layout: the part ends at or below 4 GiB, the NVRAM area and the volume lie
// inside it in whole blocks and do not overlap; throws std::runtime_error naming the
// fault.
void CheckFlashLayout(const FlashLayout &Layout, std::size_t BlockSize);

// Builds the volume at its place in the flash part (the in-place images rebased for
// that address unless Rebase is false) and the whole part around it.
FlashImage BuildFlash(const std::vector<FileInput> &Files, const FlashLayout &Layout,
                      bool Rebase = true, std::size_t BlockSize = 0x1000);
inline FlashImage BuildFlash(const std::vector<FileInput> &Files, const fwdesc::Board &Board,
                             bool Rebase = true, std::size_t BlockSize = 0x1000) {
  return BuildFlash(Files, LayoutOf(Board), Rebase, BlockSize);
}

// The files of the board's volume: each module of Board in its order, its image read
// by Image(Name), then the logo. Throws std::runtime_error when an image is missing.
template <typename ReadImage>
std::vector<FileInput> BoardFiles(const fwdesc::Board &Board, const ReadImage &Image,
                                  const Bytes &Gif) {
  std::vector<FileInput> Files;
  for (const fwdesc::Module &Module : Board.Modules) {
    Files.push_back(ModuleFile(Module, Image(Module.Name)));
  }
  Files.push_back(LogoFile(Gif, Board.LogoFileGuid));
  return Files;
}

// The PE32 image alignment a PEI module needs to run in place: its section alignment
// from the optional header (0 when the bytes are no PE image).
std::size_t PeSectionAlignment(const Bytes &Image);

} // namespace fvpack
