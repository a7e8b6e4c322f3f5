// The usual test bench: a board with the chipset and hardware monitor, the DXE core
// over it, and helpers to compare trace sequences.
#pragma once

#include "Simulator/Core/DxeCore.h"
#include "Simulator/Devices/HardwareMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace simtest {

// One expected access, written compactly in tests: {kind, op, address, value, width in
// bits}, and for an SMBus transfer its command byte.
struct Expect {
  sim::AccessKind Kind;
  sim::Direction Dir;
  uint64_t Address;
  uint64_t Value;
  unsigned Width;
  uint8_t Command = 0;
};

constexpr sim::Direction R = sim::Direction::Read;
constexpr sim::Direction W = sim::Direction::Write;
// Every port access of the modules is a byte wide.
inline Expect Io(sim::Direction D, uint64_t Port, uint64_t Value, unsigned Width = 8) {
  return {sim::AccessKind::Io, D, Port, Value, Width};
}
// Configuration accesses come in several widths: each expectation names its own.
inline Expect Pci(sim::Direction D, uint64_t Address, uint64_t Value, unsigned Width) {
  return {sim::AccessKind::Pci, D, Address, Value, Width};
}
inline Expect Smbus(sim::Direction D, uint64_t Address, uint8_t Command, uint64_t Value) {
  return {sim::AccessKind::Smbus, D, Address, Value, 8, Command};
}

// Compares the kind, direction, address, value, width and command of each access, in
// order, and prints both sequences when they differ.
::testing::AssertionResult SameSequence(const std::vector<sim::Access> &Actual,
                                        const std::vector<Expect> &Expected);

// The port and PCI accesses of the trace from index From on.
std::vector<sim::Access> HardwareAccesses(const sim::Trace &T, size_t From = 0);

// A "Setup" record of Size bytes, zero but for the given bytes.
std::vector<uint8_t> SetupRecord(size_t Size, std::vector<std::pair<size_t, uint8_t>> Bytes = {});

class SimFixture : public ::testing::Test {
protected:
  SimFixture();
  // Attaches the statically linked module code (one copy) to the board as Name.
  void AttachStaticImage(const std::string &Name);
  void SetSetup(const std::vector<uint8_t> &Record);

  sim::Board Board;
  sim::DxeCore Core{Board};
  sim::HardwareMonitor &Hwm;
  sim::PciConfigSpace &LpcBridge;
  EFI_HANDLE ImageHandle;
};

} // namespace simtest
