// PEI services table and the PPIs our PEI modules call, from the PI and framework
// layouts. In the 32-bit core a 64-bit field inside a record is 4-byte aligned, so
// the records are packed to 4 there; the 64-bit (host) build keeps natural layout.
#pragma once

#include "Uefi.h"

#if defined(FW_ARCH_IA32)
#pragma pack(push, 4)
#endif

// Gives PEI modules the binary shape of the services table handed to them, the records it
// exchanges, and three PPIs: PCI configuration, read-only variables and SMBus. A module receives a
// pointer to a pointer to the table, calls a slot such as LocatePpi, and passes that same double
// pointer on as the first argument of most services. PciCfg is reached straight from the table,
// the other two PPIs by their GUID. HOBs carry data out of this phase. Packing covers the
// definitions up to the closing pop, and Uefi.h is included before it, so its own types are
// unaffected.
typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION 0x00U
#define BOOT_ON_S3_RESUME 0x11U

typedef VOID *EFI_PEI_FILE_HANDLE;
typedef VOID *EFI_PEI_FV_HANDLE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Flags for the two kinds of descriptor. The type bit says what the entry is, and TERMINATE_LIST
// is added on the last entry of an array: a single PPI uses 0x10 | 0x80000000 = 0x80000010. No
// count is passed along, so without that bit the core would read past the array. NOTIFY_TYPES is
// the mask 0x20 | 0x40 that accepts either kind of notification.
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010U
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020U
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040U
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060U
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000U

#define EFI_FV_FILETYPE_ALL 0x00U

// PEI cores keep a pointer to the descriptor after it is installed, so neither it nor what Guid
// and Ppi point to should live on the stack of the installing function.
typedef struct {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  CONST VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

// Declared ahead because the function types below mention these structs before they are defined,
// and the services table in turn is made of those function types.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PCI_CFG_PPI;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                        IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        IN VOID *Ppi);

// Same three-word shape as a PPI descriptor, so the flag bits at the start can tell the two apart.
// Guid is not const here, so pointing it at a constant GUID needs a cast.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// What FfsGetFileInfo reports of a file: its data is what follows the file header.
typedef struct {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
} EFI_FV_FILE_INFO;

// Every HOB starts with this header; the list ends with a HOB of type END_OF_HOB_LIST.
#define EFI_HOB_TYPE_HANDOFF 0x0001U
// Walk the list by adding HobLength, which includes the 8-byte header, to the current address: a
// 56-byte handoff HOB puts the next one at offset 56. Skip types you don't know, UNUSED among
// them, and stop at END_OF_HOB_LIST. A length of 0 would keep the walk in place for good.
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002U
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007U
#define EFI_HOB_TYPE_UNUSED 0xFFFEU
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFFU
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

// First HOB of the list. The two free-memory fields bound what can still be handed out, pool
// growing from one end and pages from the other. Addresses are 64-bit even in the 32-bit build, so
// check the upper half before turning one into a pointer.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header");
// The fields ahead of EfiMemoryTop add up to 8 + 4 + 4 = 16, and five 8-byte addresses follow: 16
// + 40 = 56. Since 16 is a multiple of 8, packing to 4 changes nothing, and 32-bit PEI and 64-bit
// DXE can read the same record.
static_assert(FW_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16 &&
                  sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56,
              "handoff HOB: the 64-bit fields are 8-byte aligned in both builds");

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among PPIs sharing the GUID. Pass NULL for PpiDescriptor when just the
// interface is wanted.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN CONST EFI_GUID *Guid, IN UINTN Instance,
                                               OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL,
                                               OUT VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  OUT EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  IN EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(IN CONST EFI_PEI_SERVICES **PeiServices, OUT VOID **HobList);
// Length must include the generic header. It is 16 bits wide, so one HOB stays below 64 KiB, and a
// larger UINTN size would be cut silently: 0x10010 becomes 0x0010.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 Type,
                                               IN UINT16 Length, IN OUT VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                          IN UINTN Instance, OUT EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle carries the position of the search. Set it to NULL for the first file of the volume,
// then leave the returned handle in place for the next call.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                        IN EFI_FV_FILETYPE SearchType,
                                                        IN CONST EFI_PEI_FV_HANDLE VolumeHandle,
                                                        IN OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                           IN EFI_SECTION_TYPE SectionType,
                                                           IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                       IN EFI_PHYSICAL_ADDRESS MemoryBegin, IN UINT64 MemoryLength);
// Pages counts 4 KiB units, so 3 asks for 12288 bytes. The type is a bare UINT32 because the
// memory type enum lives in SystemTable.h, which is not included here.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                   IN UINT32 MemoryType, IN UINTN Pages,
                                                   OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Size,
                                                  OUT VOID **Buffer);
// CopyMem and SetMem take no PeiServices argument. SetMem also has its size before the value, the
// reverse of memset; swapped arguments convert silently and compile.
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                       IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                                       IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
                                                       IN CONST VOID *Data OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(IN CONST EFI_PEI_SERVICES **PeiServices);
// The two late additions also leave out PeiServices. Putting it in front out of habit shifts the
// arguments, and a cast slot would hide the mistake.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(IN CONST EFI_GUID *FileName,
                                                     IN EFI_PEI_FV_HANDLE VolumeHandle,
                                                     OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                      OUT EFI_FV_FILE_INFO *FileInfo);

// The table as PI publishes it; the slots after PciCfg are the ones PI 1.2 added
// (this core fills FfsFindFileByName and FfsGetFileInfo, the header's size ends there).
struct EFI_PEI_SERVICES {
  // HeaderSize in here tells how far the table reaches. Compare it with the end of a late slot
  // before calling that slot on a core that may be older: FfsGetFileInfo ends at 0x70 in the
  // 32-bit build and at 0xC8 in the 64-bit one.
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  VOID *CpuIo;
  // A data pointer, not a function: the configuration PPI hangs off the table, so no LocatePpi is
  // needed. Read it at the time of use, since a module may replace it during boot.
  EFI_PEI_PCI_CFG_PPI *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
};

#if defined(FW_ARCH_IA32)
// After the 24-byte header, slot n lies at 0x18 + 4n here and at 0x18 + 8n in the 64-bit branch.
// PciCfg is slot 19: 0x18 + 0x4C = 0x64, against 0x18 + 0x98 = 0xB0. Adding or dropping a slot
// above it breaks these lines at once.
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, LocatePpi) == 0x20, "LocatePpi slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, GetBootMode) == 0x28, "GetBootMode slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, PciCfg) == 0x64, "PciCfg slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, FfsGetFileInfo) == 0x6C, "FfsGetFileInfo slot");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor");
static_assert(sizeof(EFI_FV_FILE_INFO) == 32, "file information");
#else
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, LocatePpi) == 0x28, "LocatePpi slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, GetBootMode) == 0x38, "GetBootMode slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, PciCfg) == 0xB0, "PciCfg slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, FfsGetFileInfo) == 0xC0, "FfsGetFileInfo slot");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "PPI descriptor");
static_assert(sizeof(EFI_FV_FILE_INFO) == 40, "file information");
#endif

// PCI configuration PPI (the member PciCfg of the PEI services table).
typedef enum {
  EfiPeiPciCfgWidthUint8 = 0,
  EfiPeiPciCfgWidthUint16 = 1,
  EfiPeiPciCfgWidthUint32 = 2,
  EfiPeiPciCfgWidthUint64 = 3,
  EfiPeiPciCfgWidthMaximum = 0x7FFFFFFF
} EFI_PEI_PCI_CFG_PPI_WIDTH;

// Moves a single item; there is no Count as in the DXE root bridge call. Address comes from
// FW_PCI_ADDRESS: bus 0, device 31, function 3, register 0x40 gives 0x001F0340. Keep the register
// below 0x100, because 0x100 would set the lowest function bit.
typedef EFI_STATUS(EFIAPI *EFI_PEI_PCI_CFG_PPI_IO)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                   IN EFI_PEI_PCI_CFG_PPI *This,
                                                   IN EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                                                   IN UINT64 Address, IN OUT VOID *Buffer);

struct EFI_PEI_PCI_CFG_PPI {
  EFI_PEI_PCI_CFG_PPI_IO Read;
  EFI_PEI_PCI_CFG_PPI_IO Write;
  VOID *Modify;
};

// Builds the configuration address the PEI and DXE PCI services take.
#define FW_PCI_ADDRESS(Bus, Device, Function, Register)                                            \
  ((UINT64)(((UINT32)(Bus) << 24) | ((UINT32)(Device) << 16) | ((UINT32)(Function) << 8) |         \
            (UINT32)(Register)))

// Framework read-only variable PPI, 3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA.
#define EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE                                                  \
  { 0x3CDC90C6, 0x13FB, 0x4A75, { 0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA } }

// DataSize holds the capacity of Data on entry and the variable's real size on return, so set it
// again before each call, even when reusing the buffer.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                 IN CONST CHAR16 *VariableName,
                                                 IN CONST EFI_GUID *VendorGuid,
                                                 OUT UINT32 *Attributes OPTIONAL,
                                                 IN OUT UINTN *DataSize, OUT VOID *Data);

typedef struct {
  EFI_PEI_GET_VARIABLE PeiGetVariable;
  VOID *PeiGetNextVariableName;
} EFI_PEI_READ_ONLY_VARIABLE_PPI;

// SMBus transfers, shared by the PEI SMBus PPI and the DXE host controller protocol.
typedef struct {
  // Takes the 7-bit address without the read/write bit. A device at 0x50 is given as 0x50; the
  // shifted form 0xA0 loses its top bit and becomes 0x20, another device. Clear Reserved too,
  // since the structure is passed as a whole UINTN.
  UINTN SmbusDeviceAddress : 7;
  UINTN Reserved : (sizeof(UINTN) * 8 - 7);
} EFI_SMBUS_DEVICE_ADDRESS;
static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == sizeof(UINTN), "SMBus address is UINTN");

typedef UINTN EFI_SMBUS_DEVICE_COMMAND;

// The order is the interface: these numbers reach the driver as they are, so a new entry in the
// middle would turn a read into another operation. The assertion below pins ReadByte and
// WriteByte.
typedef enum {
  EfiSmbusQuickRead,
  EfiSmbusQuickWrite,
  EfiSmbusReceiveByte,
  EfiSmbusSendByte,
  EfiSmbusReadByte,
  EfiSmbusWriteByte,
  EfiSmbusReadWord,
  EfiSmbusWriteWord,
  EfiSmbusReadBlock,
  EfiSmbusWriteBlock,
  EfiSmbusProcessCall,
  EfiSmbusBWBRProcessCall,
  EfiSmbusOperationMax = 0x7FFFFFFF
} EFI_SMBUS_OPERATION;
static_assert(EfiSmbusReadByte == 4 && EfiSmbusWriteByte == 5, "SMBus operation codes");

// Framework PEI SMBus PPI, ABD42895-78CF-4872-8444-1B5C180BFBDA.
#define EFI_PEI_SMBUS_PPI_GUID_VALUE                                                               \
  { 0xABD42895, 0x78CF, 0x4872, { 0x84, 0x44, 0x1B, 0x5C, 0x18, 0x0B, 0xFB, 0xDA } }

struct EFI_PEI_SMBUS_PPI;
// Has the arguments of the DXE Execute with PeiServices added in front, so a helper shared between
// the phases needs one call form for each.
typedef EFI_STATUS(EFIAPI *EFI_PEI_SMBUS_PPI_EXECUTE_OPERATION)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_SMBUS_PPI *This,
    IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, IN EFI_SMBUS_DEVICE_COMMAND Command,
    IN EFI_SMBUS_OPERATION Operation, IN BOOLEAN PecCheck, IN OUT UINTN *Length,
    IN OUT VOID *Buffer);

struct EFI_PEI_SMBUS_PPI {
  EFI_PEI_SMBUS_PPI_EXECUTE_OPERATION Execute;
  VOID *ArpDevice;
  VOID *GetArpMap;
  VOID *Notify;
};

#if defined(FW_ARCH_IA32)
#pragma pack(pop)
#endif
