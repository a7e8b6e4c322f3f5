// Entry point of NvramClearPei. Runs in place from flash before memory is up: the
// only working storage is the boot mode and one configuration byte.
#include "NvramClearPei.h"

#include "SpiFlash.h"

#include "../Library/Primitives/Primitives.h"

extern "C" EFI_STATUS EFIAPI NvramClearEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                             IN CONST EFI_PEI_SERVICES **PeiServices) {
  if (PeiServices == nullptr || *PeiServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // On S3 resume the firmware must restore the machine as it was, NVRAM included. A
  // failing GetBootMode cannot prove a resume, so it counts as an ordinary boot.
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  EFI_STATUS Status = (*PeiServices)->GetBootMode(PeiServices, &BootMode);
  if (!EFI_ERROR(Status) && BootMode == BOOT_ON_S3_RESUME) {
    return EFI_SUCCESS;
  }

  EFI_PEI_PCI_CFG_PPI *PciCfg = (*PeiServices)->PciCfg;
  if (PciCfg == nullptr) {
    return EFI_NOT_FOUND;
  }

  // The read's status is not examined. A read that fails leaves this starting value
  // in place, and 0 means "no power failure": erasing NVRAM and resetting on a byte
  // the chipset never gave would throw away the user's settings on a guess.
  UINT8 RtcStatus = 0;
  PciCfg->Read(PeiServices, PciCfg, EfiPeiPciCfgWidthUint8, NVRAM_RTC_STATUS_ADDRESS, &RtcStatus);
  if ((RtcStatus & NVRAM_RTC_POWER_FAILED) == 0) {
    return EFI_SUCCESS;
  }

  // A partial erase is not told apart from a full one: the flag is cleared and the
  // board reset either way, so a part that refuses to erase cannot loop the boot.
  SpiFlashErase(NVRAM_AREA_BASE);

  // Read again: the other bits of the register may have changed during the erase,
  // and they go back as they are now.
  PciCfg->Read(PeiServices, PciCfg, EfiPeiPciCfgWidthUint8, NVRAM_RTC_STATUS_ADDRESS, &RtcStatus);
  RtcStatus = (UINT8)(RtcStatus & ~NVRAM_RTC_POWER_FAILED);
  PciCfg->Write(PeiServices, PciCfg, EfiPeiPciCfgWidthUint8, NVRAM_RTC_STATUS_ADDRESS, &RtcStatus);

  PortOut8(RESET_CONTROL_PORT, RESET_CONTROL_FULL_RESET);
  // Only reached when the reset does not take effect at once.
  return EFI_SUCCESS;
}
