// What the units of one simulated boot share: the board's devices and cores that live
// across phases, and the helpers more than one phase uses. Simulation.cpp is the boot's
// script; each phase is in a unit of its own (SimulationPei.cpp, SimulationDxe.cpp, ...).
#pragma once

#include "Simulation.h"

#include "LogoDelays.h"
#include "Views.h"

#include "AnimatedLogoDxe/AnimatedLogoDxe.h"
#include "Include/HwMonitor.h"
#include "Include/RegulatorInterfaces.h"
#include "Include/SetupConfiguration.h"
#include "Simulator/Core/BootScript.h"
#include "Simulator/Core/Dispatcher.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/PeiCore.h"
#include "Simulator/Core/Png.h"
#include "Simulator/Core/SmbusHost.h"
#include "Simulator/Core/SmmCore.h"
#include "Simulator/Core/ImageCall.h"
#include "Simulator/Core/Pei32Layouts.h"
#include "Simulator/Devices/AnimationDevices.h"
#include "Simulator/Devices/FirmwareVolumeImage.h"
#include "Simulator/Devices/GpeWakePorts.h"
#include "Simulator/Devices/HardwareMonitor.h"
#include "Simulator/Devices/NvramClearDevices.h"
#include "Simulator/Devices/StorageRegulatorGpio.h"
#ifdef FW_HAVE_EMULATOR
#include "Simulator/Emulator/Coverage.h"
#include "Simulator/Emulator/EfiRunner.h"
#include "Simulator/Emulator/GdbServer.h"
#include "Simulator/Emulator/ReferencePei.h"
#endif
#include "Tools/Descriptions/Descriptions.h"
#include "Tools/fvpack/FvPack.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace boardsim {

namespace fs = std::filesystem;
using nlohmann::json;

// The board's devices and the cores that live across phases.
struct Simulation::Devices {
  sim::HardwareMonitor *Hwm = nullptr;
  sim::PciConfigSpace *Lpc = nullptr;
  sim::GpeWakePorts *Wake = nullptr;
  std::unique_ptr<sim::StorageRegulatorGpio> Platform;
  std::unique_ptr<sim::NvramClearDevices> Nvram;
  // DXE and SMM stay up from DXE to the end: SMI handlers live in SMRAM.
  std::unique_ptr<sim::DxeCore> Dxe;
  std::unique_ptr<sim::SmmCore> Smm;
  std::unique_ptr<sim::GraphicsOutput> Gop;
  std::unique_ptr<sim::ConsoleControl> Console;
  std::unique_ptr<sim::FirmwareVolume> Volume;
  std::unique_ptr<sim::AnimationPlatform> Animation;
  struct Frame {
    uint32_t Width, Height;
    std::vector<uint32_t> Pixels;
  };
  std::vector<Frame> Frames;
  std::vector<uint32_t> LastScreen;
  std::vector<uint8_t> Logo; // the GIF the volume serves, when the simulation put it there
  // The modules each phase dispatches, in file order: from the flash image's volume
  // when the shipping images run, else from the board's descriptions.
  struct ModuleFile {
    sim::DispatchModule Dispatch;
    std::string Entry;
    sim::ImageSource Source;
  };
  std::vector<ModuleFile> PeiFiles, DxeFiles;
  std::vector<uint8_t> FlashBefore; // the part's bytes before the first boot
  bool FromFlash = false;
  sim::ParsedVolume FlashVolume; // the module volume, when booting from flash
  std::vector<uint8_t> HostPeiVolume; // the PEI files of the host images, for the PEI core's walk
  size_t FramesShown = 0;
  bool KeyForced = false;
  unsigned PollsBeforeForcedKey = 0;
};

inline std::string GuidName(const EFI_GUID &G) {
  fwdesc::Guid Bytes;
  std::memcpy(Bytes.data(), &G, sizeof G);
  return fwdesc::BuiltInBoard().GuidName(Bytes);
}

inline std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw std::runtime_error("cannot read " + Path);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

template <typename ModuleFiles> std::vector<sim::DispatchModule> Dispatched(const ModuleFiles &Files) {
  std::vector<sim::DispatchModule> Out;
  for (const auto &F : Files) {
    Out.push_back(F.Dispatch);
  }
  return Out;
}

// The name an entry point's span carries: its symbol, where the description gives it.
inline std::string EntryName(const std::string &Module, const std::string &Entry) {
  return Entry.empty() ? Module + " entry" : Entry;
}

template <typename F>
auto Simulation::Spanned(const std::string &Name, const std::string &Category,
                         const std::string &Track, F &&Fn) {
  // Closed by a destructor, so a call that ends in a board reset still gets its span.
  struct Close {
    Simulation &Self;
    Span Record;
    ~Close() {
      Record.End = Self.Board->GetTrace().Size();
      Self.M.Spans.push_back(std::move(Record));
    }
  } C{*this, {Name, Category, Board->CurrentPhase(), Track, Board->GetTrace().Size(), 0}};
  return Fn();
}

} // namespace boardsim
