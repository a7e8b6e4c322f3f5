/*
 * Reads a variable in at most two GetVariable calls, resizing the buffer between them.
 */
#include "Support.h"

EFI_STATUS GetVariableWithRetry(IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VendorGuid,
                                OUT UINT32 *Attributes OPTIONAL, IN OUT UINTN *DataSize,
                                IN OUT VOID **Data) {
  // Size 0 makes GetVariable report the needed size rather than write through null.
  if (*Data == nullptr) {
    *DataSize = 0;
  }
  EFI_STATUS Status =
      gRuntimeServices->GetVariable(VariableName, VendorGuid, Attributes, DataSize, *Data);
  if (!EFI_ERROR(Status) || Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  // *DataSize is now the needed size: a 16-byte buffer for a 40-byte value gives way to one of 40.
  if (*Data != nullptr) {
    gBootServices->FreePool(*Data);
  }
  *Data = AllocateBootPool(*DataSize);
  if (*Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Exactly one retry: a variable that grew in between returns the second status.
  return gRuntimeServices->GetVariable(VariableName, VendorGuid, Attributes, DataSize, *Data);
}
