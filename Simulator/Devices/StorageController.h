// The PCI Express root port 0:1C.4 and the add-on storage controller behind it.
//
// The controller has no bus number of its own: it answers type-0 configuration
// cycles on whatever bus the root port's secondary bus register names, as a device
// behind a bridge does. The port forwards only cycles for buses from its secondary
// to its subordinate number: with a subordinate below the secondary nothing is
// forwarded. Bus 0 is the root complex's own bus, so a secondary bus of 0 means the
// bridge forwards nothing and the controller is unreachable.
#pragma once

#include "Simulator/Core/Board.h"

#include <array>
#include <cstdint>
#include <memory>

namespace sim {

class PcieRootPort : public PciConfigSpace {
public:
  static constexpr uint8_t DeviceNumber = 0x1C;
  static constexpr uint8_t FunctionNumber = 4;
  static constexpr uint8_t SecondaryBusRegister = 0x19;
  static constexpr uint8_t SubordinateBusRegister = 0x1A;

  PcieRootPort();
  uint8_t SecondaryBus() const { return Bytes[SecondaryBusRegister]; }
  uint8_t SubordinateBus() const { return Bytes[SubordinateBusRegister]; }
};

// One function of the controller: 256 bytes of configuration space. The identity
// registers (vendor, device, revision, class) are read-only, as on the part.
class StorageFunction : public PciConfigSpace {
public:
  // Class word (register 0x0A: sub-class low, base class high) of a function that
  // is not there; such a function decodes nothing, so reads float to all ones.
  static constexpr uint16_t Absent = 0xFFFF;
  static constexpr uint16_t Ide = 0x0101;
  static constexpr uint16_t Raid = 0x0104;
  static constexpr uint16_t Sata = 0x0106;

  StorageFunction(const PcieRootPort &Port, uint8_t Function, uint16_t ClassWord);

  bool Decodes(uint8_t B, uint8_t D, uint8_t F) const override;
  void ConfigWrite(uint16_t Register, unsigned Width, uint32_t Value) override;

  bool Present() const { return Class != Absent; }
  uint16_t ClassWord() const { return Class; }
  void SetClassWord(uint16_t ClassWord);

private:
  const PcieRootPort &Port;
  uint16_t Class;
};

class StorageController {
public:
  StorageController(Board &B, const PcieRootPort &Port, uint16_t ClassWord0, uint16_t ClassWord1);
  StorageFunction &Function(unsigned Index) { return *Functions.at(Index); }

private:
  std::array<std::unique_ptr<StorageFunction>, 2> Functions;
};

} // namespace sim
