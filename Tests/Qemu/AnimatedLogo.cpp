// AnimatedLogoDxe as a real image on OVMF's own graphics output. The application
// provides what OVMF lacks: the "Setup" variable, ANIMATION_PLATFORM_PROTOCOL, the
// console control protocol and a firmware volume protocol that serves the logo out
// of the volume fvpack packed (embedded here). After the ready-to-boot signal the
// first between-frames call holds the animation, with the pass's second frame on
// the screen, until the runner has taken a screendump and sent a key through the
// QEMU monitor; the key then ends the animation.
#include "App/DriverLoader.h"
#include "App/PackedVolume.h"

#include "../../AnimatedLogoDxe/AnimationPlatform.h"
#include "../../Include/SetupConfiguration.h"

namespace {

const EFI_GUID mSetupGuid = SETUP_VARIABLE_GUID_VALUE;
const EFI_GUID mAnimationPlatformGuid = ANIMATION_PLATFORM_PROTOCOL_GUID_VALUE;
const EFI_GUID mConsoleControlGuid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID_VALUE;
const EFI_GUID mFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_VALUE;
const EFI_GUID mGopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID_VALUE;

// Waiting bound for the runner's screendump and key: generous for a slow emulator.
constexpr UINTN kKeyWaitMicroseconds = 120 * 1000 * 1000;

// ---------------------------------------------------------------------------
// Firmware volume: ReadSection over the packed volume (file system 2, erase
// polarity 1: files 8-byte aligned, sections 4-byte aligned inside a file).

UINT32 Le24(const UINT8 *Bytes) { return Bytes[0] | (Bytes[1] << 8) | ((UINT32)Bytes[2] << 16); }

struct FV_COUNTS {
  UINTN Reads, Found;
} mFv;

EFI_STATUS EFIAPI VolumeReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *Name,
                                    EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer,
                                    UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  mFv.Reads++;
  const UINT8 *Volume = mPackedVolume;
  UINTN Length = (UINTN)(mPackedVolumeEnd - mPackedVolume);
  UINTN HeaderLength = Volume[48] | (Volume[49] << 8);
  for (UINTN At = (HeaderLength + 7) & ~(UINTN)7; At + 24 <= Length;) {
    UINT32 Size = Le24(Volume + At + 20);
    if (Size < 24 || At + Size > Length) {
      break; // free space (all ones) or the end
    }
    if (FwGuidEqual((const EFI_GUID *)(Volume + At), Name)) {
      UINTN Seen = 0;
      for (UINTN Section = At + 24; Section + 4 <= At + Size;) {
        UINT32 SectionSize = Le24(Volume + Section);
        if (SectionSize < 4 || Section + SectionSize > At + Size) {
          break;
        }
        if (Volume[Section + 3] == Type && Seen++ == Instance) {
          UINTN DataSize = SectionSize - 4;
          if (*Buffer == nullptr) {
            TestBootServices()->AllocatePool(EfiBootServicesData, DataSize, Buffer);
          } else if (*BufferSize < DataSize) {
            *BufferSize = DataSize;
            return EFI_BUFFER_TOO_SMALL;
          }
          for (UINTN Index = 0; Index < DataSize; Index++) {
            ((UINT8 *)*Buffer)[Index] = Volume[Section + 4 + Index];
          }
          *BufferSize = DataSize;
          *AuthenticationStatus = 0;
          mFv.Found++;
          return EFI_SUCCESS;
        }
        Section = (Section + SectionSize + 3) & ~(UINTN)3;
      }
      return EFI_NOT_FOUND;
    }
    At = (At + Size + 7) & ~(UINTN)7;
  }
  return EFI_NOT_FOUND;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL mVolumeProtocol = {nullptr, nullptr, nullptr, VolumeReadSection,
                                                 nullptr, nullptr, 0,       nullptr,
                                                 nullptr, nullptr};

// ---------------------------------------------------------------------------
// Console control: records the mode asked for.

struct CONSOLE_COUNTS {
  UINTN SetModeCalls;
  EFI_CONSOLE_CONTROL_SCREEN_MODE LastMode;
} mConsole;

EFI_STATUS EFIAPI ConsoleGetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode,
                                 BOOLEAN *GopExists, BOOLEAN *StdInLocked) {
  *Mode = mConsole.LastMode;
  if (GopExists != nullptr) {
    *GopExists = TRUE;
  }
  if (StdInLocked != nullptr) {
    *StdInLocked = FALSE;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConsoleSetMode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE Mode) {
  mConsole.SetModeCalls++;
  mConsole.LastMode = Mode;
  return EFI_SUCCESS;
}
EFI_CONSOLE_CONTROL_PROTOCOL mConsoleControl = {ConsoleGetMode, ConsoleSetMode, nullptr};

// ---------------------------------------------------------------------------
// Animation platform: enabled; counts the between-frames calls and holds the first.

struct PLATFORM_COUNTS {
  UINTN EnableCalls, PrepareCalls, PrepareOther, NotifyCalls, NotifyOther;
  BOOLEAN KeySeen;
} mPlatform;

EFI_STATUS EFIAPI PlatformGetEnable(ANIMATION_PLATFORM_PROTOCOL *, UINT16 *Enable) {
  mPlatform.EnableCalls++;
  *Enable = 1;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PlatformPrepare(ANIMATION_PLATFORM_PROTOCOL *, UINT16 Value) {
  mPlatform.PrepareCalls++;
  mPlatform.PrepareOther += Value != ANIMATION_FRAME_PREPARE_VALUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PlatformNotify(ANIMATION_PLATFORM_PROTOCOL *, UINTN Kind, UINTN First,
                                 UINTN Second) {
  mPlatform.NotifyCalls++;
  mPlatform.NotifyOther += Kind != ANIMATION_FRAME_NOTIFY_KIND || First != 0 || Second != 0;
  if (mPlatform.NotifyCalls == 1) {
    // The key stays in the console's buffer (the event only says one is there) for
    // the driver's own ReadKeyStroke at the end of the pass.
    // Straight to the serial port: console text would be drawn over the logo.
    TestSerialPrint("animation: frame 2 on screen, waiting for a key\n");
    EFI_EVENT WaitForKey = TestSystemTable()->ConIn->WaitForKey;
    for (UINTN Waited = 0; Waited < kKeyWaitMicroseconds; Waited += 10000) {
      if (((TEST_CHECK_EVENT)TestBootServices()->CheckEvent)(WaitForKey) == EFI_SUCCESS) {
        mPlatform.KeySeen = TRUE;
        break;
      }
      ((TEST_STALL)TestBootServices()->Stall)(10000);
    }
  }
  return EFI_SUCCESS;
}
ANIMATION_PLATFORM_PROTOCOL mPlatformProtocol = {PlatformGetEnable, nullptr, PlatformNotify,
                                                 PlatformPrepare};

// ---------------------------------------------------------------------------

VOID WriteSetup() {
  SETUP_CONFIGURATION Setup;
  for (UINTN Index = 0; Index < sizeof(Setup); Index++) {
    ((UINT8 *)&Setup)[Index] = 0;
  }
  Setup.AnimatedLogoEnable = 1;
  // Boot-services access only: a volatile variable, gone with this boot.
  EFI_STATUS Status = TestRuntimeServices()->SetVariable(SETUP_VARIABLE_NAME, &mSetupGuid, 0x2,
                                                         sizeof(Setup), &Setup);
  TestCheckEq("SetVariable \"Setup\" with AnimatedLogoEnable 1", Status, EFI_SUCCESS);
}

// The 800 x 600 area the driver clears, read back from the screen.
BOOLEAN AreaIsBlack(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
  const UINTN Width = 800, Height = 600;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels = nullptr;
  if (EFI_ERROR(TestBootServices()->AllocatePool(EfiLoaderData, Width * Height * 4,
                                                 (VOID **)&Pixels))) {
    return FALSE;
  }
  Gop->Blt(Gop, Pixels, EfiBltVideoToBltBuffer, 0, 0, 0, 0, Width, Height, 0);
  BOOLEAN Black = TRUE;
  for (UINTN Index = 0; Index < Width * Height; Index++) {
    Black = Black && Pixels[Index].Red == 0 && Pixels[Index].Green == 0 && Pixels[Index].Blue == 0;
  }
  TestBootServices()->FreePool(Pixels);
  return Black;
}

} // namespace

extern "C" EFI_STATUS EFIAPI TestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  TestInit(ImageHandle, SystemTable);
  TestPrint("== AnimatedLogoDxe\n");
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  TestBootServices()->LocateProtocol(&mGopGuid, nullptr, (VOID **)&Gop);
  if (!TestCheck("OVMF has a graphics output of at least 800 x 600",
                 Gop != nullptr && Gop->Mode->Info->HorizontalResolution >= 800 &&
                     Gop->Mode->Info->VerticalResolution >= 600)) {
    TestFinish();
  }
  WriteSetup();
  TestInstallOnNewHandle(&mConsoleControlGuid, &mConsoleControl);
  TestInstallOnNewHandle(&mAnimationPlatformGuid, &mPlatformProtocol);
  TestInstallOnNewHandle(&mFv2Guid, &mVolumeProtocol);

  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = TestLoadDriver(u"AnimatedLogoDxe.efi", &Image);
  TestCheckEq("the entry point returns EFI_SUCCESS", Status, EFI_SUCCESS);
  TestCheckEq("the entry point asks the platform once", mPlatform.EnableCalls, 1);
  TestCheckEq("nothing is shown before ready-to-boot", mConsole.SetModeCalls, 0);

  TestPrint("animation: signalling ready-to-boot\n");
  TestSignalReadyToBoot();
  // Read before printing: the console draws its text on the same screen.
  BOOLEAN Cleared = AreaIsBlack(Gop);
  TestPrint("animation: ended\n");
  TestCheck("the console was switched to graphics",
            mConsole.SetModeCalls >= 1 && mConsole.LastMode == EfiConsoleControlScreenGraphics);
  TestCheckEq("the logo was read from our firmware volume", mFv.Found, 1);
  TestCheck("the key from the monitor reached the console", mPlatform.KeySeen);
  TestCheck("frames after the first were announced", mPlatform.NotifyCalls >= 1);
  TestCheckEq("each announcement was prepared first", mPlatform.PrepareCalls,
              mPlatform.NotifyCalls);
  TestCheckEq("every prepare call passed 0x500", mPlatform.PrepareOther, 0);
  TestCheckEq("every notify call passed (1, 0, 0)", mPlatform.NotifyOther, 0);
  TestCheck("after the key the 800 x 600 area is black again", Cleared);
  TestFinish();
}
