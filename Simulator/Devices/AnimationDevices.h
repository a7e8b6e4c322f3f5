// The console devices the boot animation uses: a graphics output protocol over a
// framebuffer of the scenario's mode size, the console control protocol, firmware
// volumes holding files of sections, and the platform's animation protocol. Each
// installs itself on a new handle of the DXE core and records what it is asked.
#pragma once

#include "AnimatedLogoDxe/AnimationPlatform.h"
#include "Simulator/Core/DxeCore.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class GraphicsOutput {
public:
  struct BltCall {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation;
    UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta;
    EFI_STATUS Status;
  };

  explicit GraphicsOutput(DxeCore &Core, uint32_t Width = 800, uint32_t Height = 600);
  GraphicsOutput(const GraphicsOutput &) = delete;
  GraphicsOutput &operator=(const GraphicsOutput &) = delete;

  uint32_t Width() const { return Info.HorizontalResolution; }
  uint32_t Height() const { return Info.VerticalResolution; }
  // Blue | Green << 8 | Red << 16 | Reserved << 24.
  uint32_t Pixel(uint32_t X, uint32_t Y) const { return Screen[(size_t)Y * Width() + X]; }
  const std::vector<uint32_t> &Framebuffer() const { return Screen; }
  void Fill(uint32_t Word) { std::fill(Screen.begin(), Screen.end(), Word); }
  const std::vector<BltCall> &Blts() const { return Calls; }
  EFI_HANDLE Handle() const { return OwnHandle; }
  // Runs after every successful Blt (for capturing frames).
  std::function<void(const GraphicsOutput &, const BltCall &)> AfterBlt;

  EFI_STATUS Blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation,
                 UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                 UINTN Width, UINTN Height, UINTN Delta);

private:
  struct Record {
    EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;
    GraphicsOutput *Owner;
  } Interface{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode{};
  sim::ScopedExport InfoExport, ModeExport;
  std::vector<uint32_t> Screen;
  std::vector<BltCall> Calls;
  EFI_HANDLE OwnHandle;
};

class ConsoleControl {
public:
  explicit ConsoleControl(DxeCore &Core);
  ConsoleControl(const ConsoleControl &) = delete;
  ConsoleControl &operator=(const ConsoleControl &) = delete;
  // SetMode answers with this status (the mode changes only on success).
  void FailSetMode(std::optional<EFI_STATUS> Status) { SetModeFailure = Status; }
  EFI_CONSOLE_CONTROL_SCREEN_MODE Mode() const { return Current; }
  const std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> &ModesSet() const { return Requests; }

  EFI_STATUS SetMode(EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);

private:
  struct Record {
    EFI_CONSOLE_CONTROL_PROTOCOL Protocol;
    ConsoleControl *Owner;
  } Interface{};
  EFI_CONSOLE_CONTROL_SCREEN_MODE Current = EfiConsoleControlScreenText;
  std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE> Requests;
  std::optional<EFI_STATUS> SetModeFailure;
};

class FirmwareVolume {
public:
  struct Section {
    EFI_SECTION_TYPE Type;
    std::vector<uint8_t> Data;
  };
  struct ReadSectionCall {
    EFI_GUID Name;
    EFI_SECTION_TYPE Type;
    UINTN Instance;
    bool BufferGiven;
    EFI_STATUS Status;
  };

  FirmwareVolume(DxeCore &Core, const std::string &Name);
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;
  void AddFile(const EFI_GUID &Name, std::vector<Section> Sections);
  // Every ReadSection answers with this status.
  void FailReadSection(std::optional<EFI_STATUS> Status) { ReadFailure = Status; }
  const std::vector<ReadSectionCall> &Reads() const { return Calls; }

  EFI_STATUS ReadSection(const EFI_GUID *Name, EFI_SECTION_TYPE Type, UINTN Instance,
                         VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);

private:
  struct Record {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    FirmwareVolume *Owner;
  } Interface{};
  DxeCore &Core;
  std::vector<std::pair<EFI_GUID, std::vector<Section>>> Files;
  std::optional<EFI_STATUS> ReadFailure;
  std::vector<ReadSectionCall> Calls;
};

// ANIMATION_PLATFORM_PROTOCOL as the platform component would install it.
class AnimationPlatform {
public:
  struct Call {
    std::string Member; // "GetAnimationEnable", "FrameNotifyPrepare", "FrameNotify"
    std::vector<UINTN> Arguments;
  };

  explicit AnimationPlatform(DxeCore &Core, uint16_t Enable = 1);
  AnimationPlatform(const AnimationPlatform &) = delete;
  AnimationPlatform &operator=(const AnimationPlatform &) = delete;
  // GetAnimationEnable: fails with Status without writing the word when set.
  void SetEnable(uint16_t Word, std::optional<EFI_STATUS> Failure = std::nullopt) {
    Enable = Word;
    EnableFailure = Failure;
  }
  void FailPrepare(std::optional<EFI_STATUS> Status) { PrepareFailure = Status; }
  const std::vector<Call> &Calls() const { return Log; }
  size_t CountOf(const std::string &Member) const;
  ANIMATION_PLATFORM_PROTOCOL *Protocol() { return &Interface.Protocol; }
  // Runs on every FrameNotify (a test can press a key there).
  std::function<void()> OnFrameNotify;

  EFI_STATUS GetEnable(UINT16 *Word);
  EFI_STATUS Prepare(UINT16 Value);
  EFI_STATUS Notify(UINTN Kind, UINTN Argument1, UINTN Argument2);

private:
  struct Record {
    ANIMATION_PLATFORM_PROTOCOL Protocol;
    AnimationPlatform *Owner;
  } Interface{};
  uint16_t Enable;
  std::optional<EFI_STATUS> EnableFailure, PrepareFailure;
  std::vector<Call> Log;
};

} // namespace sim
