// LpcDecodePei: sets the LPC decode enable bits 0x30 in the LPC bridge's
// configuration value at register 0x83.
#pragma once

#include "../Library/FirmwareServices/PeiServices.h"

// A 32-bit access at an odd register: which bytes it reaches is the PCI
// configuration service's business; this module only needs the same address and
// width for the read and the write.
#define LPC_DECODE_ADDRESS FW_PCI_ADDRESS(0, 0x1F, 0, 0x83)
#define   LPC_DECODE_ENABLE_BITS 0x30U

extern "C" EFI_STATUS EFIAPI LpcDecodePeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                               IN CONST EFI_PEI_SERVICES **PeiServices);
