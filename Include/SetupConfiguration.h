// The board's "Setup" configuration record. A configuration program outside this
// firmware writes it; the modules only read it, each one field.
#pragma once

#include "../Library/FirmwareServices/Uefi.h"

// EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
#define SETUP_VARIABLE_GUID_VALUE                                                                  \
  { 0xEC87D643, 0xEBA4, 0x4BB5, { 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9 } }

#define SETUP_VARIABLE_NAME u"Setup"

// Packed byte record; every byte that no module here reads belongs to the
// configuration program and is kept opaque.
#pragma pack(push, 1)
typedef struct {
  UINT8 Reserved0[90];
  UINT8 ThermalGuardSelect;     // 6: thermal guard off entirely
  UINT8 Reserved1[5];
  UINT16 AnimatedLogoEnable;    // 1: boot animation may run
  UINT8 Reserved2[10];
  UINT8 StorageControllerMode;  // 0: leave alone, 1: table 1, other: table 2
  UINT8 Reserved3[6];
  UINT8 SleepWakeEnable;        // 0: clear wake enable on sleep entry
} SETUP_CONFIGURATION;
#pragma pack(pop)

static_assert(FW_OFFSET_OF(SETUP_CONFIGURATION, ThermalGuardSelect) == 90, "ThermalGuardSelect");
static_assert(FW_OFFSET_OF(SETUP_CONFIGURATION, AnimatedLogoEnable) == 96, "AnimatedLogoEnable");
static_assert(FW_OFFSET_OF(SETUP_CONFIGURATION, StorageControllerMode) == 108,
              "StorageControllerMode");
static_assert(FW_OFFSET_OF(SETUP_CONFIGURATION, SleepWakeEnable) == 115, "SleepWakeEnable");
static_assert(sizeof(SETUP_CONFIGURATION) == 116, "smallest record holding every field");

// The largest record the PEI reader accepts (it reads with this data size).
#define SETUP_CONFIGURATION_MAX_SIZE 126

// True when a record of DataSize bytes holds the field at Offset of Width bytes.
// A shorter record counts as a failed read of that field: nothing is read past it.
static inline BOOLEAN SetupFieldPresent(UINTN DataSize, UINTN Offset, UINTN Width) {
  return (BOOLEAN)(DataSize >= Offset + Width);
}

// Reads a little-endian field of one or two bytes from a record already checked
// with SetupFieldPresent.
static inline UINT16 SetupReadField(const VOID *Data, UINTN Offset, UINTN Width) {
  const UINT8 *Bytes = (const UINT8 *)Data + Offset;
  return (UINT16)(Width == 2 ? (UINT16)(Bytes[0] | (Bytes[1] << 8)) : Bytes[0]);
}
