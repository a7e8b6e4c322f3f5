// SleepWakeSmm: on entry to S1, S3, S4 or S5, sets or clears one wake-event enable
// bit of the chipset's general-purpose event block, as Setup's SleepWakeEnable asks.
#pragma once

#include "../Library/FirmwareServices/DxeProtocols.h"

// F328E36C-23B6-4A95-854B-32E19534CD75
#define SLEEP_WAKE_COMM_GUID_VALUE                                                                 \
  { 0xF328E36C, 0x23B6, 0x4A95, { 0x85, 0x4B, 0x32, 0xE1, 0x95, 0x34, 0xCD, 0x75 } }

#define WAKE_STATUS_PORT 0x421
#define WAKE_ENABLE_PORT 0x429
#define   WAKE_EVENT_BIT 0x08

// The record sent through the SMM base protocol's Communicate; its WakeSetting is
// also the copy of the option that this image's handler applies.
typedef struct {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength; // always the record's size
  UINT64 Reserved;
  UINT8 WakeSetting;    // Setup's SleepWakeEnable; 0 until the entry point ran
  UINT8 Fill[7];
} SLEEP_WAKE_COMM_RECORD;
static_assert(FW_OFFSET_OF(SLEEP_WAKE_COMM_RECORD, MessageLength) == 16, "MessageLength");
static_assert(FW_OFFSET_OF(SLEEP_WAKE_COMM_RECORD, Reserved) == 24, "Reserved");
static_assert(FW_OFFSET_OF(SLEEP_WAKE_COMM_RECORD, WakeSetting) == 32, "WakeSetting");
static_assert(sizeof(SLEEP_WAKE_COMM_RECORD) == 40, "SLEEP_WAKE_COMM_RECORD size");

extern "C" EFI_STATUS EFIAPI SleepWakeEntry(IN EFI_HANDLE ImageHandle,
                                            IN EFI_SYSTEM_TABLE *SystemTable);

// The in-SMM function: registers SleepWakeSxHandler for the entry to S0, S1, S3, S4
// and S5. Returns the Sx dispatch protocol's LocateProtocol error when it is absent
// (nothing registered), EFI_SUCCESS when a registration fails (the earlier ones
// stay), else the status of the last registration.
EFI_STATUS EFIAPI SleepWakeRegister(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// The Sx dispatch handler: applies the wake setting on entry to S1, S3, S4 and S5.
VOID EFIAPI SleepWakeSxHandler(IN EFI_HANDLE DispatchHandle,
                               IN EFI_SMM_SX_DISPATCH_CONTEXT *DispatchContext);

// Clears the enable bit (setting 0), or clears the pending status and sets the
// enable bit (any other setting).
VOID ApplyWakeSetting(VOID);

extern SLEEP_WAKE_COMM_RECORD mSleepWakeCommRecord;
