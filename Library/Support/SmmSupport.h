// SMM driver loading and device paths: the routines a framework SMM driver uses to
// have the SMM core load a second copy of its own image into SMRAM, and to build
// the path of that image file.
#pragma once

#include "../FirmwareServices/DxeProtocols.h"
#include "Support.h"

// The located SMM base protocol; written by every InstallSmmHandler call.
extern EFI_SMM_BASE_PROTOCOL *gSmmBase;
// The SMM system table; written only in the in-SMM run, by GetSmstLocation.
extern EFI_SMM_SYSTEM_TABLE *gSmst;

// Called by both runs of an SMM driver's entry point. Outside SMM it runs
// NotInSmmFunction (when given), then has the SMM core load this image's file into
// SMRAM and start it, and returns the status of that registration. Inside SMM it
// fetches the SMM system table into gSmst and returns InSmmFunction's status.
// Returns EFI_INVALID_PARAMETER for a null InSmmFunction, the first failing firmware
// call's status, or EFI_OUT_OF_RESOURCES when the image's path could not be built
// (the SMM core is then not asked to load anything).
EFI_STATUS InstallSmmHandler(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable,
                             IN EFI_IMAGE_ENTRY_POINT InSmmFunction,
                             IN EFI_IMAGE_ENTRY_POINT NotInSmmFunction OPTIONAL);

// Byte size of a device path including its end-of-entire-path node; 0 for null.
// A node of Type 0 or with a Length below 4 (too short for its own header) ends the
// walk: the size is then that of the nodes before it, with no end node counted.
UINTN DevicePathSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL);

// A copy of DevicePath in a new boot-services pool buffer owned by the caller, or
// null for a null path or a failed allocation. A path whose walk stops before an end
// node is copied up to that point and given an end-of-entire-path node, so the
// copy is always terminated inside its buffer.
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL);

// A new path: every node of First but its end node, then the whole of Second. Both
// null: a lone end node; one null: a copy of the other. A path whose walk stops
// before an end node counts as ending there (nothing of it is dropped as its "end
// node"), and the result is always terminated. Null when the allocation fails.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *First OPTIONAL,
                                           IN CONST EFI_DEVICE_PATH_PROTOCOL *Second OPTIONAL);
