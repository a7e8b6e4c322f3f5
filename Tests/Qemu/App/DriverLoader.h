// Loading our DXE images from the drive the test application was started from, with
// the firmware core's own LoadImage and StartImage.
#pragma once

#include "../../../Library/FirmwareServices/DxeProtocols.h"
#include "TestApp.h"

extern "C" {

// Loads \<FileName> from the application's own drive and starts it. EFI_NOT_FOUND
// when the drive holds no such file (the module is not built yet); otherwise the
// status of LoadImage, or of StartImage (the driver entry point's result).
EFI_STATUS TestLoadDriver(const CHAR16 *FileName, EFI_HANDLE *ImageHandle);

// Signals the ready-to-boot event group, as the boot manager does before booting.
VOID TestSignalReadyToBoot(VOID);

// Installs Interface under Guid on a new handle; returns the status.
EFI_STATUS TestInstallOnNewHandle(const EFI_GUID *Guid, VOID *Interface);

} // extern "C"
