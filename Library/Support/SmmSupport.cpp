#include "SmmSupport.h"

EFI_SMM_BASE_PROTOCOL *gSmmBase = nullptr;
EFI_SMM_SYSTEM_TABLE *gSmst = nullptr;

namespace {

const EFI_GUID mSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID mLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID_VALUE;
const EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID_VALUE;

// The first run: asks the SMM core to load this image's file (the device's path
// followed by the image's file path) into SMRAM and start it there.
EFI_STATUS RegisterImageWithSmm(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBootServices->HandleProtocol(ImageHandle, &mLoadedImageGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  Status = gBootServices->HandleProtocol(LoadedImage->DeviceHandle, &mDevicePathGuid,
                                         (VOID **)&DevicePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *ImagePath = AppendDevicePath(DevicePath, LoadedImage->FilePath);
  if (ImagePath == nullptr) {
    // No path, nothing the SMM core could load: do not hand it a null path.
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE SmmImageHandle = nullptr;
  Status = gSmmBase->Register(gSmmBase, ImagePath, nullptr, 0, &SmmImageHandle, FALSE);
  gBootServices->FreePool(ImagePath);
  return Status;
}

} // namespace

EFI_STATUS InstallSmmHandler(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable,
                             IN EFI_IMAGE_ENTRY_POINT InSmmFunction,
                             IN EFI_IMAGE_ENTRY_POINT NotInSmmFunction OPTIONAL) {
  if (InSmmFunction == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = gBootServices->LocateProtocol(&mSmmBaseGuid, nullptr, (VOID **)&gSmmBase);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only the answer counts: a core that cannot tell leaves it FALSE.
  BOOLEAN InSmm = FALSE;
  gSmmBase->InSmm(gSmmBase, &InSmm);

  if (InSmm) {
    Status = gSmmBase->GetSmstLocation(gSmmBase, &gSmst);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    return InSmmFunction(ImageHandle, SystemTable);
  }

  if (NotInSmmFunction != nullptr) {
    Status = NotInSmmFunction(ImageHandle, SystemTable);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return RegisterImageWithSmm(ImageHandle);
}
