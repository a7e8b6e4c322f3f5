// Our module volume under OVMF's own DXE dispatcher: the application copies the
// volume fvpack packed into pages that stay, has the DXE core process it as a
// firmware volume and dispatch, and checks which of our drivers the core's own
// dependency evaluation let in: HwMonitorDxe (the machine has PCI root-bridge I/O) and
// StorageModeDxe (its entry needs nothing but boot services), not the regulator
// drivers (no SMBus host controller yet), never the SMM drivers (no framework SMM base
// protocol) or AnimatedLogoDxe (no animation platform protocol). Then it installs a
// stand-in SMBus host controller, dispatches again, and the regulator drivers come in.
#include "App/DriverLoader.h"
#include "App/PackedVolume.h"

#include "../../Include/HwMonitor.h"
#include "../../Include/RegulatorInterfaces.h"

namespace {

// ---------------------------------------------------------------------------
// What the application needs of the DXE services table and the configuration
// table, which no module uses (published layouts).

// DXE services table, 05AD34BA-6F02-4214-952E-4DA0398E2BB9
const EFI_GUID mDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

typedef EFI_STATUS(EFIAPI *TEST_DISPATCH)(VOID);
typedef EFI_STATUS(EFIAPI *TEST_PROCESS_FIRMWARE_VOLUME)(IN CONST VOID *FirmwareVolumeHeader,
                                                         IN UINTN Size,
                                                         OUT EFI_HANDLE *FirmwareVolumeHandle);
struct TEST_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GlobalCoherencyDomain[13]; // AddMemorySpace .. GetIoSpaceMap
  TEST_DISPATCH Dispatch;
  VOID *Schedule;
  VOID *Trust;
  TEST_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  VOID *SetMemorySpaceCapabilities;
};
static_assert(FW_OFFSET_OF(TEST_DXE_SERVICES, Dispatch) == 0x80, "Dispatch slot");
static_assert(FW_OFFSET_OF(TEST_DXE_SERVICES, ProcessFirmwareVolume) == 0x98,
              "ProcessFirmwareVolume slot");
constexpr UINT64 kDxeServicesSignature = 0x565245535F455844ULL; // "DXE_SERV"

struct TEST_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(TEST_CONFIGURATION_TABLE) == 24, "configuration table entry");

typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress } TEST_ALLOCATE_TYPE;
typedef EFI_STATUS(EFIAPI *TEST_ALLOCATE_PAGES)(TEST_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                UINTN Pages, UINT64 *Memory);

#define EFI_SECTION_USER_INTERFACE ((EFI_SECTION_TYPE)0x15)

const EFI_GUID mLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID_VALUE;
const EFI_GUID mFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_VALUE;
const EFI_GUID mSmbusHcGuid = EFI_SMBUS_HC_PROTOCOL_GUID_VALUE;
const EFI_GUID mHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;
const EFI_GUID mUp62Guid = UP62_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID mIsl6Guid = ISL6_REGULATOR_PROTOCOL_GUID_VALUE;

TEST_DXE_SERVICES *FindDxeServices() {
  const TEST_CONFIGURATION_TABLE *Table =
      (const TEST_CONFIGURATION_TABLE *)TestSystemTable()->ConfigurationTable;
  for (UINTN Index = 0; Index < TestSystemTable()->NumberOfTableEntries; Index++) {
    if (FwGuidEqual(&Table[Index].VendorGuid, &mDxeServicesTableGuid)) {
      return (TEST_DXE_SERVICES *)Table[Index].VendorTable;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Which of our drivers the core started: a notification on every new loaded image
// whose device is our volume, named by its file's user-interface section read
// through the volume's firmware volume protocol (the core's, not ours). A driver
// whose entry point fails is unloaded again, so only the notification sees it.

typedef EFI_STATUS(EFIAPI *TEST_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol,
                                                          IN EFI_EVENT Event,
                                                          OUT VOID **Registration);
typedef EFI_STATUS(EFIAPI *TEST_LOCATE_HANDLE)(IN EFI_LOCATE_SEARCH_TYPE SearchType,
                                               IN CONST EFI_GUID *Protocol OPTIONAL,
                                               IN VOID *SearchKey OPTIONAL,
                                               IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);

struct DRIVER {
  const char *Name;
  UINTN Loads; // images of it the core loaded from our volume
};

struct WATCH {
  EFI_HANDLE Volume;
  VOID *Registration;
  DRIVER *Drivers;
  UINTN Count;
  UINTN Strangers; // images from our volume that are none of the drivers
} mWatch;

BOOLEAN SameName(const CHAR16 *Wide, const char *Narrow) {
  UINTN Index = 0;
  for (; Narrow[Index] != 0; Index++) {
    if (Wide[Index] != (CHAR16)Narrow[Index]) {
      return FALSE;
    }
  }
  return Wide[Index] == 0;
}

VOID CountImage(EFI_HANDLE Handle) {
  EFI_BOOT_SERVICES *Bs = TestBootServices();
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  Bs->HandleProtocol(Handle, &mLoadedImageGuid, (VOID **)&Image);
  const EFI_DEVICE_PATH_PROTOCOL *Path = Image != nullptr ? Image->FilePath : nullptr;
  if (mWatch.Volume == nullptr || Image == nullptr || Image->DeviceHandle != mWatch.Volume ||
      Path == nullptr || Path->Type != MEDIA_DEVICE_PATH || Path->SubType != MEDIA_PIWG_FW_FILE_DP ||
      EFI_ERROR(Bs->HandleProtocol(mWatch.Volume, &mFv2Guid, (VOID **)&Fv))) {
    return;
  }
  CHAR16 *Name = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  if (EFI_ERROR(Fv->ReadSection(Fv, (const EFI_GUID *)(Path + 1), EFI_SECTION_USER_INTERFACE, 0,
                                (VOID **)&Name, &Size, &Authentication))) {
    mWatch.Strangers++;
    return;
  }
  BOOLEAN Known = FALSE;
  for (UINTN Index = 0; Index < mWatch.Count; Index++) {
    if (SameName(Name, mWatch.Drivers[Index].Name)) {
      mWatch.Drivers[Index].Loads++;
      Known = TRUE;
    }
  }
  mWatch.Strangers += !Known;
  Bs->FreePool(Name);
}

VOID EFIAPI ImageLoaded(EFI_EVENT, VOID *) {
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof(Handle);
  while (((TEST_LOCATE_HANDLE)TestBootServices()->LocateHandle)(
             ByRegisterNotify, nullptr, mWatch.Registration, &Size, &Handle) == EFI_SUCCESS) {
    CountImage(Handle);
    Size = sizeof(Handle);
  }
}

BOOLEAN WatchImages(DRIVER *Drivers, UINTN Count) {
  mWatch.Drivers = Drivers;
  mWatch.Count = Count;
  EFI_EVENT Event = nullptr;
  return !EFI_ERROR(TestBootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ImageLoaded,
                                                    nullptr, &Event)) &&
         !EFI_ERROR(((TEST_REGISTER_PROTOCOL_NOTIFY)TestBootServices()->RegisterProtocolNotify)(
             &mLoadedImageGuid, Event, &mWatch.Registration));
}

BOOLEAN Installed(const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(TestBootServices()->LocateProtocol(Guid, nullptr, &Interface));
}

// One check per driver: started once by the core from our volume, or never.
VOID CheckStarted(const char *When, const BOOLEAN *Want) {
  for (UINTN Index = 0; Index < mWatch.Count; Index++) {
    char Line[96];
    UINTN Length = 0;
    const char *Parts[] = {When, ": ", mWatch.Drivers[Index].Name,
                           Want[Index] ? " started once from our volume" : " not started"};
    for (const char *Part : Parts) {
      for (; *Part != 0 && Length + 1 < sizeof(Line); Part++) {
        Line[Length++] = *Part;
      }
    }
    Line[Length] = 0;
    TestCheckEq(Line, mWatch.Drivers[Index].Loads, Want[Index] ? 1 : 0);
  }
  TestCheckEq("no other image from our volume", mWatch.Strangers, 0);
}

// A stand-in SMBus host controller: present is all the regulator drivers' dependency
// asks; nothing here calls a regulator.
EFI_STATUS EFIAPI StandInExecute(const EFI_SMBUS_HC_PROTOCOL *, EFI_SMBUS_DEVICE_ADDRESS,
                                 EFI_SMBUS_DEVICE_COMMAND, EFI_SMBUS_OPERATION, BOOLEAN, UINTN *,
                                 VOID *) {
  return EFI_DEVICE_ERROR;
}
EFI_SMBUS_HC_PROTOCOL mStandInSmbusHc = {StandInExecute, nullptr, nullptr, nullptr};

} // namespace

extern "C" EFI_STATUS EFIAPI TestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  TestInit(ImageHandle, SystemTable);
  TestPrint("== our volume under the firmware's DXE dispatcher\n");
  TEST_DXE_SERVICES *Ds = FindDxeServices();
  if (!TestCheck("the configuration table holds the DXE services table",
                 Ds != nullptr && Ds->Hdr.Signature == kDxeServicesSignature)) {
    TestFinish();
  }
  TestCheck("no SMBus host controller before ours", !Installed(&mSmbusHcGuid));

  // The dispatcher keeps reading the volume after ProcessFirmwareVolume returns:
  // pages that stay for the boot, not the application's image.
  UINTN Size = (UINTN)(mPackedVolumeEnd - mPackedVolume);
  UINT64 Address = 0;
  EFI_STATUS Status = ((TEST_ALLOCATE_PAGES)TestBootServices()->AllocatePages)(
      AllocateAnyPages, EfiBootServicesData, (Size + 0xFFF) / 0x1000, &Address);
  if (!TestCheckEq("AllocatePages for the volume", Status, EFI_SUCCESS)) {
    TestFinish();
  }
  for (UINTN Index = 0; Index < Size; Index++) {
    ((UINT8 *)(UINTN)Address)[Index] = mPackedVolume[Index];
  }
  // AnimatedLogoDxe waits for the platform's animation protocol, which OVMF lacks.
  // StorageModeDxe only registers its ready-to-boot notification, which this boot never
  // signals.
  DRIVER Drivers[] = {{"HwMonitorDxe", 0},    {"RegulatorUp62Dxe", 0}, {"RegulatorIsl6Dxe", 0},
                      {"ThermalGuardSmm", 0}, {"SleepWakeSmm", 0},     {"StorageModeDxe", 0},
                      {"AnimatedLogoDxe", 0}};
  constexpr UINTN kDrivers = sizeof(Drivers) / sizeof(Drivers[0]);
  if (!TestCheck("a notification on every loaded image", WatchImages(Drivers, kDrivers))) {
    TestFinish();
  }
  // The core dispatches nothing before Dispatch is called, so the volume handle is
  // known before the first image is.
  Status = Ds->ProcessFirmwareVolume((const VOID *)(UINTN)Address, Size, &mWatch.Volume);
  if (!TestCheckEq("ProcessFirmwareVolume", Status, EFI_SUCCESS)) {
    TestFinish();
  }
  Status = Ds->Dispatch();
  TestCheckEq("Dispatch ran drivers", Status, EFI_SUCCESS);
  const BOOLEAN Before[kDrivers] = {TRUE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE};
  CheckStarted("first dispatch", Before);
  TestCheck("HW_MONITOR_PROTOCOL installed", Installed(&mHwMonitorGuid));
  TestCheck("UP62_REGULATOR_PROTOCOL not installed", !Installed(&mUp62Guid));
  TestCheck("ISL6_REGULATOR_PROTOCOL not installed", !Installed(&mIsl6Guid));

  TestInstallOnNewHandle(&mSmbusHcGuid, &mStandInSmbusHc);
  Status = Ds->Dispatch();
  TestCheckEq("Dispatch after the SMBus host controller ran drivers", Status, EFI_SUCCESS);
  const BOOLEAN After[kDrivers] = {TRUE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE};
  CheckStarted("second dispatch", After);
  TestCheck("UP62_REGULATOR_PROTOCOL installed", Installed(&mUp62Guid));
  TestCheck("ISL6_REGULATOR_PROTOCOL installed", Installed(&mIsl6Guid));
  TestFinish();
}
