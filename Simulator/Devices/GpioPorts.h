// The chipset's GPIO register block at I/O port 0x500: use select (0x500), I/O select
// (0x504) and output level (0x50C), each 32 bits wide, reachable a byte at a time.
// A pin drives its level only while it is selected as GPIO and as an output.
#pragma once

#include "Simulator/Core/Board.h"

#include <array>
#include <cstdint>

namespace sim {

class GpioPorts : public IoDevice {
public:
  static constexpr uint16_t Base = 0x500;
  static constexpr uint16_t UseSelect = 0x500; // 1: the pin works as GPIO
  static constexpr uint16_t IoSelect = 0x504;  // 0: output
  static constexpr uint16_t Level = 0x50C;     // output level
  static constexpr uint16_t Size = 0x10;

  explicit GpioPorts(Board &B) { B.MapIo(Base, Size, this); }

  uint32_t IoRead(uint16_t Port, unsigned Width) override;
  void IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  // The byte at Port (0x500..0x50F), as tests and scenarios set and inspect it.
  uint8_t &Byte(uint16_t Port) { return Bytes.at(Port - Base); }
  // 1 or 0 for a pin the chipset drives, nullopt for one it does not.
  std::optional<bool> Output(unsigned Pin) const;

private:
  std::array<uint8_t, Size> Bytes{};
};

} // namespace sim
