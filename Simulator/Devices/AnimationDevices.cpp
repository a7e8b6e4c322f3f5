/*
 * Implements four protocol devices that firmware code calls through C function pointers. Each
 * constructor fills an Interface record with thunks and a pointer back to the object, then
 * installs the protocol on a new handle. A call enters a thunk, which in most cases first asks the
 * board for an injected fault, then finds the object through OwnerOf and forwards to its method.
 * The methods do the work and log the request with its arguments, so a test can inspect afterwards
 * what was asked. The installed pointers lead into the device objects, which therefore have to
 * outlive their callers.
 */
#include "AnimationDevices.h"

#include <cstring>

namespace sim {

namespace {

const EFI_GUID kGraphicsOutput = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID_VALUE;
const EFI_GUID kConsoleControl = EFI_CONSOLE_CONTROL_PROTOCOL_GUID_VALUE;
const EFI_GUID kFirmwareVolume2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_VALUE;
const EFI_GUID kAnimationPlatform = ANIMATION_PLATFORM_PROTOCOL_GUID_VALUE;

// Each record is the first member of a struct that also points to its owner.
template <typename Owner, typename Protocol> Owner *OwnerOf(Protocol *This) {
  // Layout has to match the Record struct of the device classes member for member: a field put
  // between the protocol and the owner there would make this cast read the wrong pointer.
  struct Layout {
    Protocol P;
    Owner *O;
  };
  return reinterpret_cast<Layout *>(This)->O;
}

// The fault plan of the board the current core runs on.
std::optional<EFI_STATUS> Fault(const char *Service) {
  // Without a current core there is no board to ask, so no fault is injected and the call goes on
  // to the device.
  DxeCore *Core = DxeCore::Current();
  return Core != nullptr ? Core->GetBoard().ServiceFault(Service) : std::nullopt;
}

// Returns from the enclosing thunk, so a call that meets an injected fault never reaches the
// device and leaves no entry in its log. The macro brings its own braces, which is why its uses
// carry no semicolon.
#define RETURN_IF_FAULT(Service) \
  if (auto Injected = Fault(Service)) { \
    return *Injected; \
  }

EFI_STATUS EFIAPI ThunkBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX,
                           UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                           UINTN Height, UINTN Delta) {
  RETURN_IF_FAULT("GraphicsOutput.Blt")
  return OwnerOf<GraphicsOutput>(This)->Blt(Buffer, Operation, SourceX, SourceY, DestinationX,
                                            DestinationY, Width, Height, Delta);
}
EFI_STATUS EFIAPI ThunkQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32, UINTN *,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **) {
  // The single mode is described through the Mode pointer of the protocol, which the constructor
  // fills in.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ThunkGopSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 Mode) {
  // Mode 0 is the only one, in line with MaxMode of 1. Accepting it changes nothing, and the
  // framebuffer keeps its contents.
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ThunkConsoleGetMode(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                                      EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode, BOOLEAN *GopUgaExists,
                                      BOOLEAN *StdInLocked) {
  // Mode is a required output and is written unconditionally; the two flags are optional and may
  // be null.
  RETURN_IF_FAULT("ConsoleControl.GetMode")
  *Mode = OwnerOf<ConsoleControl>(This)->Mode();
  if (GopUgaExists != nullptr) {
    *GopUgaExists = TRUE;
  }
  if (StdInLocked != nullptr) {
    *StdInLocked = FALSE;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ThunkConsoleSetMode(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                                      EFI_CONSOLE_CONTROL_SCREEN_MODE Mode) {
  RETURN_IF_FAULT("ConsoleControl.SetMode")
  return OwnerOf<ConsoleControl>(This)->SetMode(Mode);
}

EFI_STATUS EFIAPI ThunkReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                   EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer,
                                   UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  RETURN_IF_FAULT("FirmwareVolume2.ReadSection")
  return OwnerOf<FirmwareVolume>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(This))
      ->ReadSection(Name, Type, Instance, Buffer, BufferSize, AuthenticationStatus);
}

EFI_STATUS EFIAPI ThunkGetEnable(ANIMATION_PLATFORM_PROTOCOL *This, UINT16 *Word) {
  RETURN_IF_FAULT("AnimationPlatform.GetAnimationEnable")
  return OwnerOf<AnimationPlatform>(This)->GetEnable(Word);
}
EFI_STATUS EFIAPI ThunkFrameNotify(ANIMATION_PLATFORM_PROTOCOL *This, UINTN Kind, UINTN A1,
                                   UINTN A2) {
  RETURN_IF_FAULT("AnimationPlatform.FrameNotify")
  return OwnerOf<AnimationPlatform>(This)->Notify(Kind, A1, A2);
}
EFI_STATUS EFIAPI ThunkFramePrepare(ANIMATION_PLATFORM_PROTOCOL *This, UINT16 Value) {
  RETURN_IF_FAULT("AnimationPlatform.FrameNotifyPrepare")
  return OwnerOf<AnimationPlatform>(This)->Prepare(Value);
}

uint32_t Word(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P) {
  // Built by shifts, so the result does not depend on the host's byte order: blue 0x10, green
  // 0x20, red 0x30 and reserved 0 give 0x00302010, the form Pixel returns.
  return (uint32_t)P.Blue | (uint32_t)P.Green << 8 | (uint32_t)P.Red << 16 |
         (uint32_t)P.Reserved << 24;
}

} // namespace

// Mode.Info, Protocol.Mode and Owner all point into this same object, so a copy would still refer
// to the first one; the class forbids copying for that reason. Install comes last because the
// protocol can be found from then on and its fields have to be complete.
GraphicsOutput::GraphicsOutput(DxeCore &Core, uint32_t Width, uint32_t Height)
    : Screen((size_t)Width * Height, 0) {
  Info.HorizontalResolution = Width;
  Info.VerticalResolution = Height;
  Info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  Info.PixelsPerScanLine = Width;
  Mode.MaxMode = 1;
  Mode.Info = &Info;
  Mode.SizeOfInfo = sizeof Info;
  // Four bytes per pixel: the default 800 by 600 mode gives 1,920,000 bytes.
  Mode.FrameBufferSize = Screen.size() * 4;
  Interface.Protocol.QueryMode = ThunkQueryMode;
  Interface.Protocol.SetMode = ThunkGopSetMode;
  Interface.Protocol.Blt = ThunkBlt;
  Interface.Protocol.Mode = &Mode;
  Interface.Owner = this;
  InfoExport = sim::ScopedExport(&Info, sizeof Info, false, false);
  ModeExport = sim::ScopedExport(&Mode, sizeof Mode, false, false);
  OwnHandle = Core.NewHandle("GraphicsOutput");
  Core.Install(OwnHandle, kGraphicsOutput, &Interface.Protocol);
}

EFI_STATUS GraphicsOutput::Blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX,
                               UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                               UINTN Width, UINTN Height, UINTN Delta) {
  EFI_STATUS Status = EFI_SUCCESS;
  // A real GOP refuses a rectangle that does not fit the mode, and an empty one.
  bool Fits = Width != 0 && Height != 0 && DestinationX <= this->Width() &&
              Width <= this->Width() - DestinationX && DestinationY <= this->Height() &&
              Height <= this->Height() - DestinationY;
  // The fit test subtracts the destination from the mode size only after comparing them, so huge
  // values cannot wrap round. On an 800-pixel line, DestinationX 700 leaves 100, and a Width of
  // 101 is refused. A null Buffer is refused whatever the operation.
  if (Buffer == nullptr || !Fits) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Operation == EfiBltVideoFill) {
    for (UINTN Y = 0; Y < Height; Y++) {
      for (UINTN X = 0; X < Width; X++) {
        // A fill takes its colour from the first pixel alone and ignores the source position and
        // Delta.
        Screen[(DestinationY + Y) * this->Width() + DestinationX + X] = Word(Buffer[0]);
      }
    }
  } else if (Operation == EfiBltBufferToVideo) {
    // Delta is the length of a source row in bytes, and zero means rows packed at Width pixels.
    // With Width 16 and Delta 0 the stride is 64, so source pixel (3, 2) is read at byte 2 * 64 +
    // 3 * 4 = 140.
    UINTN Stride = Delta == 0 ? Width * 4 : Delta;
    const auto *Bytes = reinterpret_cast<const uint8_t *>(Buffer);
    for (UINTN Y = 0; Y < Height; Y++) {
      for (UINTN X = 0; X < Width; X++) {
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL P;
        std::memcpy(&P, Bytes + (SourceY + Y) * Stride + (SourceX + X) * 4, 4);
        Screen[(DestinationY + Y) * this->Width() + DestinationX + X] = Word(P);
      }
    }
  } else {
    // Operations that read from the framebuffer end up here.
    Status = EFI_UNSUPPORTED;
  }
  // Refused calls are logged too, with their status. The callback runs after the entry is stored,
  // and the reference it receives points into Calls, so it must not be kept past the next Blt,
  // which may move the vector.
  Calls.push_back({Operation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta,
                   Status});
  if (!EFI_ERROR(Status) && AfterBlt) {
    AfterBlt(*this, Calls.back());
  }
  return Status;
}

ConsoleControl::ConsoleControl(DxeCore &Core) {
  Interface.Protocol.GetMode = ThunkConsoleGetMode;
  Interface.Protocol.SetMode = ThunkConsoleSetMode;
  Interface.Owner = this;
  Core.Install(Core.NewHandle("ConsoleControl"), kConsoleControl, &Interface.Protocol);
}

EFI_STATUS ConsoleControl::SetMode(EFI_CONSOLE_CONTROL_SCREEN_MODE Mode) {
  // Logged before the checks, so ModesSet lists what was requested, including modes that were
  // refused and never became current.
  Requests.push_back(Mode);
  if (SetModeFailure) {
    return *SetModeFailure;
  }
  if (Mode >= EfiConsoleControlScreenMaxValue) {
    return EFI_INVALID_PARAMETER;
  }
  Current = Mode;
  return EFI_SUCCESS;
}

FirmwareVolume::FirmwareVolume(DxeCore &Core, const std::string &Name) : Core(Core) {
  Interface.Protocol.ReadSection = ThunkReadSection;
  Interface.Owner = this;
  Core.Install(Core.NewHandle(Name), kFirmwareVolume2, &Interface.Protocol);
}

void FirmwareVolume::AddFile(const EFI_GUID &Name, std::vector<Section> Sections) {
  // Names are not checked for duplicates; when two files share one, ReadSection looks only at the
  // one added first.
  Files.emplace_back(Name, std::move(Sections));
}

EFI_STATUS FirmwareVolume::ReadSection(const EFI_GUID *Name, EFI_SECTION_TYPE Type, UINTN Instance,
                                       VOID **Buffer, UINTN *BufferSize,
                                       UINT32 *AuthenticationStatus) {
  // Every return below goes through Answer, so no outcome is missing from the log. Name and Buffer
  // are dereferenced there, so both must be non-null even when a failure is injected.
  auto Answer = [&](EFI_STATUS Status) {
    Calls.push_back({*Name, Type, Instance, *Buffer != nullptr, Status});
    return Status;
  };
  if (ReadFailure) {
    return Answer(*ReadFailure);
  }
  const Section *Found = nullptr;
  for (const auto &[FileName, Sections] : Files) {
    if (!(FileName == *Name)) {
      continue;
    }
    // Seen advances only on sections of the wanted type, because && stops before the increment on
    // others. In a file holding PE32, RAW, RAW, instance 1 of RAW is the third section.
    UINTN Seen = 0;
    for (const Section &S : Sections) {
      if (S.Type == Type && Seen++ == Instance) {
        Found = &S;
        break;
      }
    }
    // The search ends with the first file of that name, even if it lacks the section.
    break;
  }
  if (Found == nullptr) {
    return Answer(EFI_NOT_FOUND);
  }
  *AuthenticationStatus = 0;
  // A null *Buffer asks for an allocation from the core, which then belongs to the caller, as
  // nothing here keeps or frees it. A buffer that is too small gets no data, only the size needed
  // for a second try.
  if (*Buffer == nullptr) {
    *Buffer = Core.Allocate(Found->Data.size());
    if (*Buffer == nullptr) {
      return Answer(EFI_OUT_OF_RESOURCES);
    }
  } else if (*BufferSize < Found->Data.size()) {
    *BufferSize = Found->Data.size();
    return Answer(EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(*Buffer, Found->Data.data(), Found->Data.size());
  *BufferSize = Found->Data.size();
  return Answer(EFI_SUCCESS);
}

AnimationPlatform::AnimationPlatform(DxeCore &Core, uint16_t Enable) : Enable(Enable) {
  Interface.Protocol.GetAnimationEnable = ThunkGetEnable;
  Interface.Protocol.FrameNotify = ThunkFrameNotify;
  Interface.Protocol.FrameNotifyPrepare = ThunkFramePrepare;
  Interface.Owner = this;
  Core.Install(Core.NewHandle("AnimationPlatform"), kAnimationPlatform, &Interface.Protocol);
}

size_t AnimationPlatform::CountOf(const std::string &Member) const {
  size_t Count = 0;
  // Member has to be spelled exactly as the methods below log it; any other string counts 0.
  for (const Call &C : Log) {
    Count += C.Member == Member ? 1 : 0;
  }
  return Count;
}

EFI_STATUS AnimationPlatform::GetEnable(UINT16 *Word) {
  // Logged before the failure check, so CountOf includes calls that fail.
  Log.push_back({"GetAnimationEnable", {}});
  if (EnableFailure) {
    return *EnableFailure;
  }
  *Word = Enable;
  return EFI_SUCCESS;
}

EFI_STATUS AnimationPlatform::Prepare(UINT16 Value) {
  Log.push_back({"FrameNotifyPrepare", {Value}});
  // Without an injected status the call succeeds, and Value has no effect beyond the log.
  return PrepareFailure.value_or(EFI_SUCCESS);
}

EFI_STATUS AnimationPlatform::Notify(UINTN Kind, UINTN Argument1, UINTN Argument2) {
  Log.push_back({"FrameNotify", {Kind, Argument1, Argument2}});
  // Runs after the log entry is made, so the callback already sees this call in the log.
  if (OnFrameNotify) {
    OnFrameNotify();
  }
  return EFI_SUCCESS;
}

} // namespace sim
