// Hardware-monitor protocol, installed by HwMonitorDxe for other firmware.
#pragma once

#include "../Library/FirmwareServices/Uefi.h"

// 5133DFF7-122D-499E-B93F-75E84BBBD4E4
#define HW_MONITOR_PROTOCOL_GUID_VALUE                                                             \
  { 0x5133DFF7, 0x122D, 0x499E, { 0xB9, 0x3F, 0x75, 0xE8, 0x4B, 0xBB, 0xD4, 0xE4 } }

struct HW_MONITOR_PROTOCOL;
typedef EFI_STATUS(EFIAPI *HW_MONITOR_READ)(IN HW_MONITOR_PROTOCOL *This, OUT UINT64 *Value);
typedef EFI_STATUS(EFIAPI *HW_MONITOR_WRITE_LIMIT)(IN HW_MONITOR_PROTOCOL *This, IN UINT8 Limit);
typedef EFI_STATUS(EFIAPI *HW_MONITOR_PROGRAM_FAN_CONTROL)(IN HW_MONITOR_PROTOCOL *This,
                                                           IN UINT8 Start, IN UINT8 Step,
                                                           IN UINT8 Fan1Floor, IN UINT8 Fan2Floor);

struct HW_MONITOR_PROTOCOL {
  UINT64 Revision;
  HW_MONITOR_READ ReadTemperature1;
  HW_MONITOR_READ ReadTemperature2;
  HW_MONITOR_READ ReadFanSpeed1;
  HW_MONITOR_READ ReadFanSpeed2;
  HW_MONITOR_READ ReadFanSpeed3;
  HW_MONITOR_READ ReadVoltage1;
  HW_MONITOR_READ ReadVoltage2;
  HW_MONITOR_READ ReadVoltage3;
  HW_MONITOR_READ ReadVoltage4;
  HW_MONITOR_READ ReadVoltage5;
  HW_MONITOR_READ ReadVoltage6;
  HW_MONITOR_READ ReadVoltage7;
  HW_MONITOR_WRITE_LIMIT WriteTemperatureLimit;
  HW_MONITOR_PROGRAM_FAN_CONTROL ProgramFanControl;
};

// The driver's static record: the installed interface is the part from Revision on,
// so the signature lies 8 bytes before the interface address.
typedef struct {
  UINT8 Signature[8]; // "hwmt" and four zero bytes
  HW_MONITOR_PROTOCOL Protocol;
} HW_MONITOR_INSTANCE;

static_assert(FW_OFFSET_OF(HW_MONITOR_PROTOCOL, ReadTemperature1) == 8, "slot 1");
static_assert(FW_OFFSET_OF(HW_MONITOR_PROTOCOL, ProgramFanControl) == 8 + 13 * sizeof(VOID *),
              "slot 14");
static_assert(FW_OFFSET_OF(HW_MONITOR_INSTANCE, Protocol) == 8, "signature precedes Revision");
