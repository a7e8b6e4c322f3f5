// Module support routines of the 64-bit modules: the captured firmware tables, pool,
// the grow-on-demand variable read and the ready-to-boot notification.
#pragma once

#include "../FirmwareServices/SystemTable.h"

// Null when the image is loaded; written once by the first InitializeModuleGlobals.
extern EFI_SYSTEM_TABLE *gSystemTable;
extern EFI_BOOT_SERVICES *gBootServices;
extern EFI_RUNTIME_SERVICES *gRuntimeServices;

// Captures SystemTable and its two service tables, unless an earlier call already
// did (the in-SMM run of an SMM driver calls it again and must change nothing).
VOID InitializeModuleGlobals(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Boot-services data pool of Size bytes, or null when the allocation fails.
VOID *AllocateBootPool(IN UINTN Size);

// Reads a variable into *Data, growing the buffer once when it is too small.
// On entry *Data is null or a pool buffer of *DataSize bytes; on return it holds the
// value (possibly in a new pool buffer the caller owns) and *DataSize its size.
// Returns the GetVariable status, or EFI_OUT_OF_RESOURCES with *Data null when the
// larger buffer could not be had.
EFI_STATUS GetVariableWithRetry(IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VendorGuid,
                                OUT UINT32 *Attributes OPTIONAL, IN OUT UINTN *DataSize,
                                IN OUT VOID **Data);

// Registers NotifyFunction (EmptyEventNotify when null) on the ready-to-boot event
// group and returns the status of CreateEventEx. The event is never closed.
EFI_STATUS CreateReadyToBootNotify(IN EFI_TPL NotifyTpl,
                                   IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                   IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event);

VOID EFIAPI EmptyEventNotify(IN EFI_EVENT Event, IN VOID *Context);
