/*
 * Backs the register block with plain bytes, lowest byte first in wider accesses, and works out
 * pin levels from them.
 */
#include "GpioPorts.h"

namespace sim {

uint32_t GpioPorts::IoRead(uint16_t Port, unsigned Width) {
  uint32_t Value = 0;
  for (unsigned Index = 0; Index < Width; Index++) {
    unsigned At = Port - Base + Index;
    // Bytes of a wide read that fall past the block come back as 0xFF.
    Value |= (uint32_t)(At < Size ? Bytes[At] : 0xFF) << (8 * Index);
  }
  return Value;
}

void GpioPorts::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  for (unsigned Index = 0; Index < Width; Index++) {
    unsigned At = Port - Base + Index;
    if (At < Size) {
      Bytes[At] = (uint8_t)(Value >> (8 * Index));
    }
  }
}

std::optional<bool> GpioPorts::Output(unsigned Pin) const {
  auto Bit = [&](uint16_t Register) {
    // Pin 10, for example, is bit 2 of the register's second byte.
    return ((Bytes[Register - Base + Pin / 8] >> (Pin % 8)) & 1) != 0;
  };
  if (Pin >= 32 || !Bit(UseSelect) || Bit(IoSelect)) {
    return std::nullopt;
  }
  return Bit(Level);
}

} // namespace sim
