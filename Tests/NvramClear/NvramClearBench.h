// A PEI-time board for the NVRAM clear: the LPC bridge with the RTC power-failure
// flag, the SPI host controller with a chosen flash part, the reset-control port and
// a PEI core. The statically linked module code is attached as "NvramClearPei".
#pragma once

#include "Simulator/Core/PeiCore.h"
#include "Simulator/Devices/NvramClearDevices.h"
#include "Tests/Support/SimFixture.h"

#include <cstdint>
#include <vector>

namespace nvramtest {

constexpr uint32_t kNvramBase = 0xFFE00000;
constexpr uint32_t kNvramSize = 0x10000;
constexpr uint64_t kSpiBase = sim::SpiHostController::Base;
constexpr uint64_t kRtcStatus = 0x001F00A4;

// A part that answers Id90 to opcode 0x90 and Id9F to 0x9F (low byte first) and
// erases 4 KiB with 0x20 and 64 KiB with 0xD8.
sim::SpiFlashPart PartAnswering(uint16_t Id90, uint16_t Id9F);

class Bench {
public:
  explicit Bench(const sim::SpiFlashPart &Part = sim::KnownFlashPart(sim::FlashMaker::Winbond));
  Bench(const Bench &) = delete;
  Bench &operator=(const Bench &) = delete;

  // Accesses to the controller's registers, from trace index From on.
  std::vector<sim::Access> SpiAccesses(size_t From = 0);
  // Writes of Value to controller register Offset, from trace index From on.
  size_t SpiWrites(unsigned Offset, uint64_t Value, size_t From = 0);
  // The flash address written before each erase cycle, in order.
  std::vector<uint64_t> EraseAddresses();
  // True when the NVRAM area reads all 0xFF through the flash window below 4 GiB
  // (the reads land in the trace).
  bool NvramAreaErased();
  // The flash contents outside the NVRAM area.
  std::vector<uint8_t> OutsideNvramArea();

  sim::Board Board;
  sim::PciConfigSpace &Lpc;
  sim::NvramClearDevices Devices;
  sim::PeiCore Core{Board};
};

// One expected access with its width in bits.
struct Step {
  sim::AccessKind Kind;
  sim::Direction Dir;
  uint64_t Address;
  unsigned Width;
  uint64_t Value;
};
inline Step Spi(sim::Direction D, unsigned Offset, unsigned Width, uint64_t Value) {
  return {sim::AccessKind::Mmio, D, kSpiBase + Offset, Width, Value};
}
inline Step Port(uint16_t Port, uint8_t Value) {
  return {sim::AccessKind::Io, simtest::W, Port, 8, Value};
}
inline Step Config(sim::Direction D, uint64_t Value) {
  return {sim::AccessKind::Pci, D, kRtcStatus, 8, Value};
}
// Compares kind, direction, address, value and width of each access, in order.
::testing::AssertionResult SameSteps(const std::vector<sim::Access> &Actual,
                                     const std::vector<Step> &Expected);

} // namespace nvramtest
