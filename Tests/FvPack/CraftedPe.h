// A PE32 image crafted byte by byte from the published PE/COFF layout, laid out as
// our PEI images link (file alignment = section alignment), with the base relocation
// blocks a test asks for. It shares no offset with fvpack, so a wrong field offset in
// the tool shows up as a wrong byte in a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace crafted {

using Bytes = std::vector<std::uint8_t>;

inline void Put(Bytes &B, std::size_t At, std::uint32_t Value, int Width) {
  for (int Index = 0; Index < Width; Index++) {
    B.at(At + Index) = static_cast<std::uint8_t>(Value >> (8 * Index));
  }
}
inline std::uint32_t Get(const Bytes &B, std::size_t At) {
  return B.at(At) | B.at(At + 1) << 8 | B.at(At + 2) << 16 | std::uint32_t{B.at(At + 3)} << 24;
}

// Layout of the crafted image: headers up to 0x200, .text 0x200..0x300, .reloc
// 0x300..0x400; file alignment = section alignment = 0x20, as our PEI images link.
constexpr std::size_t kPe = 0x40, kOptional = kPe + 24, kSections = kOptional + 224;
constexpr std::size_t kText = 0x200, kReloc = 0x300, kEnd = 0x400;

struct Block {
  std::uint32_t Page;
  std::vector<std::uint16_t> Entries; // type << 12 | offset
  std::uint32_t SizeOverride = 0;     // nonzero: the block's size field
};

struct Crafted {
  std::uint16_t Magic = 0x10B;
  std::uint32_t ImageBase = 0;
  std::uint32_t CheckSum = 0;
  std::uint32_t TextVirtualSize = 0x100;
  std::uint32_t TextRawPointer = kText;
  std::vector<Block> Blocks;
  std::uint32_t RelocSizeOverride = 0;
  std::uint16_t Characteristics = 0x0102; // executable, 32-bit (0x0001: relocations stripped)

  Bytes Build() const {
    Bytes B(kEnd);
    for (std::size_t At = kText; At < kReloc; At++) {
      B[At] = static_cast<std::uint8_t>(At * 13 + 5); // code and data bytes
    }
    B[0] = 'M';
    B[1] = 'Z';
    Put(B, 0x3C, kPe, 4);
    Put(B, kPe, 0x00004550, 4);
    Put(B, kPe + 4, 0x14C, 2);          // i386
    Put(B, kPe + 6, 2, 2);              // sections
    Put(B, kPe + 20, 224, 2);           // optional header size
    Put(B, kPe + 22, Characteristics, 2);
    Put(B, kOptional, Magic, 2);
    Put(B, kOptional + 16, kText, 4);   // entry point
    Put(B, kOptional + 28, ImageBase, 4);
    Put(B, kOptional + 32, 0x20, 4);    // section alignment
    Put(B, kOptional + 36, 0x20, 4);    // file alignment
    Put(B, kOptional + 56, kEnd, 4);    // SizeOfImage
    Put(B, kOptional + 60, kText, 4);   // SizeOfHeaders
    Put(B, kOptional + 64, CheckSum, 4);
    Put(B, kOptional + 68, 11, 2);      // EFI boot service driver
    Put(B, kOptional + 92, 16, 4);      // data directories
    Bytes Table;
    for (const Block &Each : Blocks) {
      std::size_t At = Table.size();
      Table.resize(At + 8 + 2 * Each.Entries.size());
      Put(Table, At, Each.Page, 4);
      Put(Table, At + 4,
          Each.SizeOverride ? Each.SizeOverride : static_cast<std::uint32_t>(8 + 2 * Each.Entries.size()),
          4);
      for (std::size_t Index = 0; Index < Each.Entries.size(); Index++) {
        Put(Table, At + 8 + 2 * Index, Each.Entries[Index], 2);
      }
    }
    std::copy(Table.begin(), Table.end(), B.begin() + kReloc);
    Put(B, kOptional + 96 + 8 * 5, kReloc, 4);
    Put(B, kOptional + 96 + 8 * 5 + 4,
        RelocSizeOverride ? RelocSizeOverride : static_cast<std::uint32_t>(Table.size()), 4);
    auto Section = [&](std::size_t At, const char *Name, std::uint32_t VirtualSize,
                       std::uint32_t Rva, std::uint32_t RawSize, std::uint32_t RawPointer) {
      for (std::size_t Index = 0; Name[Index] != 0; Index++) {
        B[At + Index] = static_cast<std::uint8_t>(Name[Index]);
      }
      Put(B, At + 8, VirtualSize, 4);
      Put(B, At + 12, Rva, 4);
      Put(B, At + 16, RawSize, 4);
      Put(B, At + 20, RawPointer, 4);
    };
    Section(kSections, ".text", TextVirtualSize, kText, 0x100, TextRawPointer);
    Section(kSections + 40, ".reloc", 0x100, kReloc, 0x100, kReloc);
    return B;
  }
};

constexpr std::uint16_t HighLow(std::uint16_t Offset) { return 0x3000 | Offset; }
constexpr std::uint16_t Absolute(std::uint16_t Offset) { return Offset; }

} // namespace crafted
