// PE32 and PE32+ images as the firmware loads them: headers and sections laid out at
// their RVAs, base relocations applied for the address the image runs at.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

struct PeSection {
  std::string Name;
  uint32_t Rva = 0, VirtualSize = 0, RawOffset = 0, RawSize = 0, Characteristics = 0;
  bool Writable() const { return (Characteristics & 0x80000000u) != 0; }
  bool Executable() const { return (Characteristics & 0x20000000u) != 0; }
};

struct PeImage {
  uint16_t Machine = 0;  // 0x14C IA32, 0x8664 X64
  bool Pe32Plus = false;
  uint32_t EntryRva = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t SectionAlignment = 0;
  uint64_t PreferredBase = 0;
  uint32_t RelocRva = 0, RelocSize = 0;
  std::vector<PeSection> Sections;
  std::vector<uint8_t> File;
};

// Reads a PE32/PE32+ image; throws std::runtime_error naming what is malformed.
PeImage ParsePe(std::vector<uint8_t> File);
// Lays Image out in Memory (SizeOfImage bytes, zeroed first) for execution at Base.
// Throws std::runtime_error for a relocation that points outside the image.
void LoadPe(const PeImage &Image, uint8_t *Memory, uint64_t Base);
// Public symbols of an lld-link map (RVA -> name); empty when the file is missing.
std::map<uint32_t, std::string> ReadLinkMap(const std::string &Path, uint64_t PreferredBase);

} // namespace emu
