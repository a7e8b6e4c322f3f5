// GpioOutputPei: GPIO_OUTPUT_PPI, which drives three chipset GPIO pins as outputs.
#pragma once

#include "../Include/RegulatorInterfaces.h"

// GPIO registers, one byte of each reached.
#define GPIO_USE_SELECT_PORT 0x500 // 1: the pin works as GPIO
#define GPIO_IO_SELECT_PORT 0x504  // 0: the pin is an output
#define GPIO_LEVEL_PORT 0x50C      // output level
#define   GPIO_BITS_2_AND_3 0x0C   // the 2-bit field
#define   GPIO_BITS_2_AND_3_SHIFT 2
#define   GPIO_BIT_4 0x10          // the 1-bit field
#define   GPIO_BIT_4_SHIFT 4

extern "C" EFI_STATUS EFIAPI GpioOutputPeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                IN CONST EFI_PEI_SERVICES **PeiServices);

// The installed PPI, exposed for tests.
extern const GPIO_OUTPUT_PPI mGpioOutputPpi;
extern const EFI_PEI_PPI_DESCRIPTOR mGpioOutputPpiDescriptor;
