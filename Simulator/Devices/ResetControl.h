// The chipset's reset-control register at I/O port 0xCF9. Setting the CPU-reset bit
// resets the board: the current boot ends (sim::BoardReset unwinds out of the image)
// and the devices registered with OnReset go back to their power-on state. What
// lives in flash and in the RTC well stays; a scenario boots again on the same board.
#pragma once

#include "Simulator/Core/Board.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class ResetControl : public IoDevice {
public:
  static constexpr uint16_t Port = 0xCF9;
  static constexpr uint8_t SystemReset = 0x02; // hard rather than soft reset
  static constexpr uint8_t CpuReset = 0x04;    // starts the reset
  static constexpr uint8_t FullReset = 0x08;   // with a power cycle

  explicit ResetControl(Board &B) { B.MapIo(Port, 1, this); }

  uint32_t IoRead(uint16_t, unsigned) override { return Value; }
  void IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  // Runs on every reset, before the boot ends.
  void OnReset(std::function<void()> Fn) { Hooks.push_back(std::move(Fn)); }
  // The register value of each reset so far.
  const std::vector<uint8_t> &Resets() const { return Done; }

private:
  uint8_t Value = 0;
  std::vector<uint8_t> Done;
  std::vector<std::function<void()>> Hooks;
};

} // namespace sim
