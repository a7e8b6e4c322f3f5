// StorageInitPei: programs the add-on storage controller behind root port 0:1C.4 from
// one of two register tables, chosen by the "Setup" option StorageControllerMode.
#pragma once

#include "../Library/FirmwareServices/PeiServices.h"

// Root port 0:1C.4 bus numbers, and the bus the controller is given while it is
// programmed.
#define STORAGE_ROOT_PORT_SECONDARY_BUS FW_PCI_ADDRESS(0, 0x1C, 4, 0x19)
#define STORAGE_ROOT_PORT_SUBORDINATE_BUS FW_PCI_ADDRESS(0, 0x1C, 4, 0x1A)
#define STORAGE_TEMP_BUS 10
#define STORAGE_CONTROLLER_ADDRESS(Register) FW_PCI_ADDRESS(STORAGE_TEMP_BUS, 0, 0, Register)

// The size GetVariable is told, and the buffer behind it.
#define STORAGE_SETUP_READ_SIZE 126
#define STORAGE_SETUP_BUFFER_SIZE 128

#define STORAGE_INIT_TABLE_ENTRIES 5

// One register change: (value AND AndMask) OR OrValue.
typedef struct {
  UINT8 Register;
  UINT8 AndMask;
  UINT8 OrValue;
} STORAGE_INIT_ENTRY;
static_assert(sizeof(STORAGE_INIT_ENTRY) == 3, "STORAGE_INIT_ENTRY");

typedef struct {
  STORAGE_INIT_ENTRY Entries[STORAGE_INIT_TABLE_ENTRIES];
  UINT16 Count; // entries applied, in array order
} STORAGE_INIT_TABLE;
static_assert(FW_OFFSET_OF(STORAGE_INIT_TABLE, Count) == 16, "Count behind the entries");
static_assert(sizeof(STORAGE_INIT_TABLE) == 18, "STORAGE_INIT_TABLE");

extern "C" EFI_STATUS EFIAPI StorageInitPeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                 IN CONST EFI_PEI_SERVICES **PeiServices);

// Gives the controller the temporary bus, applies Table's entries to function 0 and
// gives the root port its bus numbers back. When either bus number cannot be read,
// nothing is written.
VOID ApplyStorageInitTable(IN EFI_PEI_PCI_CFG_PPI *PciCfg, IN CONST EFI_PEI_SERVICES **PeiServices,
                           IN CONST STORAGE_INIT_TABLE *Table);

// StorageControllerMode 1, and every other nonzero value.
extern const STORAGE_INIT_TABLE mStorageInitTable1;
extern const STORAGE_INIT_TABLE mStorageInitTable2;
