// PEI services table and the PPIs our PEI modules call, from the PI and framework
// layouts. In the 32-bit core a 64-bit field inside a record is 4-byte aligned, so
// the records are packed to 4 there; the 64-bit (host) build keeps natural layout.
#pragma once

#include "Uefi.h"

#if defined(FW_ARCH_IA32)
#pragma pack(push, 4)
#endif

typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION 0x00U
#define BOOT_ON_S3_RESUME 0x11U

typedef VOID *EFI_PEI_FILE_HANDLE;

#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010U
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000U

typedef struct {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  CONST VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

struct EFI_PEI_SERVICES;
struct EFI_PEI_PCI_CFG_PPI;

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN CONST EFI_GUID *Guid, IN UINTN Instance,
                                               OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL,
                                               OUT VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  OUT EFI_BOOT_MODE *BootMode);

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  VOID *ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  VOID *NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  VOID *SetBootMode;
  VOID *GetHobList;
  VOID *CreateHob;
  VOID *FfsFindNextVolume;
  VOID *FfsFindNextFile;
  VOID *FfsFindSectionData;
  VOID *InstallPeiMemory;
  VOID *AllocatePages;
  VOID *AllocatePool;
  VOID *CopyMem;
  VOID *SetMem;
  VOID *ReportStatusCode;
  VOID *ResetSystem;
  VOID *CpuIo;
  EFI_PEI_PCI_CFG_PPI *PciCfg;
};

#if defined(FW_ARCH_IA32)
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, LocatePpi) == 0x20, "LocatePpi slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, GetBootMode) == 0x28, "GetBootMode slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, PciCfg) == 0x64, "PciCfg slot");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor");
#else
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, LocatePpi) == 0x28, "LocatePpi slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, GetBootMode) == 0x38, "GetBootMode slot");
static_assert(FW_OFFSET_OF(EFI_PEI_SERVICES, PciCfg) == 0xB0, "PciCfg slot");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "PPI descriptor");
#endif

// PCI configuration PPI (the member PciCfg of the PEI services table).
typedef enum {
  EfiPeiPciCfgWidthUint8 = 0,
  EfiPeiPciCfgWidthUint16 = 1,
  EfiPeiPciCfgWidthUint32 = 2,
  EfiPeiPciCfgWidthUint64 = 3,
  EfiPeiPciCfgWidthMaximum = 0x7FFFFFFF
} EFI_PEI_PCI_CFG_PPI_WIDTH;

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
  UINTN SmbusDeviceAddress : 7;
  UINTN Reserved : (sizeof(UINTN) * 8 - 7);
} EFI_SMBUS_DEVICE_ADDRESS;
static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == sizeof(UINTN), "SMBus address is UINTN");

typedef UINTN EFI_SMBUS_DEVICE_COMMAND;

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
