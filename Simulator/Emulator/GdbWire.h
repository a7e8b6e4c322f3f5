// What the gdb remote stub's units share: the wire's encodings, the register
// descriptions and the small program that stands for the firmware core.
#pragma once

#include "Machine.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace emu::gdb {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// gdb's own signal numbers, as the remote protocol carries them.
constexpr int kSigInt = 2, kSigKill = 9, kSigTrap = 5, kSigSegv = 11;

// The registers in the order of gdb's i386 and x86-64 descriptions ("core", then
// "sse"). The x87 registers are never used by these images and read as zero.
struct RegisterDef {
  const char *Name;
  int Id; // UC_X86_REG_*, or -1 for a register the emulator does not keep
  unsigned Bits;
  const char *Type;
  const char *Feature;
};
std::pair<const RegisterDef *, size_t> RegistersOf(const Machine &Cpu);

// The core's side of the return address its calls push, as gdb sees it: kCoreCodeSize
// bytes of hlt around it. gdb looks a caller's function up at its return address less
// one, so the function starts before the return address.
constexpr uint64_t kCoreCodeSize = 32, kCoreCode = kReturnTrap - kCoreCodeSize / 2;
constexpr uint8_t kHlt = 0xF4;
inline constexpr char kCoreSymbol[] = "FirmwareCore";
// A minimal ELF executable holding FirmwareCore (see GdbTarget.cpp).
std::string CoreElf(bool X64);

std::string ToHex(const void *Data, size_t Size);
std::string ToHex(const std::string &Text);
int Nibble(char C);
bool FromHex(const std::string &Hex, std::string &Out);
// "ADDR,LEN" (hex), as in m, M and Z packets.
bool AddressAndLength(const std::string &Text, uint64_t &Address, uint64_t &Length);
std::string Join(const std::vector<std::string> &Names);
std::string ToHexNumber(uint64_t Value);
std::string HexNumber(uint64_t Value);
// Binary reply data: $, #, } and * are escaped.
std::string Escape(const std::string &Data);
// qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH over Document.
std::string Chunk(const std::string &Document, const std::string &Range);

} // namespace emu::gdb
