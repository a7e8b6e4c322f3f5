// Boot animation driver: decides at load whether the logo is wanted, and at
// ready-to-boot plays it pass after pass at (100, 100) until a key is pressed.
//
// A frame stays on the screen while the next one is decoded and the platform's
// between-frames calls run; the GIF's delays only mark that a frame follows.
#include "AnimatedLogoDxe.h"

#include "../Include/SetupConfiguration.h"
#include "../Library/Primitives/Primitives.h"
#include "../Library/Support/Support.h"
#include "Gif/GifDecoder.h"

ANIMATION_PLATFORM_PROTOCOL *gAnimationPlatform = nullptr;

namespace {

const EFI_GUID mSetupVariableGuid = SETUP_VARIABLE_GUID_VALUE;
const EFI_GUID mAnimationPlatformGuid = ANIMATION_PLATFORM_PROTOCOL_GUID_VALUE;
const EFI_GUID mConsoleControlGuid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID_VALUE;
const EFI_GUID mGraphicsOutputGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID_VALUE;
const EFI_GUID mFirmwareVolume2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_VALUE;
const EFI_GUID mAnimatedLogoFileGuid = ANIMATED_LOGO_FILE_GUID_VALUE;

EFI_STATUS ClearArea(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Black = {0, 0, 0, 0};
  return Gop->Blt(Gop, &Black, EfiBltVideoFill, 0, 0, 0, 0, ANIMATED_LOGO_CLEAR_WIDTH,
                  ANIMATED_LOGO_CLEAR_HEIGHT, 0);
}

EFI_STATUS ShowFrame(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels,
                     UINT64 Width, UINT64 Height) {
  return Gop->Blt(Gop, Pixels, EfiBltBufferToVideo, 0, 0, ANIMATED_LOGO_X, ANIMATED_LOGO_Y,
                  (UINTN)Width, (UINTN)Height,
                  (UINTN)(Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)));
}

// The graphics output protocol of the first handle that has one.
EFI_GRAPHICS_OUTPUT_PROTOCOL *FirstGraphicsOutput(VOID) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBootServices->LocateHandleBuffer(ByProtocol, &mGraphicsOutputGuid, nullptr,
                                                  &Count, &Handles))) {
    return nullptr;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  if (Handles != nullptr && Count > 0 &&
      EFI_ERROR(gBootServices->HandleProtocol(Handles[0], &mGraphicsOutputGuid,
                                              (VOID **)&Gop))) {
    Gop = nullptr;
  }
  FreePoolAndClear((VOID **)&Handles);
  return Gop;
}

// A decode result that means another frame follows: not the trailer, not a failure.
BOOLEAN FrameFollows(UINT64 More) { return (BOOLEAN)(More != 0 && More != GIF_FRAME_FAILED); }

// The largest logical screen the mode can take at (100, 100); no bound when the
// protocol does not describe its mode (the first copy then decides).
VOID ModeLimit(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT64 *MaxWidth, UINT64 *MaxHeight) {
  *MaxWidth = ~0ULL;
  *MaxHeight = ~0ULL;
  if (Gop->Mode == nullptr || Gop->Mode->Info == nullptr) {
    return;
  }
  UINT32 Horizontal = Gop->Mode->Info->HorizontalResolution;
  UINT32 Vertical = Gop->Mode->Info->VerticalResolution;
  *MaxWidth = Horizontal > ANIMATED_LOGO_X ? Horizontal - ANIMATED_LOGO_X : 0;
  *MaxHeight = Vertical > ANIMATED_LOGO_Y ? Vertical - ANIMATED_LOGO_Y : 0;
}

// GifStartDecode, refusing with EFI_BAD_BUFFER_SIZE, before anything is sized or
// allocated, a logical screen wider than MaxWidth or higher than MaxHeight.
EFI_STATUS StartDecodeWithin(const UINT8 *Data, UINT32 Length, UINT64 MaxWidth, UINT64 MaxHeight,
                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL **Buffer, UINT64 *BufferSize,
                             UINT64 *Height, UINT64 *Width, UINT64 *More) {
  UINT32 Screen = GifReadHeader(Data, Length);
  if (Screen == GIF_HEADER_FAILED) {
    return EFI_UNSUPPORTED;
  }
  UINT64 ScreenWidth = Screen >> 16;
  UINT64 ScreenHeight = Screen & 0xFFFF;
  if (ScreenWidth > MaxWidth || ScreenHeight > MaxHeight) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Needed = ScreenWidth * ScreenHeight * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  if (*Buffer == nullptr) {
    *BufferSize = Needed;
    VOID *Allocated = nullptr;
    if (EFI_ERROR(gBootServices->AllocatePool(EfiBootServicesData, (UINTN)Needed, &Allocated)) ||
        Allocated == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Pool memory holds whatever its last owner left; the first frame may cover only
    // part of the screen or leave transparent pixels, and what shows through must be
    // black, not that.
    SetMemory(Allocated, (UINTN)Needed, 0);
    *Buffer = (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)Allocated;
  } else if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Width = ScreenWidth;
  *Height = ScreenHeight;
  *More = GifDecodeNextFrame(*Buffer);
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI AnimatedLogoEntry(IN EFI_HANDLE ImageHandle,
                                               IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeModuleGlobals(ImageHandle, SystemTable);
  UINTN SetupSize = 0;
  VOID *Setup = nullptr;
  EFI_STATUS Status =
      GetVariableWithRetry(SETUP_VARIABLE_NAME, &mSetupVariableGuid, nullptr, &SetupSize, &Setup);
  if (EFI_ERROR(Status)) {
    FreePoolAndClear(&Setup);
    return Status;
  }
  // A record too short to hold the word does not enable the animation.
  if (!SetupFieldPresent(SetupSize, ANIMATED_LOGO_SETUP_OFFSET, ANIMATED_LOGO_SETUP_WIDTH) ||
      SetupReadField(Setup, ANIMATED_LOGO_SETUP_OFFSET, ANIMATED_LOGO_SETUP_WIDTH) !=
          ANIMATED_LOGO_SETUP_ENABLED) {
    return EFI_SUCCESS;
  }
  Status = gBootServices->LocateProtocol(&mAnimationPlatformGuid, nullptr,
                                         (VOID **)&gAnimationPlatform);
  if (EFI_ERROR(Status)) {
    // A failing entry point gets the image unloaded: the Setup copy would be lost.
    FreePoolAndClear(&Setup);
    return Status;
  }
  UINT16 Enable = 0;
  gAnimationPlatform->GetAnimationEnable(gAnimationPlatform, &Enable);
  if (Enable != 0) {
    EFI_EVENT Event;
    CreateReadyToBootNotify(TPL_CALLBACK, ShowAnimatedLogo, nullptr, &Event);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI ShowAnimatedLogo(IN EFI_EVENT Event, IN VOID *Context) {
  EFI_CONSOLE_CONTROL_PROTOCOL *ConsoleControl = nullptr;
  if (EFI_ERROR(gBootServices->LocateProtocol(&mConsoleControlGuid, nullptr,
                                              (VOID **)&ConsoleControl)) ||
      EFI_ERROR(ConsoleControl->SetMode(ConsoleControl, EfiConsoleControlScreenGraphics))) {
    return;
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = FirstGraphicsOutput();
  if (Gop == nullptr || EFI_ERROR(ClearArea(Gop))) {
    return;
  }
  VOID *Image = nullptr;
  UINTN ImageSize = 0;
  if (EFI_ERROR(ReadLogoImage(&mAnimatedLogoFileGuid, &Image, &ImageSize))) {
    return;
  }

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels = nullptr;
  UINT64 PixelsSize = 0;
  UINT64 Width = 0;
  UINT64 Height = 0;
  UINT64 More = 0;
  UINT64 MaxWidth;
  UINT64 MaxHeight;
  ModeLimit(Gop, &MaxWidth, &MaxHeight);
  // The decoder counts in 32 bits: a larger logo is not handed to it at all.
  BOOLEAN Playable = (BOOLEAN)((UINT64)ImageSize <= 0xFFFFFFFFULL);
  while (Playable && !KeyPressed()) {
    EFI_STATUS Status = StartDecodeWithin((const UINT8 *)Image, (UINT32)ImageSize, MaxWidth,
                                          MaxHeight, &Pixels, &PixelsSize, &Height, &Width, &More);
    // A logical screen the mode cannot take would make the first copy fail, and
    // the run would stop there: stop before its buffer (up to 16 GiB) is asked for.
    // The screen is left as that failed copy would leave it.
    if (Status == EFI_BAD_BUFFER_SIZE) {
      FreePoolAndClear(&Image);
      FreePoolAndClear((VOID **)&Pixels);
      return;
    }
    // No usable header or no buffer: the run ends as after a key press.
    if (EFI_ERROR(Status)) {
      break;
    }
    // The first call usually stops at the first image's graphic control extension
    // without drawing; this one draws the first frame. A first call that failed is
    // followed by this one as well: a stray byte, for one, stays taken, and the
    // next call goes on behind it.
    if (More != 0) {
      More = GifDecodeNextFrame(Pixels);
    }
    if (EFI_ERROR(ShowFrame(Gop, Pixels, Width, Height))) {
      return;
    }
    // A failed image ends the pass, so the key test comes round again.
    while (FrameFollows(More)) {
      More = GifDecodeNextFrame(Pixels);
      ShowFrame(Gop, Pixels, Width, Height);
      NotifyFrameShown();
    }
  }
  FreePoolAndClear(&Image);
  FreePoolAndClear((VOID **)&Pixels);
  ClearArea(Gop);
}

EFI_STATUS ReadLogoImage(IN CONST EFI_GUID *FileName, IN OUT VOID **Buffer,
                         IN OUT UINTN *BufferSize) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBootServices->LocateHandleBuffer(ByProtocol, &mFirmwareVolume2Guid, nullptr,
                                                  &Count, &Handles))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Result = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    if (EFI_ERROR(gBootServices->HandleProtocol(Handles[Index], &mFirmwareVolume2Guid,
                                                (VOID **)&Fv))) {
      continue;
    }
    UINT32 AuthenticationStatus = 0;
    EFI_STATUS Status =
        Fv->ReadSection(Fv, FileName, EFI_SECTION_RAW, 0, Buffer, BufferSize, &AuthenticationStatus);
    if (!EFI_ERROR(Status)) {
      Result = EFI_SUCCESS;
      break;
    }
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Result = EFI_BUFFER_TOO_SMALL;
      break;
    }
  }
  FreePoolAndClear((VOID **)&Handles);
  return Result;
}

EFI_STATUS GifStartDecode(IN CONST UINT8 *Data, IN UINT32 Length,
                          IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL **Buffer, IN OUT UINT64 *BufferSize,
                          OUT UINT64 *Height, OUT UINT64 *Width, OUT UINT64 *More) {
  return StartDecodeWithin(Data, Length, ~0ULL, ~0ULL, Buffer, BufferSize, Height, Width, More);
}

VOID FreePoolAndClear(IN OUT VOID **Pointer) {
  if (Pointer == nullptr || *Pointer == nullptr) {
    return;
  }
  gBootServices->FreePool(*Pointer);
  *Pointer = nullptr;
}

BOOLEAN KeyPressed(VOID) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = gSystemTable->ConIn;
  if (ConIn == nullptr) {
    return FALSE;
  }
  EFI_INPUT_KEY Key;
  return (BOOLEAN)!EFI_ERROR(ConIn->ReadKeyStroke(ConIn, &Key));
}

VOID NotifyFrameShown(VOID) {
  if (!EFI_ERROR(gAnimationPlatform->FrameNotifyPrepare(gAnimationPlatform,
                                                        ANIMATION_FRAME_PREPARE_VALUE))) {
    gAnimationPlatform->FrameNotify(gAnimationPlatform, ANIMATION_FRAME_NOTIFY_KIND, 0, 0);
  }
}
