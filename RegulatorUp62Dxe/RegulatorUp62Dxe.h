// RegulatorUp62Dxe: UP62_REGULATOR_PROTOCOL for DXE code, over the SMBus host
// controller protocol.
#pragma once

#include "../Library/Regulator/RegulatorDxe.h"

extern "C" EFI_STATUS EFIAPI RegulatorUp62DxeEntry(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE *SystemTable);

// The driver's record, exposed for tests.
extern UP62_REGULATOR_INSTANCE mUp62RegulatorInstance;
