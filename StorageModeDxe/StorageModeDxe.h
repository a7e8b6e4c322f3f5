// StorageModeDxe: at ready-to-boot, detects the mode of the add-on storage controller's
// first two functions and records each present function's configuration in the S3
// resume boot script.
#pragma once

#include "../Library/FirmwareServices/DxeProtocols.h"

#define STORAGE_ROOT_PORT_SECONDARY_BUS FW_PCI_ADDRESS(0, 0x1C, 4, 0x19)
#define STORAGE_CLASS_WORD_REGISTER 0x0A // sub-class low byte, base class high byte
#define STORAGE_CLASS_ABSENT 0xFFFF      // what a function that does not answer reads
#define STORAGE_CLASS_IDE 0x0101
#define STORAGE_CLASS_RAID 0x0104
#define STORAGE_CLASS_SATA 0x0106
#define STORAGE_RAID_SATA_REGISTER 0x41
#define   STORAGE_RAID_SATA_VALUE 0xA1

#define STORAGE_FUNCTIONS 2
#define STORAGE_SAVE_REGISTERS 9

typedef enum {
  StorageModeIde = 0,
  StorageModeRaid = 1,
  StorageModeSata = 2,
  StorageModeNone = 3,
} STORAGE_MODE;
static_assert(sizeof(STORAGE_MODE) == 4, "STORAGE_MODE is 32 bits");

// One register to record; Width is the root-bridge and boot-script width code.
typedef struct {
  UINT64 Register;
  UINT32 Width;
  UINT32 Value; // the last value read
} STORAGE_SAVE_REGISTER;
static_assert(FW_OFFSET_OF(STORAGE_SAVE_REGISTER, Width) == 8, "Width");
static_assert(FW_OFFSET_OF(STORAGE_SAVE_REGISTER, Value) == 12, "Value");
static_assert(sizeof(STORAGE_SAVE_REGISTER) == 16, "STORAGE_SAVE_REGISTER");

extern "C" EFI_STATUS EFIAPI StorageModeEntry(IN EFI_HANDLE ImageHandle,
                                              IN EFI_SYSTEM_TABLE *SystemTable);

VOID EFIAPI StorageModeReadyToBoot(IN EFI_EVENT Event, IN VOID *Context);

// The mode a class word stands for.
STORAGE_MODE StorageModeFromClassWord(UINT16 ClassWord);

// Module state, exposed for tests: the modes of the last run and the register
// tables, one per function.
extern STORAGE_MODE mStorageMode[STORAGE_FUNCTIONS];
extern STORAGE_SAVE_REGISTER mStorageSaveRegisters[STORAGE_FUNCTIONS][STORAGE_SAVE_REGISTERS];
