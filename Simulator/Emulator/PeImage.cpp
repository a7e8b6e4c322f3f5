/*
 * Turns the raw bytes of a PE file into a checked PeImage, then lays that image out in memory and
 * rebases it; separately, it reads a linker's text map into symbol names by RVA. ParsePe must come
 * first: it proves that headers, sections and the relocation directory fit, and LoadPe copies on
 * the strength of those checks without repeating them. The relocation blocks themselves are
 * checked only in LoadPe, as it walks them.
 */
#include "PeImage.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace emu {

namespace {

// The offset is compared with the size first so that the subtraction cannot wrap. Copying through
// memcpy allows fields at unaligned offsets.
template <typename T> T ReadAt(const std::vector<uint8_t> &Bytes, size_t Offset) {
  if (Offset > Bytes.size() || Bytes.size() - Offset < sizeof(T)) {
    throw std::runtime_error("PE image truncated");
  }
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
  return Value;
}

constexpr uint16_t kRelAbsolute = 0, kRelHighLow = 3, kRelDir64 = 10;

} // namespace

PeImage ParsePe(std::vector<uint8_t> File) {
  PeImage Image;
  if (ReadAt<uint16_t>(File, 0) != 0x5A4D) {
    throw std::runtime_error("not an MZ image");
  }
  uint32_t Pe = ReadAt<uint32_t>(File, 0x3C);
  if (ReadAt<uint32_t>(File, Pe) != 0x00004550) {
    throw std::runtime_error("no PE signature");
  }
  size_t Coff = Pe + 4;
  Image.Machine = ReadAt<uint16_t>(File, Coff);
  uint16_t SectionCount = ReadAt<uint16_t>(File, Coff + 2);
  uint16_t OptionalSize = ReadAt<uint16_t>(File, Coff + 16);
  size_t Opt = Coff + 20;
  uint16_t Magic = ReadAt<uint16_t>(File, Opt);
  if (Magic != 0x10B && Magic != 0x20B) {
    throw std::runtime_error("unknown optional header magic");
  }
  Image.Pe32Plus = Magic == 0x20B;
  Image.EntryRva = ReadAt<uint32_t>(File, Opt + 16);
  // PE32+ holds an 8-byte base at offset 24; PE32 has another 4-byte field there and its 4-byte
  // base follows at 28.
  Image.PreferredBase = Image.Pe32Plus ? ReadAt<uint64_t>(File, Opt + 24) : ReadAt<uint32_t>(File, Opt + 28);
  Image.SectionAlignment = ReadAt<uint32_t>(File, Opt + 32);
  Image.SizeOfImage = ReadAt<uint32_t>(File, Opt + 56);
  Image.SizeOfHeaders = ReadAt<uint32_t>(File, Opt + 60);
  // Four size fields are 8 bytes wide in PE32+ instead of 4, hence the 16 bytes of difference. The
  // directory count sits just before the array in both formats.
  size_t Directories = Opt + (Image.Pe32Plus ? 112 : 96);
  uint32_t DirectoryCount = ReadAt<uint32_t>(File, Directories - 4);
  // Base relocations are directory 5. With fewer entries RelocRva and RelocSize stay 0, and LoadPe
  // applies none.
  if (DirectoryCount > 5) {
    Image.RelocRva = ReadAt<uint32_t>(File, Directories + 5 * 8);
    Image.RelocSize = ReadAt<uint32_t>(File, Directories + 5 * 8 + 4);
  }
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > (64u << 20) ||
      Image.SizeOfHeaders > Image.SizeOfImage || Image.EntryRva >= Image.SizeOfImage) {
    throw std::runtime_error("PE image sizes out of range");
  }
  // The section table starts where the header's own stated size ends, which varies with the number
  // of directories.
  size_t Table = Opt + OptionalSize;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    size_t At = Table + Index * 40u;
    PeSection S;
    // An 8-character name fills its field without a terminator; the ninth byte supplies one.
    char Name[9] = {};
    for (int C = 0; C < 8; C++) {
      Name[C] = (char)ReadAt<uint8_t>(File, At + C);
    }
    S.Name = Name;
    S.VirtualSize = ReadAt<uint32_t>(File, At + 8);
    S.Rva = ReadAt<uint32_t>(File, At + 12);
    S.RawSize = ReadAt<uint32_t>(File, At + 16);
    S.RawOffset = ReadAt<uint32_t>(File, At + 20);
    S.Characteristics = ReadAt<uint32_t>(File, At + 36);
    // The larger size must fit, since LoadPe writes raw bytes at the RVA. The sums are 64-bit so
    // that large 32-bit fields cannot wrap past the check.
    uint64_t Span = std::max(S.VirtualSize, S.RawSize);
    if ((uint64_t)S.Rva + Span > Image.SizeOfImage ||
        (uint64_t)S.RawOffset + S.RawSize > File.size()) {
      throw std::runtime_error("section " + S.Name + " lies outside the image");
    }
    Image.Sections.push_back(S);
  }
  if ((uint64_t)Image.RelocRva + Image.RelocSize > Image.SizeOfImage) {
    throw std::runtime_error("relocation directory outside the image");
  }
  // Moved last, because the reads and size checks above still need File.
  Image.File = std::move(File);
  return Image;
}

void LoadPe(const PeImage &Image, uint8_t *Memory, uint64_t Base) {
  std::memset(Memory, 0, Image.SizeOfImage);
  std::memcpy(Memory, Image.File.data(), std::min<size_t>(Image.SizeOfHeaders, Image.File.size()));
  for (const PeSection &S : Image.Sections) {
    std::memcpy(Memory + S.Rva, Image.File.data() + S.RawOffset,
                std::min(S.RawSize, std::max(S.VirtualSize, S.RawSize)));
  }
  // Unsigned wraparound makes a lower base work too: from 0x400000 to 0x300000, adding the low 32
  // bits, 0xFFF00000, turns 0x401000 into 0x301000.
  uint64_t Delta = Base - Image.PreferredBase;
  uint32_t At = Image.RelocRva, End = Image.RelocRva + Image.RelocSize;
  // Blocks are read from the laid-out memory, so the sections must already be copied. At never
  // passes End, because a block larger than the remainder is refused, and the 8-byte minimum
  // guarantees progress.
  while (End - At >= 8) {
    uint32_t Page, BlockSize;
    std::memcpy(&Page, Memory + At, 4);
    std::memcpy(&BlockSize, Memory + At + 4, 4);
    if (BlockSize < 8 || BlockSize > End - At) {
      throw std::runtime_error("malformed base relocation block");
    }
    for (uint32_t Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
      uint16_t Word;
      std::memcpy(&Word, Memory + At + Entry, 2);
      uint16_t Type = Word >> 12;
      // The top 4 bits are the type, the low 12 the offset in the page: word 0x3004 with page
      // 0x1000 patches 4 bytes at 0x1004.
      uint64_t Target = (uint64_t)Page + (Word & 0xFFF);
      // Padding entries patch nothing, so they are skipped before the range check.
      if (Type == kRelAbsolute) {
        continue;
      }
      unsigned Width = Type == kRelHighLow ? 4 : Type == kRelDir64 ? 8 : 0;
      if (Width == 0) {
        throw std::runtime_error("unsupported base relocation type " + std::to_string(Type));
      }
      if (Target + Width > Image.SizeOfImage) {
        throw std::runtime_error("base relocation outside the image");
      }
      if (Width == 4) {
        uint32_t Value;
        std::memcpy(&Value, Memory + Target, 4);
        Value += (uint32_t)Delta;
        std::memcpy(Memory + Target, &Value, 4);
      } else {
        uint64_t Value;
        std::memcpy(&Value, Memory + Target, 8);
        Value += Delta;
        std::memcpy(Memory + Target, &Value, 8);
      }
    }
    At += BlockSize;
  }
}

std::map<uint32_t, std::string> ReadLinkMap(const std::string &Path, uint64_t PreferredBase) {
  std::map<uint32_t, std::string> Symbols;
  std::ifstream In(Path);
  std::string Line;
  // The map gives addresses for the base it was linked at; a packer may have rebased
  // the image since (a PEIM placed for execution in flash).
  uint64_t MapBase = PreferredBase;
  while (std::getline(In, Line)) {
    const std::string Preferred = "Preferred load address is ";
    if (size_t At = Line.find(Preferred); At != std::string::npos) {
      MapBase = std::strtoull(Line.c_str() + At + Preferred.size(), nullptr, 16);
      continue;
    }
    // " 0001:00000000       _Name           0000000000000220     Object.o"
    std::istringstream Fields(Line);
    std::string Where, Name, Address;
    // Only symbol rows pass: a 4-digit section, a colon and 8 digits make 13 characters, and the
    // address has 16 digits.
    if (!(Fields >> Where >> Name >> Address) || Where.size() != 13 || Where[4] != ':' ||
        Address.size() != 16) {
      continue;
    }
    uint64_t Value = std::strtoull(Address.c_str(), nullptr, 16);
    // Addresses below the base have no RVA and are dropped. With base 0x180000000, 0x180001220 is
    // stored under 0x1220; a later symbol at the same address replaces the earlier name.
    if (Value >= MapBase) {
      Symbols[(uint32_t)(Value - MapBase)] = Name;
    }
  }
  return Symbols;
}

} // namespace emu
