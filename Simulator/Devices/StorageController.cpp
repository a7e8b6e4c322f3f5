#include "StorageController.h"

namespace sim {

PcieRootPort::PcieRootPort() : PciConfigSpace(0, DeviceNumber, FunctionNumber) {
  Bytes[0x0A] = 0x04; // PCI-to-PCI bridge
  Bytes[0x0B] = 0x06;
  Bytes[0x0E] = 0x01; // type 1 header
}

StorageFunction::StorageFunction(const PcieRootPort &Port, uint8_t Function, uint16_t ClassWord)
    : PciConfigSpace(0, 0, Function), Port(Port), Class(ClassWord) {
  SetClassWord(ClassWord);
}

void StorageFunction::SetClassWord(uint16_t ClassWord) {
  Class = ClassWord;
  Bytes[0x0A] = (uint8_t)ClassWord;
  Bytes[0x0B] = (uint8_t)(ClassWord >> 8);
}

bool StorageFunction::Decodes(uint8_t B, uint8_t D, uint8_t F) const {
  // The bridge forwards a configuration cycle only to a bus in its range, secondary
  // through subordinate; a subordinate below the secondary makes the range empty.
  uint8_t Secondary = Port.SecondaryBus();
  bool Forwarded = Secondary != 0 && Secondary <= B && B <= Port.SubordinateBus();
  return Present() && Forwarded && B == Secondary && D == 0 && F == Function;
}

void StorageFunction::ConfigWrite(uint16_t Register, unsigned Width, uint32_t Value) {
  for (unsigned Index = 0; Index < Width; Index++) {
    uint8_t At = (uint8_t)(Register + Index);
    bool Identity = At < 0x04 || (At >= 0x08 && At < 0x0C);
    if (!Identity) {
      Bytes[At] = (uint8_t)(Value >> (8 * Index));
    }
  }
}

StorageController::StorageController(Board &B, const PcieRootPort &Port, uint16_t ClassWord0,
                                     uint16_t ClassWord1)
    : Functions{std::make_unique<StorageFunction>(Port, 0, ClassWord0),
                std::make_unique<StorageFunction>(Port, 1, ClassWord1)} {
  for (auto &F : Functions) {
    B.AddPci(F.get());
  }
}

} // namespace sim
