// What fvpack needs to know of a PE32/PE32+ image, and the rebasing of a 32-bit
// image that runs in place from flash: nothing relocates such an image at boot, so
// its base relocations are applied once, here, for the address where it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fvpack {

using Bytes = std::vector<std::uint8_t>;

// Published offsets of the PE/COFF layout, from the start of the optional header
// unless said otherwise.
namespace pe {
inline constexpr std::size_t kDosNewHeaderOffset = 0x3C; // e_lfanew, in the DOS header
inline constexpr std::uint32_t kSignature = 0x00004550;  // "PE\0\0"
inline constexpr std::size_t kFileHeaderSize = 20;       // after the signature
inline constexpr std::size_t kFileNumberOfSections = 2;  // in the file header
inline constexpr std::size_t kFileTimeDateStamp = 4;
inline constexpr std::size_t kFileCharacteristics = 18;
inline constexpr std::uint16_t kFileRelocsStripped = 0x0001; // in Characteristics
inline constexpr std::size_t kFileSizeOfOptionalHeader = 16;
inline constexpr std::uint16_t kMagicPe32 = 0x10B, kMagicPe32Plus = 0x20B;
inline constexpr std::size_t kImageBasePe32 = 28, kImageBasePe32Plus = 24;
inline constexpr std::size_t kSectionAlignment = 32, kFileAlignment = 36;
inline constexpr std::size_t kSizeOfImage = 56, kSizeOfHeaders = 60, kCheckSum = 64;
inline constexpr std::size_t kNumberOfRvaAndSizesPe32 = 92, kNumberOfRvaAndSizesPe32Plus = 108;
inline constexpr std::size_t kDataDirectoriesPe32 = 96, kDataDirectoriesPe32Plus = 112;
inline constexpr std::size_t kBaseRelocationDirectory = 5; // index of the directory entry
inline constexpr std::size_t kSectionHeaderSize = 40;
inline constexpr std::size_t kSectionVirtualSize = 8, kSectionVirtualAddress = 12,
                             kSectionSizeOfRawData = 16, kSectionPointerToRawData = 20;
inline constexpr std::size_t kRelocationBlockHeaderSize = 8; // page RVA, block size
inline constexpr std::uint8_t kRelBasedAbsolute = 0, kRelBasedHighLow = 3;
} // namespace pe

// A refused image: the message says what is wrong and where.
class ImageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string Name;
  std::uint32_t VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData;
};

struct PeHeaders {
  bool Pe32Plus;
  std::size_t OptionalHeader;  // file offset of the optional header
  std::size_t TimeDateStampAt; // file offset of the file header's TimeDateStamp
  bool RelocsStripped; // the linker removed the base relocations: it runs only at ImageBase
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment, FileAlignment, SizeOfImage, SizeOfHeaders, CheckSum;
  std::uint32_t RelocationRva, RelocationSize; // 0, 0: no table
  std::vector<PeSection> Sections;
};

// Reads the headers, with every offset checked against the bytes; throws ImageError.
PeHeaders ReadPeHeaders(const Bytes &Image);

// The PE checksum of the file: 16-bit one's-complement-style sum of the file with the
// checksum field read as zero, plus the file length.
std::uint32_t PeChecksum(const Bytes &Image, std::size_t CheckSumAt);

// Rebases a PE32 image that runs in place to NewBase: every HIGHLOW fixup gets the
// difference from the current ImageBase, ABSOLUTE entries are padding, and NewBase
// becomes the ImageBase; a nonzero checksum is recomputed. Refuses (ImageError, image
// untouched) a PE32+ image, a section whose file layout differs from its memory
// layout or that needs memory beyond its file data, any other fixup type, a
// relocation block or fixup outside the image, and an image whose relocations were
// stripped that is not linked for NewBase already.
void RebaseImage(Bytes &Image, std::uint32_t NewBase);

// Refuses (ImageError) an image whose relocations were stripped when it is not linked
// for Base: nothing can move it there. RebaseImage makes the same check first.
void CheckMovable(const Bytes &Image, std::uint32_t Base);

} // namespace fvpack
