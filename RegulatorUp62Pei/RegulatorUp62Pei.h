// RegulatorUp62Pei: initial values for the regulator at SMBus address 0x28, and
// UP62_REGULATOR_PPI for later PEI code.
#pragma once

#include "../Include/RegulatorInterfaces.h"

extern "C" EFI_STATUS EFIAPI RegulatorUp62PeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                   IN CONST EFI_PEI_SERVICES **PeiServices);

// The two initial register writes (register 0, then register 1); statuses unexamined.
VOID Up62WriteDefaults(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_SMBUS_PPI *Smbus);

// The installed PPI, exposed for tests.
extern const UP62_REGULATOR_PPI mUp62RegulatorPpi;
extern const EFI_PEI_PPI_DESCRIPTOR mUp62RegulatorPpiDescriptor;
