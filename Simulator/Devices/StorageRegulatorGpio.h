// Assembles the board's add-on storage controller behind root port 0:1C.4, the two
// SMBus regulators with the SMBus host controller, the GPIO block, and the S3 boot
// script recorder on a board. The scenario picks the controller's class words.
#pragma once

#include "GpioPorts.h"
#include "SmbusRegulator.h"
#include "StorageController.h"

#include "Simulator/Core/BootScript.h"
#include "Simulator/Core/SmbusHost.h"

namespace sim {

struct StorageRegulatorGpio {
  PcieRootPort &RootPort;
  StorageController &Storage;
  SmbusRegulator &Up62; // 0x28, registers 0..2
  SmbusRegulator &Isl6; // 0x46, register 0
  SmbusHost &Smbus;     // install its PPI / protocol into the phase's core
  GpioPorts &Gpio;
  BootScriptSave &BootScript; // install its protocol into the DXE core
};

// The devices live as long as the board.
StorageRegulatorGpio AddStorageRegulatorGpio(Board &B,
                                             uint16_t ClassWord0 = StorageFunction::Ide,
                                             uint16_t ClassWord1 = StorageFunction::Absent);

} // namespace sim
