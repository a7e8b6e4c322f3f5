// Super I/O hardware monitor: 256 byte registers behind an index/data port pair.
// Registers hold what was last written, so sensor readings are set by writing them
// from the scenario or a test; a read of the index port returns the current index.
#pragma once

#include "Simulator/Core/Board.h"

#include <array>
#include <cstdint>

namespace sim {

class HardwareMonitor : public IoDevice {
public:
  static constexpr uint16_t IndexPort = 0x295;
  static constexpr uint16_t DataPort = 0x296;

  explicit HardwareMonitor(Board &B) { B.MapIo(IndexPort, 2, this); }

  uint32_t IoRead(uint16_t Port, unsigned Width) override;
  void IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  uint8_t &Register(uint8_t Index) { return Registers[Index]; }
  uint8_t Index() const { return CurrentIndex; }
  // Every register reads 0xFF, as when nothing answers behind the ports.
  void Float() { Registers.fill(0xFF); }

private:
  std::array<uint8_t, 256> Registers{};
  uint8_t CurrentIndex = 0;
};

} // namespace sim
