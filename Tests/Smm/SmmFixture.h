// The SMM drivers' test bench: the usual board with the simulated SMM core and the
// wake ports added, and helpers to load an SMM driver's host image and split the
// trace by processor mode.
#pragma once

#include "Include/SetupConfiguration.h"
#include "Library/Support/SmmSupport.h"
#include "Simulator/Core/SmmCore.h"
#include "Simulator/Devices/GpeWakePorts.h"
#include "Tests/Support/SimFixture.h"

#include <dlfcn.h>

namespace simtest {

// The full path (volume + file node) the DXE core keeps on every image handle.
inline const EFI_GUID kLoadedImageDevicePathGuid = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

class SmmFixture : public SimFixture {
protected:
  SmmFixture() : WakePorts(Board.Own<sim::GpeWakePorts>(Board)) {
    // Statically linked library code keeps its globals across tests.
    gSmmBase = nullptr;
    gSmst = nullptr;
  }

  // Loads Module's host image as the DXE dispatcher would and runs its entry point.
  EFI_STATUS Load(const std::string &Module, const std::string &Entry) {
    return Core.LoadAndStart(Module, sim::ImageLoader::ImagePath(Module), Entry, &DxeImage);
  }

  // A "Setup" record of the usual size with one byte set.
  void SetSetupByte(size_t Offset, uint8_t Value) {
    SetSetup(SetupRecord(SETUP_CONFIGURATION_MAX_SIZE, {{Offset, Value}}));
  }

  // Port and PCI accesses from trace index From on, made in the given mode.
  std::vector<sim::Access> HardwareIn(bool InSmm, size_t From = 0) {
    std::vector<sim::Access> Out;
    for (const sim::Access &A : HardwareAccesses(Board.GetTrace(), From)) {
      if (A.Smm == InSmm) {
        Out.push_back(A);
      }
    }
    return Out;
  }

  // Where the loaded copy holding Address is mapped.
  static const void *CopyBase(const void *Address) {
    Dl_info Info{};
    return dladdr(Address, &Info) != 0 ? Info.dli_fbase : nullptr;
  }

  sim::SmmCore Smm{Core};
  sim::GpeWakePorts &WakePorts;
  EFI_HANDLE DxeImage = nullptr;
};

} // namespace simtest
