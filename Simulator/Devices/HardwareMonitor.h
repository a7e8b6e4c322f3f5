// Super I/O hardware monitor: 256 byte registers behind an index/data port pair.
// Registers hold what was last written, so sensor readings are set by writing them
// from the scenario or a test; a read of the index port returns the current index.
// A register can have hard-wired bits, as real parts have reserved and read-only
// ones: it then reads back something other than what was written to it.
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

  // What was last written (or set); reads through the ports see the held bits.
  uint8_t &Register(uint8_t Index) { return Registers[Index]; }
  // The bits of Mask read as those of Value, whatever is written.
  void HoldBits(uint8_t Index, uint8_t Mask, uint8_t Value) {
    HeldMask[Index] = Mask;
    HeldValue[Index] = Value & Mask;
  }
  uint8_t ReadBack(uint8_t Index) const {
    return (uint8_t)((Registers[Index] & ~HeldMask[Index]) | HeldValue[Index]);
  }
  uint8_t Index() const { return CurrentIndex; }
  // Every register reads 0xFF, as when nothing answers behind the ports.
  void Float() { Registers.fill(0xFF); }

private:
  std::array<uint8_t, 256> Registers{};
  std::array<uint8_t, 256> HeldMask{}, HeldValue{};
  uint8_t CurrentIndex = 0;
};

} // namespace sim
