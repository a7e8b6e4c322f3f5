// The DXE services table, as the platform initialization specification lays it out: a
// table header, the global coherency domain services (which this core does not offer:
// their slots stay NULL), then the dispatcher's services and ProcessFirmwareVolume. It
// reaches an image through the system table's configuration table, under its GUID.
#pragma once

#include "Library/FirmwareServices/SystemTable.h"

#include <cstddef>

namespace sim {

typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // AddMemorySpace, AllocateMemorySpace, FreeMemorySpace, RemoveMemorySpace,
  // GetMemorySpaceDescriptor, SetMemorySpaceAttributes, GetMemorySpaceMap, AddIoSpace,
  // AllocateIoSpace, FreeIoSpace, RemoveIoSpace, GetIoSpaceDescriptor, GetIoSpaceMap
  VOID *GlobalCoherencyDomain[13];
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  VOID *ProcessFirmwareVolume;
  VOID *SetMemorySpaceCapabilities;
};
static_assert(offsetof(EFI_DXE_SERVICES, GlobalCoherencyDomain) == 0x18, "AddMemorySpace slot");
static_assert(offsetof(EFI_DXE_SERVICES, Dispatch) == 0x80, "Dispatch slot");
static_assert(offsetof(EFI_DXE_SERVICES, Schedule) == 0x88, "Schedule slot");
static_assert(offsetof(EFI_DXE_SERVICES, Trust) == 0x90, "Trust slot");
static_assert(offsetof(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 0x98, "ProcessFirmwareVolume slot");
static_assert(sizeof(EFI_DXE_SERVICES) == 0xA8, "DXE services table size");

inline constexpr UINT64 kDxeServicesSignature = 0x565245535F455844ULL; // "DXE_SERV"
// 05AD34BA-6F02-4214-952E-4DA0398E2BB9
inline constexpr EFI_GUID kDxeServicesTableGuid = {0x05AD34BA, 0x6F02, 0x4214,
                                                   {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "configuration table entry");

} // namespace sim
