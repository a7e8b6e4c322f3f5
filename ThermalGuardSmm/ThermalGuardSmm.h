// ThermalGuardSmm: keeps the hardware monitor's temperature limit just above the
// temperature reading from a periodic SMI, and shows the reading on the POST code
// port.
#pragma once

#include "../Library/FirmwareServices/DxeProtocols.h"

// Setup's ThermalGuardSelect value that switches the guard off entirely.
#define THERMAL_GUARD_SELECT_OFF 6

// LPC bridge (0:1F.0) register 0xA0: bits 1:0 select the periodic-SMI rate;
// 11b is the fastest, one SMI every 8 seconds.
#define THERMAL_GUARD_SMI_RATE_ADDRESS FW_PCI_ADDRESS(0, 0x1F, 0, 0xA0)
#define   THERMAL_GUARD_SMI_RATE_8S 0x3U

// Periodic-timer registration, in 100 ns units. The tick interval is the one that
// matches rate select 11b (8 s), the shortest the dispatcher offers; a Period far
// below it has the handler called on every periodic SMI.
#define THERMAL_GUARD_PERIOD 8ULL
#define THERMAL_GUARD_SMI_TICK_INTERVAL 80000000ULL

// The limit is kept T + 2 above the reading, the band (register 0x6D bits 7:4) at 4.
#define THERMAL_GUARD_LIMIT_MARGIN 2
#define THERMAL_GUARD_BAND 4

extern "C" EFI_STATUS EFIAPI ThermalGuardEntry(IN EFI_HANDLE ImageHandle,
                                               IN EFI_SYSTEM_TABLE *SystemTable);

// The in-SMM function: registers ThermalGuardTick with the periodic-timer dispatcher.
EFI_STATUS EFIAPI ThermalGuardRegisterTick(IN EFI_HANDLE ImageHandle,
                                           IN EFI_SYSTEM_TABLE *SystemTable);

// The periodic-timer handler; ignores both arguments.
VOID EFIAPI ThermalGuardTick(IN EFI_HANDLE DispatchHandle,
                             IN EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT *DispatchContext);

// The limit written for a reading: T + 2, held at 255 so it never falls below T.
UINT8 ThermalGuardLimitFor(UINT8 Temperature);
