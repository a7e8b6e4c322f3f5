// RegulatorIsl6Dxe: ISL6_REGULATOR_PROTOCOL, which reads and writes register 0 of the
// regulator at SMBus address 0x46 through the SMBus host controller protocol.
#pragma once

#include "../Library/Regulator/RegulatorDxe.h"

extern "C" EFI_STATUS EFIAPI RegulatorIsl6DxeEntry(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE *SystemTable);

// The driver's record, exposed for tests.
extern ISL6_REGULATOR_INSTANCE mIsl6RegulatorInstance;
