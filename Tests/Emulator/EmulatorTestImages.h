// What the emulator's test programs share: crafted images (one section of code, linked
// at 0, with the symbols a test names) and a few instruction sequences.
#pragma once

#include "Tests/FvPack/CraftedPe.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace emutest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Host code no image may call: the test's own.
__attribute__((noinline)) inline void LoadPeForTest() { asm volatile(""); }

template <typename T> void Put(Bytes &B, size_t At, T Value) { std::memcpy(&B[At], &Value, sizeof Value); }

// A one-section image: Code at RVA 0x1000 (the entry point), linked at 0.
inline Bytes MakePe(bool Pe32Plus, const Bytes &Code) {
  Bytes File(0x200 + ((Code.size() + 0x1FF) & ~size_t(0x1FF)), 0);
  Put<uint16_t>(File, 0, 0x5A4D);
  Put<uint32_t>(File, 0x3C, 0x40);
  Put<uint32_t>(File, 0x40, 0x00004550);
  size_t Coff = 0x44, Opt = Coff + 20;
  uint16_t OptSize = Pe32Plus ? 240 : 224;
  Put<uint16_t>(File, Coff, Pe32Plus ? 0x8664 : 0x14C);
  Put<uint16_t>(File, Coff + 2, 1);
  Put<uint16_t>(File, Coff + 16, OptSize);
  Put<uint16_t>(File, Coff + 18, 0x22);
  Put<uint16_t>(File, Opt, Pe32Plus ? 0x20B : 0x10B);
  Put<uint32_t>(File, Opt + 16, 0x1000);
  Put<uint32_t>(File, Opt + 32, 0x1000);
  Put<uint32_t>(File, Opt + 36, 0x200);
  Put<uint32_t>(File, Opt + 56, 0x1000 + ((Code.size() + 0xFFF) & ~size_t(0xFFF)));
  Put<uint32_t>(File, Opt + 60, 0x200);
  Put<uint16_t>(File, Opt + 68, 11);
  Put<uint32_t>(File, Opt + (Pe32Plus ? 108 : 92), 16);
  size_t Section = Opt + OptSize;
  std::memcpy(&File[Section], ".text", 5);
  Put<uint32_t>(File, Section + 8, (uint32_t)Code.size());
  Put<uint32_t>(File, Section + 12, 0x1000);
  Put<uint32_t>(File, Section + 16, (uint32_t)(File.size() - 0x200));
  Put<uint32_t>(File, Section + 20, 0x200);
  Put<uint32_t>(File, Section + 36, 0x60000020);
  std::memcpy(&File[0x200], Code.data(), Code.size());
  return File;
}

// Writes Name.efi and its link map (the entry symbol at the section's start, and
// further symbols at their offsets into the code).
inline std::string WriteImage(const std::string &Name, bool Pe32Plus, const Bytes &Code,
                       const std::vector<std::pair<std::string, uint32_t>> &Symbols = {}) {
  fs::path Dir = fs::path(::testing::TempDir()) / "emu-crafted";
  fs::create_directories(Dir);
  Bytes File = MakePe(Pe32Plus, Code);
  std::string Path = (Dir / (Name + ".efi")).string();
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(File.data()), (std::streamsize)File.size());
  std::ofstream(Dir / (Name + ".map")) << "\n  Address         Publics by Value              Rva+Base       Lib:Object\n\n"
                                       << " 0001:00000000       " << (Pe32Plus ? "" : "_")
                                       << "FaultyEntry           0000000000001000     Faulty.obj\n";
  std::ofstream Map(Dir / (Name + ".map"), std::ios::app);
  for (const auto &[Symbol, Offset] : Symbols) {
    char Address[17];
    std::snprintf(Address, sizeof Address, "%016X", 0x1000 + Offset);
    Map << " 0001:00000000       " << (Pe32Plus ? "" : "_") << Symbol << "           " << Address
        << "     Primitives.obj\n";
  }
  return Path;
}

// movabs rax, Address; then Tail.
inline Bytes AtAddress(uint64_t Address, const Bytes &Tail) {
  Bytes Code = {0x48, 0xB8};
  for (int Byte = 0; Byte < 8; Byte++) {
    Code.push_back((uint8_t)(Address >> (8 * Byte)));
  }
  Code.insert(Code.end(), Tail.begin(), Tail.end());
  return Code;
}
inline const Bytes kRead = {0x48, 0x8B, 0x00, 0xC3};                                          // mov rax, [rax]; ret
inline const Bytes kWrite = {0xC6, 0x00, 0x01, 0xC3};                                         // mov byte [rax], 1; ret
inline const Bytes kCall = {0x48, 0x83, 0xEC, 0x28, 0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3}; // call rax

} // namespace emutest
