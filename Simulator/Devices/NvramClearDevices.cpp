/*
 * Builds the board-owned devices and hooks only the controller to the reset, so the flash array
 * keeps its contents.
 */
#include "NvramClearDevices.h"

namespace sim {

NvramClearDevices AddNvramClearDevices(Board &B, const SpiFlashPart &Part) {
  SpiFlash &Flash = B.Own<SpiFlash>(Part);
  B.MapMmio(Flash.WindowBase(), Part.Size, &Flash);
  SpiHostController &Spi = B.Own<SpiHostController>(B, Flash);
  ResetControl &Reset = B.Own<ResetControl>(B);
  Reset.OnReset([&Spi] { Spi.PowerOn(); });
  return {Flash, Spi, Reset};
}

} // namespace sim
