// The devices that the NVRAM clear after an RTC power loss works with, for tests and
// boardsim: the SPI host controller with a flash part behind it (also mapped below
// 4 GiB), and the reset-control port. The RTC power-failure flag is a bit of the LPC
// bridge's configuration space, which the board already has.
#pragma once

#include "ResetControl.h"
#include "SpiFlash.h"

namespace sim {

// LPC bridge (0:1F.0) register and bit of the RTC power-failure flag.
constexpr uint8_t kRtcStatusRegister = 0xA4;
constexpr uint8_t kRtcPowerFailed = 0x04;

struct NvramClearDevices {
  SpiFlash &Flash;
  SpiHostController &Spi;
  ResetControl &Reset;
};

// Adds the three devices to B (owned by B); a reset puts the controller back to its
// power-on registers.
NvramClearDevices AddNvramClearDevices(Board &B, const SpiFlashPart &Part);

// Sets or clears the RTC power-failure flag as the RTC well would.
inline void SetRtcPowerFailed(PciConfigSpace &LpcBridge, bool Failed) {
  uint8_t &Byte = LpcBridge.Byte(kRtcStatusRegister);
  Byte = Failed ? (uint8_t)(Byte | kRtcPowerFailed) : (uint8_t)(Byte & ~kRtcPowerFailed);
}

} // namespace sim
