// AnimatedLogoDxe: plays the GIF boot logo at ready-to-boot until a key is pressed.
#pragma once

#include "../Library/FirmwareServices/DxeProtocols.h"
#include "AnimationPlatform.h"

// B79392F4-9A4A-4A2B-BD06-8AF2CB0B2451: the firmware file whose first raw section is
// the whole GIF.
#define ANIMATED_LOGO_FILE_GUID_VALUE                                                              \
  { 0xB79392F4, 0x9A4A, 0x4A2B, { 0xBD, 0x06, 0x8A, 0xF2, 0xCB, 0x0B, 0x24, 0x51 } }

// The cleared screen area and where the logo's logical screen goes.
#define ANIMATED_LOGO_CLEAR_WIDTH 800
#define ANIMATED_LOGO_CLEAR_HEIGHT 600
#define ANIMATED_LOGO_X 100
#define ANIMATED_LOGO_Y 100

// AnimatedLogoEnable, the 16-bit word of the "Setup" record that lets the driver run.
#define ANIMATED_LOGO_SETUP_OFFSET 0x60
#define ANIMATED_LOGO_SETUP_WIDTH 2
#define ANIMATED_LOGO_SETUP_ENABLED 1

extern "C" EFI_STATUS EFIAPI AnimatedLogoEntry(IN EFI_HANDLE ImageHandle,
                                               IN EFI_SYSTEM_TABLE *SystemTable);

// Ready-to-boot notify function: the play loop. Both arguments are ignored.
VOID EFIAPI ShowAnimatedLogo(IN EFI_EVENT Event, IN VOID *Context);

// Reads the first raw section of FileName from the first firmware volume that has
// it. With *Buffer null the volume allocates the buffer (the caller frees it).
// EFI_SUCCESS, EFI_BUFFER_TOO_SMALL or EFI_NOT_FOUND.
EFI_STATUS ReadLogoImage(IN CONST EFI_GUID *FileName, IN OUT VOID **Buffer,
                         IN OUT UINTN *BufferSize);

// Reads the header, sizes (and on first use allocates and clears to black) the pixel
// buffer, and runs the first GifDecodeNextFrame, whose result goes to *More
// zero-extended. Returns
// EFI_SUCCESS; EFI_BUFFER_TOO_SMALL when an existing buffer is too small (*BufferSize
// then holds the size needed); EFI_UNSUPPORTED for an unusable header and
// EFI_OUT_OF_RESOURCES when the buffer cannot be had: nothing is sized, allocated or
// decoded from either.
EFI_STATUS GifStartDecode(IN CONST UINT8 *Data, IN UINT32 Length,
                          IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL **Buffer, IN OUT UINT64 *BufferSize,
                          OUT UINT64 *Height, OUT UINT64 *Width, OUT UINT64 *More);

// Frees the pool block *Pointer refers to and sets *Pointer to null; nothing when
// Pointer or *Pointer is null.
VOID FreePoolAndClear(IN OUT VOID **Pointer);

// TRUE when a keystroke was read from ConIn (the key is discarded).
BOOLEAN KeyPressed(VOID);

// The platform's between-frames calls.
VOID NotifyFrameShown(VOID);

// Interface found at load time.
extern ANIMATION_PLATFORM_PROTOCOL *gAnimationPlatform;
