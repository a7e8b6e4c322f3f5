// NvramClearPei: after the real-time-clock well lost power, erases the NVRAM flash
// area, clears the chipset's power-failure flag and resets the board. Does nothing
// on an S3 resume.
#pragma once

#include "../Library/FirmwareServices/PeiServices.h"

// LPC bridge (0:1F.0) register that holds the RTC power-failure status. The bit lives
// in the RTC well, so it survives every reset until software clears it.
#define NVRAM_RTC_STATUS_ADDRESS FW_PCI_ADDRESS(0, 0x1F, 0, 0xA4)
#define   NVRAM_RTC_POWER_FAILED 0x04U

// The NVRAM flash area, as the processor sees the flash below 4 GiB.
#define NVRAM_AREA_BASE 0xFFE00000U

// Reset-control register: system reset, CPU reset and full power cycle together.
#define RESET_CONTROL_PORT 0xCF9
#define   RESET_CONTROL_FULL_RESET 0x0EU

extern "C" EFI_STATUS EFIAPI NvramClearEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                             IN CONST EFI_PEI_SERVICES **PeiServices);
