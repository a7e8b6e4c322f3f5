/*
 * Keeps the firmware table pointers that other routines call through, so InitializeModuleGlobals
 * must run before AllocateBootPool.
 */
#include "Support.h"

EFI_SYSTEM_TABLE *gSystemTable = nullptr;
EFI_BOOT_SERVICES *gBootServices = nullptr;
EFI_RUNTIME_SERVICES *gRuntimeServices = nullptr;

VOID InitializeModuleGlobals(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  if (gSystemTable != nullptr) {
    return;
  }
  gSystemTable = SystemTable;
  gBootServices = SystemTable->BootServices;
  gRuntimeServices = SystemTable->RuntimeServices;
}

VOID *AllocateBootPool(IN UINTN Size) {
  // AllocatePool's status is ignored, so this null is what reports a failed allocation.
  VOID *Buffer = nullptr;
  gBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
  return Buffer;
}
