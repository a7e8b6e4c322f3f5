// RegulatorIsl6Pei: ISL6_REGULATOR_PPI, which writes register 0 of the regulator at
// SMBus address 0x46.
#pragma once

#include "../Include/RegulatorInterfaces.h"

extern "C" EFI_STATUS EFIAPI RegulatorIsl6PeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                   IN CONST EFI_PEI_SERVICES **PeiServices);

// The installed PPI, exposed for tests.
extern const ISL6_REGULATOR_PPI mIsl6RegulatorPpi;
extern const EFI_PEI_PPI_DESCRIPTOR mIsl6RegulatorPpiDescriptor;
