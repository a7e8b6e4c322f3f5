// EFI system table, boot services, runtime services and console input, laid out
// as the UEFI specification publishes them. Slots this system never calls are kept
// as untyped pointers so that every later slot sits at its published offset.
#pragma once

#include "Uefi.h"

// Lets 64-bit drivers reach the firmware core through the one pointer their entry point receives.
// EFI_SYSTEM_TABLE leads to the boot services (memory, events, protocols, images), to the runtime
// services (variables) and to the console input. The tables belong to the firmware, so callers
// just read slots and call through them. Boot services end with ExitBootServices, while runtime
// services outlast it. To use an untyped slot, give it its function type in place; its size and
// the offsets after it then stay the same.
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiMaxMemoryType = 0x7FFFFFFF
} EFI_MEMORY_TYPE;
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "enums are 32-bit");

typedef enum {
  EFI_NATIVE_INTERFACE,
  EFI_INTERFACE_TYPE_MAX = 0x7FFFFFFF
} EFI_INTERFACE_TYPE;

// ByProtocol takes its match from the Protocol argument, so SearchKey may be NULL;
// ByRegisterNotify is the one that needs SearchKey.
typedef enum {
  AllHandles,
  ByRegisterNotify,
  ByProtocol,
  EFI_LOCATE_SEARCH_TYPE_MAX = 0x7FFFFFFF
} EFI_LOCATE_SEARCH_TYPE;

#define EVT_NOTIFY_SIGNAL 0x00000200U

// Context is the pointer given when the event was created, so it must stay valid until the event
// is closed. The callback runs at raised priority and should be brief.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID *Context);

// Raise and restore work as a pair: keep the returned level and give it back to RestoreTPL on each
// way out, including error returns. NewTpl must not be below the current level.
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(IN EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(IN EFI_TPL OldTpl);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size,
                                              OUT VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                             IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                             IN VOID *NotifyContext OPTIONAL,
                                             OUT EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(IN EFI_EVENT Event);
// Handle is both input and output. If *Handle is NULL, a new handle is created and stored there;
// otherwise the protocol is added to that handle. An uninitialised variable would be taken as an
// existing handle. The Interface pointer is kept, so it must not point into the stack.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle,
                                                           IN CONST EFI_GUID *Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType,
                                                           IN VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                                OUT VOID **Interface);
// On success Buffer is a pool array of NoHandles entries that the caller releases with FreePool.
// The handles in it are not the caller's to free.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     IN CONST EFI_GUID *Protocol OPTIONAL,
                                                     IN VOID *SearchKey OPTIONAL,
                                                     OUT UINTN *NoHandles,
                                                     OUT EFI_HANDLE **Buffer);
// Returns the first instance found. Where several devices may carry the same protocol, use
// LocateHandleBuffer and then HandleProtocol on each handle.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN CONST EFI_GUID *Protocol,
                                                IN VOID *Registration OPTIONAL,
                                                OUT VOID **Interface);
// EventGroup ties the event to a GUID, so it fires when the group is signalled. With the
// ready-to-boot value it needs a notify function and the type EVT_NOTIFY_SIGNAL.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                                IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                                IN CONST VOID *NotifyContext OPTIONAL,
                                                IN CONST EFI_GUID *EventGroup OPTIONAL,
                                                OUT EFI_EVENT *Event);
// With SourceBuffer NULL the image is read from DevicePath; otherwise it is taken from memory.
// Loading does not run it: StartImage does that with the returned handle. DevicePath is untyped
// because its struct is defined in DxeProtocols.h, which includes this header.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_IMAGE)(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                           IN VOID *DevicePath, IN VOID *SourceBuffer OPTIONAL,
                                           IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize,
                                            OUT CHAR16 **ExitData OPTIONAL);

// Slot n after the 24-byte header lies at 0x18 + 8n on X64: LocateProtocol is slot 37, so 0x18 +
// 0x128 = 0x140. Reserved takes up a real slot and must stay.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  VOID *CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  EFI_LOAD_IMAGE LoadImage;
  EFI_IMAGE_START StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

// To learn a variable's size, call with *DataSize 0 and Data NULL; the call fails with a
// buffer-too-small status and stores the size needed. Then allocate and call again.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VendorGuid,
                                             OUT UINT32 *Attributes OPTIONAL,
                                             IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL);
// DataSize 0 deletes the variable when no append attribute is set, so an empty value cannot be
// stored this way. The attributes should match those of an existing variable.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(IN CONST CHAR16 *VariableName, IN CONST EFI_GUID *VendorGuid,
                                             IN UINT32 Attributes, IN UINTN DataSize,
                                             IN VOID *Data);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  VOID *GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  VOID *GetNextHighMonotonicCount;
  VOID *ResetSystem;
  VOID *UpdateCapsule;
  VOID *QueryCapsuleCapabilities;
  VOID *QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

// Keys such as arrows and function keys give a ScanCode and a zero UnicodeChar; printable keys do
// the opposite. Test both fields.
typedef struct {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
} EFI_INPUT_KEY;

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                            IN BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns an error status and Key holds nothing useful, so
// check the status first.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(IN EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                               OUT EFI_INPUT_KEY *Key);
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};

// FirmwareRevision is 4 bytes followed by 4 of padding on X64, which puts ConsoleInHandle at 0x28
// and ConIn at 0x30. ConIn may be NULL while no console is connected yet, so early drivers should
// test it.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  VOID *ConfigurationTable;
} EFI_SYSTEM_TABLE;

#if defined(FW_ARCH_X64)
// Checked for X64 alone, as the numbers assume 8-byte pointers. The final size check, 0x170 + 8 =
// 0x178, also catches a slot added after CreateEventEx.
static_assert(FW_OFFSET_OF(EFI_SYSTEM_TABLE, ConIn) == 0x30, "ConIn slot");
static_assert(FW_OFFSET_OF(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "RuntimeServices slot");
static_assert(FW_OFFSET_OF(EFI_SYSTEM_TABLE, BootServices) == 0x60, "BootServices slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL) == 0x18, "RaiseTPL slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool) == 0x40, "AllocatePool slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, FreePool) == 0x48, "FreePool slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80,
              "InstallProtocolInterface slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "HandleProtocol slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, LoadImage) == 0xC8, "LoadImage slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138,
              "LocateHandleBuffer slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol slot");
static_assert(FW_OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "CreateEventEx slot");
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178, "EFI_BOOT_SERVICES size");
static_assert(FW_OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "GetVariable slot");
static_assert(FW_OFFSET_OF(EFI_RUNTIME_SERVICES, SetVariable) == 0x58, "SetVariable slot");
#endif

// 7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B
#define EFI_EVENT_GROUP_READY_TO_BOOT_VALUE                                                        \
  { 0x7CE88FB3, 0x4BD7, 0x4679, { 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B } }

// Called by StartImage. Returning an error makes the core unload a driver image, so events and
// protocols that point into it must be removed before that.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle,
                                                  IN EFI_SYSTEM_TABLE *SystemTable);
