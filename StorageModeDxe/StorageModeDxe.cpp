// Nothing is written to the controller here: the registers are read and the boot
// script is told to write them back at S3 resume, when the controller has lost its
// configuration and no driver runs before the operating system wakes.
#include "StorageModeDxe.h"

#include "../Library/Support/Support.h"

namespace {

const EFI_GUID mPciRootBridgeIoGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;
const EFI_GUID mBootScriptSaveGuid = EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID_VALUE;

EFI_STATUS SaveRegister(EFI_BOOT_SCRIPT_SAVE_PROTOCOL *BootScript, UINT32 Width, UINT64 Address,
                        UINT32 *Value) {
  // Variadic arguments travel in full slots; each is passed at the width the
  // protocol takes it.
  return BootScript->Write(BootScript, EFI_ACPI_S3_RESUME_SCRIPT_TABLE,
                           EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, (EFI_BOOT_SCRIPT_WIDTH)Width,
                           (UINT64)Address, (UINTN)1, (VOID *)Value);
}

VOID RecordFunction(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *PciRootBridgeIo,
                    EFI_BOOT_SCRIPT_SAVE_PROTOCOL *BootScript, UINT8 Bus, UINT8 Function,
                    STORAGE_MODE Mode, STORAGE_SAVE_REGISTER *Registers) {
  for (UINTN Index = 0; Index < STORAGE_SAVE_REGISTERS; Index++) {
    STORAGE_SAVE_REGISTER &Entry = Registers[Index];
    UINT64 Address = FW_PCI_ADDRESS(Bus, 0, Function, Entry.Register);
    PciRootBridgeIo->Pci.Read(PciRootBridgeIo, (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH)Entry.Width,
                              Address, 1, &Entry.Value);
    SaveRegister(BootScript, Entry.Width, Address, &Entry.Value);
  }
  // Comes after the dword at 0x40 in the script, so the resume restores that dword
  // first and then sets register 0x41 on top of it.
  if (Mode == StorageModeRaid || Mode == StorageModeSata) {
    UINT32 Value = STORAGE_RAID_SATA_VALUE;
    SaveRegister(BootScript, EfiBootScriptWidthUint8,
                 FW_PCI_ADDRESS(Bus, 0, Function, STORAGE_RAID_SATA_REGISTER), &Value);
  }
}

} // namespace

STORAGE_MODE mStorageMode[STORAGE_FUNCTIONS] = {StorageModeNone, StorageModeNone};

// The same nine registers for each function; Value keeps the last value read.
#define STORAGE_SAVE_TABLE                                                                         \
  {                                                                                                \
    {0x10, EfiPciWidthUint32, 0}, {0x14, EfiPciWidthUint32, 0}, {0x18, EfiPciWidthUint32, 0},      \
    {0x1C, EfiPciWidthUint32, 0}, {0x20, EfiPciWidthUint32, 0}, {0x24, EfiPciWidthUint32, 0},      \
    {0x3C, EfiPciWidthUint32, 0}, {0x40, EfiPciWidthUint32, 0}, {0xDF, EfiPciWidthUint8, 0},       \
  }
STORAGE_SAVE_REGISTER mStorageSaveRegisters[STORAGE_FUNCTIONS][STORAGE_SAVE_REGISTERS] = {
    STORAGE_SAVE_TABLE, STORAGE_SAVE_TABLE};

STORAGE_MODE StorageModeFromClassWord(UINT16 ClassWord) {
  switch (ClassWord) {
  case STORAGE_CLASS_IDE:
    return StorageModeIde;
  case STORAGE_CLASS_RAID:
    return StorageModeRaid;
  case STORAGE_CLASS_SATA:
    return StorageModeSata;
  default:
    return StorageModeNone;
  }
}

VOID EFIAPI StorageModeReadyToBoot(IN EFI_EVENT Event, IN VOID *Context) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBootServices->LocateProtocol(&mPciRootBridgeIoGuid, nullptr, &Interface))) {
    return;
  }
  auto *PciRootBridgeIo = (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *)Interface;
  if (EFI_ERROR(gBootServices->LocateProtocol(&mBootScriptSaveGuid, nullptr, &Interface))) {
    return;
  }
  auto *BootScript = (EFI_BOOT_SCRIPT_SAVE_PROTOCOL *)Interface;

  mStorageMode[0] = StorageModeNone;
  mStorageMode[1] = StorageModeNone;
  UINT8 Bus = 0;
  PciRootBridgeIo->Pci.Read(PciRootBridgeIo, EfiPciWidthUint8, STORAGE_ROOT_PORT_SECONDARY_BUS, 1,
                            &Bus);
  for (UINT8 Function = 0; Function < STORAGE_FUNCTIONS; Function++) {
    // A read that fails leaves the word as a function that does not answer reads.
    UINT16 ClassWord = STORAGE_CLASS_ABSENT;
    PciRootBridgeIo->Pci.Read(PciRootBridgeIo, EfiPciWidthUint16,
                              FW_PCI_ADDRESS(Bus, 0, Function, STORAGE_CLASS_WORD_REGISTER), 1,
                              &ClassWord);
    mStorageMode[Function] = StorageModeFromClassWord(ClassWord);
  }
  for (UINT8 Function = 0; Function < STORAGE_FUNCTIONS; Function++) {
    if (mStorageMode[Function] != StorageModeNone) {
      RecordFunction(PciRootBridgeIo, BootScript, Bus, Function, mStorageMode[Function],
                     mStorageSaveRegisters[Function]);
    }
  }
}

extern "C" EFI_STATUS EFIAPI StorageModeEntry(IN EFI_HANDLE ImageHandle,
                                              IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeModuleGlobals(ImageHandle, SystemTable);
  EFI_EVENT Event = nullptr;
  CreateReadyToBootNotify(TPL_CALLBACK, StorageModeReadyToBoot, nullptr, &Event);
  return EFI_SUCCESS;
}
