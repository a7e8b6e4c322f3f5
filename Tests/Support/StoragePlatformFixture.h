// A board with the PEI core beside the DXE core, and the root port, storage
// controller, SMBus regulators, GPIO block and boot-script recorder on it. The SMBus
// PPI, the SMBus host controller protocol and the boot-script protocol are installed.
#pragma once

#include "Simulator/Core/PeiCore.h"
#include "Simulator/Devices/StorageRegulatorGpio.h"
#include "Tests/Support/SimFixture.h"

#include <vector>

namespace simtest {

class StoragePlatformFixture : public SimFixture {
protected:
  StoragePlatformFixture() {
    Devices.Smbus.InstallPpi(Pei);
    Devices.Smbus.InstallProtocol(Core);
    Devices.BootScript.InstallProtocol(Core);
  }

  // The accesses of one kind, from trace index From on.
  std::vector<sim::Access> AccessesOf(sim::AccessKind Kind, size_t From = 0) {
    return Board.GetTrace().Where([&](const sim::Access &A) {
      return A.Kind == Kind && A.Seq >= From;
    });
  }
  size_t TraceMark() { return Board.GetTrace().Size(); }

  sim::PeiCore Pei{Board};
  sim::StorageRegulatorGpio Devices = sim::AddStorageRegulatorGpio(Board);
};

} // namespace simtest
