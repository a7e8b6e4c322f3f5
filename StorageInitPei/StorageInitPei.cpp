// The controller sits behind a bridge that has no bus number assigned this early, so
// the root port lends it a temporary one for the time of the programming.
#include "StorageInitPei.h"

#include "../Include/SetupConfiguration.h"

namespace {

const EFI_GUID mReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
const EFI_GUID mSetupVariableGuid = SETUP_VARIABLE_GUID_VALUE;

// A failed read leaves *Value 0, never what the stack held.
BOOLEAN ReadConfig8(EFI_PEI_PCI_CFG_PPI *PciCfg, CONST EFI_PEI_SERVICES **PeiServices,
                    UINT64 Address, UINT8 *Value) {
  *Value = 0;
  return (BOOLEAN)!EFI_ERROR(
      PciCfg->Read(PeiServices, PciCfg, EfiPeiPciCfgWidthUint8, Address, Value));
}

VOID WriteConfig8(EFI_PEI_PCI_CFG_PPI *PciCfg, CONST EFI_PEI_SERVICES **PeiServices,
                  UINT64 Address, UINT8 Value) {
  PciCfg->Write(PeiServices, PciCfg, EfiPeiPciCfgWidthUint8, Address, &Value);
}

} // namespace

const STORAGE_INIT_TABLE mStorageInitTable1 = {
    {{0x40, 0x00, 0xB3}, {0x41, 0x00, 0x51}, {0x42, 0x00, 0xC1}, {0x43, 0x00, 0x00},
     {0xDF, 0x00, 0x40}},
    STORAGE_INIT_TABLE_ENTRIES,
};

const STORAGE_INIT_TABLE mStorageInitTable2 = {
    {{0x40, 0x00, 0xB3}, {0x41, 0x00, 0x51}, {0x42, 0x00, 0xC2}, {0x43, 0x00, 0x00},
     {0xDF, 0x00, 0x42}},
    STORAGE_INIT_TABLE_ENTRIES,
};

VOID ApplyStorageInitTable(IN EFI_PEI_PCI_CFG_PPI *PciCfg, IN CONST EFI_PEI_SERVICES **PeiServices,
                           IN CONST STORAGE_INIT_TABLE *Table) {
  // Both bus numbers are saved and each gets its own value back: other code may
  // already have given the root port a bus range. A bus number that cannot be read
  // could not be given back, so the root port is not borrowed at all: a guessed
  // value written back would move whatever sits behind the port.
  UINT8 SecondaryBus;
  UINT8 SubordinateBus;
  if (!ReadConfig8(PciCfg, PeiServices, STORAGE_ROOT_PORT_SECONDARY_BUS, &SecondaryBus) ||
      !ReadConfig8(PciCfg, PeiServices, STORAGE_ROOT_PORT_SUBORDINATE_BUS, &SubordinateBus)) {
    return;
  }
  WriteConfig8(PciCfg, PeiServices, STORAGE_ROOT_PORT_SECONDARY_BUS, STORAGE_TEMP_BUS);
  WriteConfig8(PciCfg, PeiServices, STORAGE_ROOT_PORT_SUBORDINATE_BUS, STORAGE_TEMP_BUS);

  UINT16 Count = Table->Count <= STORAGE_INIT_TABLE_ENTRIES ? Table->Count
                                                            : STORAGE_INIT_TABLE_ENTRIES;
  for (UINT16 Index = 0; Index < Count; Index++) {
    const STORAGE_INIT_ENTRY &Entry = Table->Entries[Index];
    UINT64 Address = STORAGE_CONTROLLER_ADDRESS(Entry.Register);
    // With an AND mask of 0 (every shipped table's) the written byte is the table's
    // constant whatever the read gave, so the sequence runs on; a byte that would be
    // built from a failed read is not written.
    UINT8 Value;
    if (!ReadConfig8(PciCfg, PeiServices, Address, &Value) && Entry.AndMask != 0) {
      continue;
    }
    WriteConfig8(PciCfg, PeiServices, Address, (UINT8)((Value & Entry.AndMask) | Entry.OrValue));
  }

  WriteConfig8(PciCfg, PeiServices, STORAGE_ROOT_PORT_SECONDARY_BUS, SecondaryBus);
  WriteConfig8(PciCfg, PeiServices, STORAGE_ROOT_PORT_SUBORDINATE_BUS, SubordinateBus);
}

// Every path returns EFI_SUCCESS: nothing here is worth stopping the boot for, and
// when "Setup" cannot be read the controller keeps its power-on configuration.
extern "C" EFI_STATUS EFIAPI StorageInitPeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                 IN CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &mReadOnlyVariablePpiGuid, 0,
                                                nullptr, (VOID **)&Variables);
  if (EFI_ERROR(Status) || Variables == nullptr) {
    return EFI_SUCCESS;
  }

  UINT8 Setup[STORAGE_SETUP_BUFFER_SIZE];
  UINTN DataSize = STORAGE_SETUP_READ_SIZE;
  Status = Variables->PeiGetVariable(PeiServices, SETUP_VARIABLE_NAME, &mSetupVariableGuid,
                                     nullptr, &DataSize, Setup);
  // A record too short to hold the field counts as a failed read: the bytes behind
  // it were never written by GetVariable.
  if (EFI_ERROR(Status) || DataSize > STORAGE_SETUP_READ_SIZE ||
      !SetupFieldPresent(DataSize, FW_OFFSET_OF(SETUP_CONFIGURATION, StorageControllerMode), 1)) {
    return EFI_SUCCESS;
  }

  UINT8 Mode = (UINT8)SetupReadField(Setup, FW_OFFSET_OF(SETUP_CONFIGURATION, StorageControllerMode),
                                     1);
  EFI_PEI_PCI_CFG_PPI *PciCfg = (*PeiServices)->PciCfg;
  if (Mode == 0 || PciCfg == nullptr) {
    return EFI_SUCCESS;
  }
  ApplyStorageInitTable(PciCfg, PeiServices, Mode == 1 ? &mStorageInitTable1 : &mStorageInitTable2);
  return EFI_SUCCESS;
}
