/*
 * Helpers through which a test application starts a driver image, signals ready-to-boot and
 * publishes its own protocols. The driver is loaded by a device path built from the one the
 * application itself was loaded from, so the file has to be in the root of the same volume.
 * Protocols the driver needs at its entry point must be installed before it is loaded, and
 * ready-to-boot signalled after it has registered for that event.
 */
#include "DriverLoader.h"

namespace {

const EFI_GUID mLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID_VALUE;
const EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID_VALUE;
const EFI_GUID mReadyToBootGroup = EFI_EVENT_GROUP_READY_TO_BOOT_VALUE;

// The length is little-endian and counts the node's own 4-byte header: bytes 0x2E, 0x00 mean 46.
UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
}

// An EVT_NOTIFY_SIGNAL event must have a notify function, even when there is nothing to do.
VOID EFIAPI NothingToDo(EFI_EVENT, VOID *) {}

} // namespace

extern "C" {

// The device's path with a file-path node for FileName in place of its end node.
EFI_STATUS TestLoadDriver(const CHAR16 *FileName, EFI_HANDLE *ImageHandle) {
  EFI_BOOT_SERVICES *Bs = TestBootServices();
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(TestImageHandle(), &mLoadedImageGuid, (VOID **)&Self);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  Status = Bs->HandleProtocol(Self->DeviceHandle, &mDevicePathGuid, (VOID **)&Device);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN DeviceSize = 0;
  // Adds up the nodes before the end node, which is left out because the file node takes its
  // place.
  for (const UINT8 *Node = (const UINT8 *)Device;
       ((const EFI_DEVICE_PATH_PROTOCOL *)Node)->Type != END_DEVICE_PATH_TYPE;
       Node += NodeLength((const EFI_DEVICE_PATH_PROTOCOL *)Node)) {
    DeviceSize += NodeLength((const EFI_DEVICE_PATH_PROTOCOL *)Node);
  }
  UINTN NameChars = 0;
  while (FileName[NameChars] != 0) {
    NameChars++;
  }
  // The two extra characters are the leading backslash and the terminator: a 19-character name
  // gives 4 + 21 * 2 = 46 bytes.
  UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (NameChars + 2) * sizeof(CHAR16);
  UINT8 *Path = nullptr;
  Status = Bs->AllocatePool(EfiLoaderData, DeviceSize + FileNodeSize + 4, (VOID **)&Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < DeviceSize; Index++) {
    Path[Index] = ((const UINT8 *)Device)[Index];
  }
  EFI_DEVICE_PATH_PROTOCOL *FileNode = (EFI_DEVICE_PATH_PROTOCOL *)(Path + DeviceSize);
  FileNode->Type = MEDIA_DEVICE_PATH;
  FileNode->SubType = MEDIA_FILEPATH_DP;
  FileNode->Length[0] = (UINT8)FileNodeSize;
  FileNode->Length[1] = (UINT8)(FileNodeSize >> 8);
  CHAR16 *Name = (CHAR16 *)(FileNode + 1);
  Name[0] = u'\\';
  // Runs to NameChars inclusive, so the terminating zero is copied too.
  for (UINTN Index = 0; Index <= NameChars; Index++) {
    Name[1 + Index] = FileName[Index];
  }
  EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)(Path + DeviceSize + FileNodeSize);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End->Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  End->Length[1] = 0;

  *ImageHandle = nullptr;
  // With no source buffer given, the firmware reads the image from Path.
  Status = Bs->LoadImage(FALSE, TestImageHandle(), Path, nullptr, 0, ImageHandle);
  Bs->FreePool(Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN ExitDataSize = 0;
  // For a driver that returns normally this is its entry point's status, so the caller cannot tell
  // it from a load error by the value alone.
  return Bs->StartImage(*ImageHandle, &ExitDataSize, nullptr);
}

VOID TestSignalReadyToBoot(VOID) {
  EFI_BOOT_SERVICES *Bs = TestBootServices();
  EFI_EVENT Event = nullptr;
  // Signalling one member of an event group signals them all, so this temporary event sets off the
  // driver's own.
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NothingToDo, nullptr, &mReadyToBootGroup,
                    &Event);
  Bs->SignalEvent(Event);
  Bs->CloseEvent(Event);
}

EFI_STATUS TestInstallOnNewHandle(const EFI_GUID *Guid, VOID *Interface) {
  // A null handle asks the firmware for a new one. The interface is stored by pointer, so it must
  // outlive its use.
  EFI_HANDLE Handle = nullptr;
  return TestBootServices()->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE,
                                                      Interface);
}

} // extern "C"
