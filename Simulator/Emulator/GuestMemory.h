// Small helpers the runner, the processor and the thunks share: guest pages, the hex
// form fault lines use, and unaligned 32-bit reads and writes of guest memory (a
// guest address is a host address).
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace emu {

constexpr uint64_t kPage = 0x1000;

inline uint64_t PageRound(uint64_t Size) { return (Size + kPage - 1) & ~(kPage - 1); }

inline std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%" PRIX64, Value);
  return Text;
}

inline void Put32(uint64_t Address, uint32_t Value) { std::memcpy(reinterpret_cast<void *>(Address), &Value, 4); }
inline uint32_t Get32(uint64_t Address) {
  uint32_t Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(Address), 4);
  return Value;
}

inline uint16_t Get16(uint64_t Address) {
  uint16_t Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(Address), 2);
  return Value;
}

} // namespace emu
