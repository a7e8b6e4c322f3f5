// HwMonitorDxe: the hardware-monitor protocol over the Super I/O index/data ports.
#pragma once

#include "../Include/HwMonitor.h"
#include "../Library/FirmwareServices/DxeProtocols.h"

// LPC bridge generic I/O decode range 1 (0:1F.0 register 0x84): enabled, base 0x294,
// address bits 7..2 ignored so the window covers ports 0x200..0x2FF.
#define HWM_LPC_DECODE_ADDRESS FW_PCI_ADDRESS(0, 0x1F, 0, 0x84)
#define HWM_LPC_DECODE_VALUE 0xFFFF0295U

// A count of 0x0FFF is the monitor's "fan stopped" reading.
#define HWM_FAN_STOPPED_COUNT 0x0FFF
#define HWM_FAN_SPEED_DIVIDEND 1500000U

extern "C" EFI_STATUS EFIAPI HwMonitorEntry(IN EFI_HANDLE ImageHandle,
                                            IN EFI_SYSTEM_TABLE *SystemTable);

// The driver's record; exposed for tests, which check the signature before Revision.
extern HW_MONITOR_INSTANCE mHwMonitorInstance;

// Speed from a 16-bit fan count; 0 for a stopped fan and for a count of 0.
UINT64 FanSpeedFromCount(UINT16 Count);

// The processor byte for register 0x67, from the CPUID leaf-1 EAX output.
UINT8 FanProfileByte(UINT32 Leaf1Eax);
