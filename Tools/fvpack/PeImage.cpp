/*
 * Parses the headers of a PE32 or PE32+ file held in memory and moves a PE32 image to another base
 * address by patching its bytes. ReadPeHeaders collects the header values through a bounds-checked
 * reader, so a truncated file ends in an ImageError. CheckMovable and RebaseImage both start from
 * that result. RebaseImage first tests the sections and walks the whole relocation table, then
 * writes the fixups, the ImageBase and last the checksum, which covers the other two.
 */
#include "PeImage.h"

#include <algorithm>
#include <sstream>

namespace fvpack {
namespace {

std::string Hex(std::uint64_t Value) {
  std::ostringstream Out;
  Out << "0x" << std::hex << std::uppercase << Value;
  return Out.str();
}

// Little-endian reads that refuse to leave the bytes.
std::uint32_t Read(const Bytes &In, std::size_t At, int Width, const char *What) {
  // Testing At first keeps the unsigned subtraction from wrapping, and subtracting avoids an
  // overflow in At + Width.
  if (At > In.size() || In.size() - At < static_cast<std::size_t>(Width)) {
    throw ImageError(std::string(What) + " at file offset " + Hex(At) + " lies past the end (" +
                     Hex(In.size()) + " bytes)");
  }
  std::uint32_t Value = 0;
  // Goes from the highest byte down, so the file bytes 4D 5A give 0x5A4D. Width may be at most 4,
  // or the top bytes would be shifted out.
  for (int Index = Width - 1; Index >= 0; Index--) {
    Value = Value << 8 | In[At + Index];
  }
  return Value;
}

// Has no bounds check: callers must pass an offset whose four bytes are already known to lie in
// Out.
void Write32(Bytes &Out, std::size_t At, std::uint32_t Value) {
  for (int Index = 0; Index < 4; Index++) {
    Out[At + Index] = static_cast<std::uint8_t>(Value >> (8 * Index));
  }
}

} // namespace

PeHeaders ReadPeHeaders(const Bytes &Image) {
  if (Read(Image, 0, 2, "DOS signature") != 0x5A4D) {
    throw ImageError("no DOS signature MZ: not a PE image");
  }
  std::size_t Pe = Read(Image, pe::kDosNewHeaderOffset, 4, "PE header offset");
  if (Read(Image, Pe, 4, "PE signature") != pe::kSignature) {
    throw ImageError("no PE signature at " + Hex(Pe));
  }
  std::size_t FileHeader = Pe + 4;
  PeHeaders H{};
  H.TimeDateStampAt = FileHeader + pe::kFileTimeDateStamp;
  std::size_t Sections = Read(Image, FileHeader + pe::kFileNumberOfSections, 2, "section count");
  std::size_t OptionalSize = Read(Image, FileHeader + pe::kFileSizeOfOptionalHeader, 2,
                                  "optional header size");
  H.RelocsStripped = (Read(Image, FileHeader + pe::kFileCharacteristics, 2, "characteristics") &
                      pe::kFileRelocsStripped) != 0;
  H.OptionalHeader = FileHeader + pe::kFileHeaderSize;
  std::size_t O = H.OptionalHeader;
  std::uint32_t Magic = Read(Image, O, 2, "optional header magic");
  if (Magic != pe::kMagicPe32 && Magic != pe::kMagicPe32Plus) {
    throw ImageError("optional header magic " + Hex(Magic) + " is neither PE32 nor PE32+");
  }
  H.Pe32Plus = Magic == pe::kMagicPe32Plus;
  if (H.Pe32Plus) {
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    H.ImageBase = Read(Image, O + pe::kImageBasePe32Plus, 4, "ImageBase") |
                  std::uint64_t{Read(Image, O + pe::kImageBasePe32Plus + 4, 4, "ImageBase")} << 32;
  } else {
    H.ImageBase = Read(Image, O + pe::kImageBasePe32, 4, "ImageBase");
  }
  H.SectionAlignment = Read(Image, O + pe::kSectionAlignment, 4, "SectionAlignment");
  H.FileAlignment = Read(Image, O + pe::kFileAlignment, 4, "FileAlignment");
  H.SizeOfImage = Read(Image, O + pe::kSizeOfImage, 4, "SizeOfImage");
  H.SizeOfHeaders = Read(Image, O + pe::kSizeOfHeaders, 4, "SizeOfHeaders");
  H.CheckSum = Read(Image, O + pe::kCheckSum, 4, "CheckSum");
  std::size_t Count = Read(Image, O + (H.Pe32Plus ? pe::kNumberOfRvaAndSizesPe32Plus
                                                  : pe::kNumberOfRvaAndSizesPe32),
                           4, "NumberOfRvaAndSizes");
  // The entry has index 5, so it exists only when at least six are declared; otherwise both
  // relocation fields keep the zeros from H{}. In a PE32 header it starts at 96 + 8 * 5 = 136, so
  // the optional header must be at least 144 bytes long.
  if (Count > pe::kBaseRelocationDirectory) {
    std::size_t Entry = O + (H.Pe32Plus ? pe::kDataDirectoriesPe32Plus : pe::kDataDirectoriesPe32) +
                        8 * pe::kBaseRelocationDirectory;
    if (Entry + 8 > O + OptionalSize) {
      throw ImageError("base relocation directory lies outside the optional header");
    }
    H.RelocationRva = Read(Image, Entry, 4, "base relocation directory");
    H.RelocationSize = Read(Image, Entry + 4, 4, "base relocation directory");
  }
  for (std::size_t Index = 0; Index < Sections; Index++) {
    // The section table follows the optional header at its declared size, not at a fixed one.
    std::size_t At = O + OptionalSize + Index * pe::kSectionHeaderSize;
    Read(Image, At + pe::kSectionHeaderSize - 4, 4, "section header"); // the whole header
    PeSection S;
    // An eight-character name fills its field and has no terminating zero, hence the second limit.
    for (std::size_t Char = 0; Char < 8 && Image[At + Char] != 0; Char++) {
      S.Name += static_cast<char>(Image[At + Char]);
    }
    S.VirtualSize = Read(Image, At + pe::kSectionVirtualSize, 4, "section header");
    S.VirtualAddress = Read(Image, At + pe::kSectionVirtualAddress, 4, "section header");
    S.SizeOfRawData = Read(Image, At + pe::kSectionSizeOfRawData, 4, "section header");
    S.PointerToRawData = Read(Image, At + pe::kSectionPointerToRawData, 4, "section header");
    H.Sections.push_back(S);
  }
  return H;
}

std::uint32_t PeChecksum(const Bytes &Image, std::size_t CheckSumAt) {
  std::uint32_t Sum = 0;
  for (std::size_t At = 0; At < Image.size(); At += 2) {
    // In a file of odd length the last byte counts as the low half of a word whose high half is
    // zero.
    std::uint32_t Word = Image[At] | (At + 1 < Image.size() ? Image[At + 1] << 8 : 0);
    if (At >= CheckSumAt && At < CheckSumAt + 4) {
      Word = 0;
    }
    Sum += Word;
    // Folds the carry back in at each step, so the sum stays within 16 bits: 0xFFFF + 0x0002 =
    // 0x10001 becomes 0x0002.
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return Sum + static_cast<std::uint32_t>(Image.size());
}

void CheckMovable(const Bytes &Image, std::uint32_t Base) {
  PeHeaders H = ReadPeHeaders(Image);
  if (H.RelocsStripped && H.ImageBase != Base) {
    throw ImageError("its base relocations were stripped (linked for " + Hex(H.ImageBase) +
                     " only): it cannot be moved to " + Hex(Base));
  }
}

void RebaseImage(Bytes &Image, std::uint32_t NewBase) {
  PeHeaders H = ReadPeHeaders(Image);
  // Must precede the writes: offset 28, the ImageBase of a PE32 header, is the upper half of the
  // ImageBase in a PE32+ header.
  if (H.Pe32Plus) {
    throw ImageError("a PE32+ image does not run in place; only PE32 images are rebased");
  }
  CheckMovable(Image, NewBase);
  // In place, the image is the file: each section must sit at its RVA in the file,
  // and nothing may need zero-filled memory past its data (flash holds the next
  // file's bytes there, and cannot be written).
  for (const PeSection &S : H.Sections) {
    // A section without file data has no position to compare; it passes the next check only if its
    // VirtualSize is zero too.
    if (S.SizeOfRawData != 0 && S.PointerToRawData != S.VirtualAddress) {
      throw ImageError("section " + S.Name + " lies at file offset " + Hex(S.PointerToRawData) +
                       " but at RVA " + Hex(S.VirtualAddress) + ": the image cannot run in place");
    }
    if (S.VirtualSize > S.SizeOfRawData) {
      throw ImageError("section " + S.Name + " needs " + Hex(S.VirtualSize) +
                       " bytes of memory but has " + Hex(S.SizeOfRawData) +
                       " in the file: the image cannot run in place");
    }
    if (std::uint64_t{S.PointerToRawData} + S.SizeOfRawData > Image.size()) {
      throw ImageError("section " + S.Name + " runs past the end of the file");
    }
  }
  // Bytes the image occupies in flash: the file, as far as the image reaches.
  const std::uint64_t Extent = std::min<std::uint64_t>(Image.size(), H.SizeOfImage);
  // The difference is taken modulo 2^32, so a move downwards works as well: from 0xFFF00000 to
  // 0xFFE20000 it is 0xFFF20000, and adding that to 0xFFF01234 gives 0xFFE21234.
  const std::uint32_t Delta = NewBase - static_cast<std::uint32_t>(H.ImageBase);
  if (std::uint64_t{H.RelocationRva} + H.RelocationSize > Extent) {
    throw ImageError("base relocation table at RVA " + Hex(H.RelocationRva) + " (" +
                     Hex(H.RelocationSize) + " bytes) lies outside the image (" + Hex(Extent) +
                     " bytes)");
  }

  // Check every fixup before writing any, so a refused image is left as it was.
  std::vector<std::size_t> Fixups;
  // RVAs serve directly as file offsets from here on, which the section checks above make
  // possible. The sum cannot wrap, since it was just found to be within Extent.
  const std::size_t End = H.RelocationRva + H.RelocationSize;
  for (std::size_t Block = H.RelocationRva; Block < End;) {
    if (End - Block < pe::kRelocationBlockHeaderSize) {
      throw ImageError("relocation block at RVA " + Hex(Block) + " is cut off by the table's end");
    }
    std::uint32_t Page = Read(Image, Block, 4, "relocation block");
    std::uint32_t Size = Read(Image, Block + 4, 4, "relocation block");
    // The minimum size also guarantees that the walk advances; a block of size 0 would repeat
    // forever. Entries are two bytes each, so a block of size 12 holds the 8-byte header and two
    // entries.
    if (Size < pe::kRelocationBlockHeaderSize || Size % 2 != 0 || Size > End - Block) {
      throw ImageError("relocation block at RVA " + Hex(Block) + " has size " + Hex(Size) +
                       ", outside the relocation table");
    }
    for (std::size_t Entry = Block + pe::kRelocationBlockHeaderSize; Entry < Block + Size;
         Entry += 2) {
      std::uint32_t Value = Read(Image, Entry, 2, "relocation entry");
      std::uint8_t Type = static_cast<std::uint8_t>(Value >> 12);
      // The top four bits are the type and the low twelve the offset in the page: entry 0x3124 in
      // page 0x1000 is type 3 at RVA 0x1124. The 64-bit sum keeps a large page value from wrapping
      // past the range check below.
      std::uint64_t Target = std::uint64_t{Page} + (Value & 0xFFF);
      if (Type == pe::kRelBasedAbsolute) {
        continue;
      }
      if (Type != pe::kRelBasedHighLow) {
        throw ImageError("base relocation type " + std::to_string(Type) + " at RVA " +
                         Hex(Target) + " cannot be applied (only HIGHLOW and ABSOLUTE)");
      }
      if (Target + 4 > Extent) {
        throw ImageError("fixup at RVA " + Hex(Target) + " lies outside the image (" +
                         Hex(Extent) + " bytes)");
      }
      Fixups.push_back(static_cast<std::size_t>(Target));
    }
    Block += Size;
  }

  for (std::size_t At : Fixups) {
    Write32(Image, At, Read(Image, At, 4, "fixup") + Delta);
  }
  // Must change together with the fixups: a later rebase computes its difference from this field.
  Write32(Image, H.OptionalHeader + pe::kImageBasePe32, NewBase);
  // Zero means the image carries no checksum, and it stays that way. Otherwise this has to be the
  // last write, since the sum covers the patched bytes.
  if (H.CheckSum != 0) {
    std::size_t At = H.OptionalHeader + pe::kCheckSum;
    Write32(Image, At, PeChecksum(Image, At));
  }
}

} // namespace fvpack
