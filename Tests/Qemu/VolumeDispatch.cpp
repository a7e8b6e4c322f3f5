// Our module volume under OVMF's own DXE dispatcher: the application copies the
// volume fvpack packed into pages that stay, has the DXE core process it as a
// firmware volume and dispatch, and checks which of our drivers the core's own
// dependency evaluation let in: HwMonitorDxe (the machine has PCI root-bridge I/O) and
// StorageModeDxe (its entry needs nothing but boot services), not the regulator
// drivers (no SMBus host controller yet), never the SMM drivers (no framework SMM base
// protocol) or AnimatedLogoDxe (no animation platform protocol). Then it installs a
// stand-in SMBus host controller, dispatches again, and the regulator drivers come in.
// Last, malformed copies of the volume, each processed and dispatched as a volume of
// its own, show what this core does with them.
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

// Counts of each driver's loads against what a case wants.
VOID CheckLoads(const char *When, const UINTN *Want, UINTN Strangers) {
  for (UINTN Index = 0; Index < mWatch.Count; Index++) {
    char Line[120];
    UINTN Length = 0;
    const char *Parts[] = {When, ": ", mWatch.Drivers[Index].Name, " loads"};
    for (const char *Part : Parts) {
      for (; *Part != 0 && Length + 1 < sizeof(Line); Part++) {
        Line[Length++] = *Part;
      }
    }
    Line[Length] = 0;
    TestCheckEq(Line, mWatch.Drivers[Index].Loads, Want[Index]);
  }
  TestCheckEq("images of other files of the volume", mWatch.Strangers, Strangers);
}

// ---------------------------------------------------------------------------
// The malformed volumes: the packed volume, one thing broken, each checksum that the
// break does not mean to fail made to hold again. The offsets are found by walking the
// volume as fvpack lays it out (files on 8-byte, sections on 4-byte boundaries).

UINT32 Le(const UINT8 *P, UINTN Bytes) {
  UINT32 Value = 0;
  for (UINTN Index = Bytes; Index > 0; Index--) {
    Value = Value << 8 | P[Index - 1];
  }
  return Value;
}

UINT8 Sum8(const UINT8 *P, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Sum = (UINT8)(Sum + P[Index]);
  }
  return Sum;
}

// The file whose user-interface section is Name: its header's offset, or 0.
UINTN FileNamed(const UINT8 *V, UINTN Size, const char *Name) {
  for (UINTN At = Le(V + 0x30, 2); At + 24 <= Size; At = (At + Le(V + At + 20, 3) + 7) & ~(UINTN)7) {
    UINTN FileSize = Le(V + At + 20, 3);
    if (FileSize < 24 || FileSize > Size - At) {
      return 0; // free space or the end
    }
    for (UINTN S = At + 24; S + 4 <= At + FileSize; S = (S + Le(V + S, 3) + 3) & ~(UINTN)3) {
      if (Le(V + S, 3) < 4) {
        break;
      }
      if (V[S + 3] == 0x15 && SameName((const CHAR16 *)(V + S + 4), Name)) {
        return At;
      }
    }
  }
  return 0;
}

// The first section of Type in the file at At: its header's offset, or 0.
UINTN SectionOf(const UINT8 *V, UINTN At, UINT8 Type) {
  UINTN FileSize = Le(V + At + 20, 3);
  for (UINTN S = At + 24; S + 4 <= At + FileSize && Le(V + S, 3) >= 4; S = (S + Le(V + S, 3) + 3) & ~(UINTN)3) {
    if (V[S + 3] == Type) {
      return S;
    }
  }
  return 0;
}

// The file header at At sums to zero (its data checksum and state counted as zero);
// the data checksum holds when the file asks for one.
VOID FixFile(UINT8 *V, UINTN At) {
  UINTN FileSize = Le(V + At + 20, 3);
  if ((V[At + 19] & 0x40) != 0) {
    V[At + 17] = (UINT8)(0 - Sum8(V + At + 24, FileSize - 24));
  }
  UINT8 File = V[At + 17], State = V[At + 23];
  V[At + 16] = V[At + 17] = V[At + 23] = 0;
  V[At + 16] = (UINT8)(0 - Sum8(V + At, 24));
  V[At + 17] = File;
  V[At + 23] = State;
}

// The volume header's 16-bit words sum to zero.
VOID FixVolumeHeader(UINT8 *V) {
  UINTN Length = Le(V + 0x30, 2);
  V[0x32] = V[0x33] = 0;
  UINT16 Sum = 0;
  for (UINTN At = 0; At < Length; At += 2) {
    Sum = (UINT16)(Sum + Le(V + At, 2));
  }
  V[0x32] = (UINT8)(0 - Sum);
  V[0x33] = (UINT8)((UINT16)(0 - Sum) >> 8);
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

  // Each malformed volume as a volume of its own, with what boardsim's DXE phase does
  // with the same volume (FlashBootTest and DispatchTest hold it to that): loads of
  // HwMonitorDxe, RegulatorUp62Dxe, RegulatorIsl6Dxe, ThermalGuardSmm, SleepWakeSmm,
  // StorageModeDxe, AnimatedLogoDxe.
  struct MALFORMED {
    const char *What;
    BOOLEAN (*Break)(UINT8 *V, UINTN Size); // false: the volume lacks what it breaks
    BOOLEAN Refused;                        // ProcessFirmwareVolume: EFI_VOLUME_CORRUPTED
    UINTN Loads[kDrivers];
    UINTN Strangers; // images of other files of the volume
  };
  const MALFORMED Cases[] = {
      {"bad header checksum (HwMonitorDxe)",
       [](UINT8 *V, UINTN Size) -> BOOLEAN {
         UINTN At = FileNamed(V, Size, "HwMonitorDxe");
         V[At + 16] ^= 0x5A;
         return At != 0;
       },
       TRUE, {0, 0, 0, 0, 0, 0, 0}, 0},
      {"bad data checksum (StorageModeDxe)",
       [](UINT8 *V, UINTN Size) -> BOOLEAN {
         UINTN At = FileNamed(V, Size, "StorageModeDxe");
         V[At + 17] ^= 0x5A;
         return At != 0;
       },
       TRUE, {0, 0, 0, 0, 0, 0, 0}, 0},
      // Its dependency section becomes a section of no known type: the driver has no
      // dependency section left and waits for the architectural protocols, all there.
      {"unknown section type (HwMonitorDxe's dependency)",
       [](UINT8 *V, UINTN Size) -> BOOLEAN {
         UINTN At = FileNamed(V, Size, "HwMonitorDxe");
         UINTN Depex = At != 0 ? SectionOf(V, At, 0x13) : 0;
         if (Depex != 0) {
           V[Depex + 3] = 0xE5;
           FixFile(V, At);
         }
         return Depex != 0;
       },
       FALSE, {1, 1, 1, 0, 0, 1, 0}, 0},
      {"RegulatorIsl6Dxe's file under HwMonitorDxe's name",
       [](UINT8 *V, UINTN Size) -> BOOLEAN {
         UINTN First = FileNamed(V, Size, "HwMonitorDxe"), Second = FileNamed(V, Size, "RegulatorIsl6Dxe");
         for (UINTN Index = 0; Index < 16 && First != 0 && Second != 0; Index++) {
           V[Second + Index] = V[First + Index];
         }
         FixFile(V, Second);
         return First != 0 && Second != 0;
       },
       FALSE, {2, 1, 0, 0, 0, 1, 0}, 0},
      // GpioOutputPei's file becomes a DXE driver: an IA32 image, and no DXE dependency.
      // The core loads it (a loaded image appears: the one stranger) but cannot start
      // it, and unloads it again; boardsim refuses it before loading. Either way it
      // never runs.
      {"an IA32 image in a DRIVER file",
       [](UINT8 *V, UINTN Size) -> BOOLEAN {
         UINTN At = FileNamed(V, Size, "GpioOutputPei");
         V[At + 18] = 0x07;
         FixFile(V, At);
         return At != 0;
       },
       FALSE, {1, 1, 1, 0, 0, 1, 0}, 1},
      {"a block map one block longer than the volume",
       [](UINT8 *V, UINTN) -> BOOLEAN {
         V[0x38]++;
         FixVolumeHeader(V);
         return TRUE;
       },
       FALSE, {1, 1, 1, 0, 0, 1, 0}, 0},
  };
  for (const MALFORMED &C : Cases) {
    TestPrint("== ");
    TestPrint(C.What);
    TestPrint("\n");
    Status = ((TEST_ALLOCATE_PAGES)TestBootServices()->AllocatePages)(
        AllocateAnyPages, EfiBootServicesData, (Size + 0xFFF) / 0x1000, &Address);
    if (!TestCheckEq("AllocatePages for the volume", Status, EFI_SUCCESS)) {
      TestFinish();
    }
    UINT8 *V = (UINT8 *)(UINTN)Address;
    for (UINTN Index = 0; Index < Size; Index++) {
      V[Index] = mPackedVolume[Index];
    }
    if (!TestCheck("the volume has what the case breaks", C.Break(V, Size))) {
      continue;
    }
    for (DRIVER &D : Drivers) {
      D.Loads = 0;
    }
    mWatch.Strangers = 0;
    mWatch.Volume = nullptr;
    Status = Ds->ProcessFirmwareVolume(V, Size, &mWatch.Volume);
    TestCheckEq("ProcessFirmwareVolume", Status, C.Refused ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS);
    Ds->Dispatch();
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    BOOLEAN HasFv = mWatch.Volume != nullptr &&
                    !EFI_ERROR(TestBootServices()->HandleProtocol(mWatch.Volume, &mFv2Guid, (VOID **)&Fv));
    TestCheckEq(C.Refused ? "the volume is refused (no volume protocol)" : "the volume is read (a volume protocol)",
                HasFv, !C.Refused);
    CheckLoads(C.What, C.Loads, C.Strangers);
  }
  TestFinish();
}
