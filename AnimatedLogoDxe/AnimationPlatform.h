// ANIMATION_PLATFORM_PROTOCOL: installed by another component of the firmware. It
// reports whether the boot animation is wanted and takes the between-frames calls.
// Only the record layout and the calls this driver makes are fixed here.
#pragma once

#include "../Library/FirmwareServices/Uefi.h"

// 0FEF7297-00B5-4F1F-8C75-ECD2384E6532
#define ANIMATION_PLATFORM_PROTOCOL_GUID_VALUE                                                     \
  { 0x0FEF7297, 0x00B5, 0x4F1F, { 0x8C, 0x75, 0xEC, 0xD2, 0x38, 0x4E, 0x65, 0x32 } }

// The values this driver passes on every between-frames call.
#define ANIMATION_FRAME_PREPARE_VALUE 0x500
#define ANIMATION_FRAME_NOTIFY_KIND 1

struct ANIMATION_PLATFORM_PROTOCOL;

typedef EFI_STATUS(EFIAPI *ANIMATION_GET_ENABLE)(IN ANIMATION_PLATFORM_PROTOCOL *This,
                                                 OUT UINT16 *Enable);
typedef EFI_STATUS(EFIAPI *ANIMATION_FRAME_NOTIFY)(IN ANIMATION_PLATFORM_PROTOCOL *This,
                                                   IN UINTN Kind, IN UINTN Argument1,
                                                   IN UINTN Argument2);
typedef EFI_STATUS(EFIAPI *ANIMATION_FRAME_NOTIFY_PREPARE)(IN ANIMATION_PLATFORM_PROTOCOL *This,
                                                           IN UINT16 Value);

struct ANIMATION_PLATFORM_PROTOCOL {
  ANIMATION_GET_ENABLE GetAnimationEnable;
  VOID *Reserved; // not called by this driver
  ANIMATION_FRAME_NOTIFY FrameNotify;
  ANIMATION_FRAME_NOTIFY_PREPARE FrameNotifyPrepare;
};
static_assert(FW_OFFSET_OF(ANIMATION_PLATFORM_PROTOCOL, GetAnimationEnable) == 0,
              "GetAnimationEnable slot");
static_assert(FW_OFFSET_OF(ANIMATION_PLATFORM_PROTOCOL, FrameNotify) == 2 * sizeof(VOID *),
              "FrameNotify slot");
static_assert(FW_OFFSET_OF(ANIMATION_PLATFORM_PROTOCOL, FrameNotifyPrepare) ==
                  3 * sizeof(VOID *),
              "FrameNotifyPrepare slot");
static_assert(sizeof(ANIMATION_PLATFORM_PROTOCOL) == 4 * sizeof(VOID *), "record size");
