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
#endif
#include "Tools/Descriptions/Descriptions.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

extern const unsigned char kDefaultLogo[];
extern const std::size_t kDefaultLogoSize;

namespace boardsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID_VALUE;
const EFI_GUID kHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kRootBridgeGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;
const EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID kPeriodicGuid = EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL_GUID_VALUE;
const EFI_GUID kSxGuid = EFI_SMM_SX_DISPATCH_PROTOCOL_GUID_VALUE;
const EFI_GUID kReadOnlyVariableGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
const EFI_GUID kUp62PpiGuid = UP62_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kIsl6PpiGuid = ISL6_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kGpioPpiGuid = GPIO_OUTPUT_PPI_GUID_VALUE;
const EFI_GUID kUp62ProtocolGuid = UP62_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kIsl6ProtocolGuid = ISL6_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kLogoFileGuid = ANIMATED_LOGO_FILE_GUID_VALUE;

constexpr uint8_t kOldNvramByte = 0x5A; // what the NVRAM area held before any erase
constexpr size_t kMaxSavedFrames = 64;

EFI_GUID ToEfiGuid(const fwdesc::Guid &G) {
  EFI_GUID Out;
  std::memcpy(&Out, G.data(), sizeof Out);
  return Out;
}

std::string GuidName(const EFI_GUID &G) {
  fwdesc::Guid Bytes;
  std::memcpy(Bytes.data(), &G, sizeof G);
  return fwdesc::BuiltInBoard().GuidName(Bytes);
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw std::runtime_error("cannot read " + Path);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

sim::FlashMaker MakerOf(const std::string &Part) {
  static const std::pair<const char *, sim::FlashMaker> Makers[] = {
      {"st", sim::FlashMaker::St},           {"spansion", sim::FlashMaker::Spansion},
      {"pmc", sim::FlashMaker::Pmc},         {"sst", sim::FlashMaker::Sst},
      {"macronix", sim::FlashMaker::Macronix}, {"winbond", sim::FlashMaker::Winbond}};
  for (const auto &[Name, Maker] : Makers) {
    if (Part == Name) {
      return Maker;
    }
  }
  return sim::FlashMaker::Unknown;
}

} // namespace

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
  size_t FramesShown = 0;
  bool KeyForced = false;
  unsigned PollsBeforeForcedKey = 0;
};

namespace {

template <typename ModuleFiles> std::vector<sim::DispatchModule> Dispatched(const ModuleFiles &Files) {
  std::vector<sim::DispatchModule> Out;
  for (const auto &F : Files) {
    Out.push_back(F.Dispatch);
  }
  return Out;
}

// The name an entry point's span carries: its symbol, where the description gives it.
std::string EntryName(const std::string &Module, const std::string &Entry) {
  return Entry.empty() ? Module + " entry" : Entry;
}

} // namespace

Simulation::Simulation(Scenario Scn, Options Opt)
    : S(std::move(Scn)), O(std::move(Opt)), Board(std::make_unique<sim::Board>()),
      Dev(std::make_unique<Devices>()) {}

Simulation::~Simulation() {
  ShutDown();
  Debugger.reset();
  Runner.reset();
}

#ifdef FW_HAVE_EMULATOR
bool Simulation::CanRunEfiImages() { return true; }
void Simulation::RunnerDeleter::operator()(emu::EfiRunner *R) const { delete R; }
void Simulation::RunnerDeleter::operator()(emu::GdbServer *G) const { delete G; }
#else
bool Simulation::CanRunEfiImages() { return false; }
// Never made in this build.
void Simulation::RunnerDeleter::operator()(emu::EfiRunner *) const {}
void Simulation::RunnerDeleter::operator()(emu::GdbServer *) const {}
#endif

// Where this build's UEFI image of Module is.
static std::string EfiImagePath(const std::string &Module) {
#ifdef FW_HAVE_EMULATOR
  return emu::EfiRunner::ImagePath(Module);
#else
  throw std::runtime_error("this build has no emulator to run the .efi images on "
                           "(Debian's libunicorn-dev; ./dev boot --images efi installs it)");
#endif
}

std::string Simulation::DefaultFlashImage() {
  const char *File = std::getenv("FW_FLASH_IMAGE");
#ifdef FW_FLASH_IMAGE
  return File ? File : FW_FLASH_IMAGE;
#else
  return File ? File : "Board.flash";
#endif
}

// The firmware's interfaces go before the cores that hold them, the cores before the
// board; only one set of cores exists at a time, so a finished run lets go of its own.
void Simulation::ShutDown() {
  if (!Dev) {
    return;
  }
  Dev->Animation.reset();
  Dev->Volume.reset();
  Dev->Console.reset();
  Dev->Gop.reset();
  Dev->Smm.reset();
  Dev->Dxe.reset();
}

void Simulation::Emit(const std::string &Text) {
  Out += Text;
  if (O.Echo) {
    std::fputs(Text.c_str(), stdout);
    std::fflush(stdout);
  }
}

void Simulation::Outcome(const std::string &Module, const std::string &Phase, uint64_t Status,
                         bool Ran, const std::string &Note) {
  M.Modules.push_back({Module, Phase, Status, Ran, Note});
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

// ---------------------------------------------------------------------------
// The firmware: what lies in flash and what each phase dispatches

// The host images: the board's descriptions give the files in volume order with
// their dependency expressions, so both kinds of boot dispatch alike. The flash part
// holds old contents everywhere, so an erase (and only where it happens) shows.
void Simulation::LoadFirmware() {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  std::fill(Flash.Bytes().begin(), Flash.Bytes().end(), kOldNvramByte);
  if (O.EfiImages) {
    LoadFlashImage();
  } else {
    for (const fwdesc::Module &Module : Desc.Modules) {
      Devices::ModuleFile F{{Module.Name, ToEfiGuid(Module.FileGuid), Module.Depex},
                            Module.EntryPoint,
                            sim::ImageLoader::ImagePath(Module.Name)};
      (Module.Type == fwdesc::ModuleType::Peim ? Dev->PeiFiles : Dev->DxeFiles).push_back(std::move(F));
    }
  }
  Dev->FlashBefore = Flash.Bytes();
}

// The shipping images: the flash image goes into the board's part whole; the board
// has run before, so its NVRAM area holds old variables (the same old contents as a
// host boot's). The cores find the modules by walking the module volume where the
// board keeps it; a file the walk finds malformed is left out with one line.
void Simulation::LoadFlashImage() {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  std::string Path = O.FlashImage.empty() ? DefaultFlashImage() : O.FlashImage;
  std::vector<uint8_t> Image = ReadFile(Path);
  if (Image.size() != Flash.Bytes().size()) {
    throw std::runtime_error("flash image " + Path + " holds " + std::to_string(Image.size()) +
                             " bytes; the board's flash part holds " + std::to_string(Flash.Bytes().size()));
  }
  if (Desc.VolumeOffset + Desc.VolumeSize > Image.size() || Desc.NvramOffset + Desc.NvramSize > Image.size()) {
    throw std::runtime_error("the board's description places its areas outside its flash part");
  }
  std::copy(Image.begin(), Image.end(), Flash.Bytes().begin());
  std::fill_n(Flash.Bytes().begin() + (std::ptrdiff_t)Desc.NvramOffset, Desc.NvramSize, kOldNvramByte);
  Dev->FromFlash = true;
  M.FlashImage = Path;

  std::span<const uint8_t> Volume(Flash.Bytes().data() + Desc.VolumeOffset, Desc.VolumeSize);
  Dev->FlashVolume = sim::ParseVolume(Volume, Desc.VolumeOffset);
  M.FlashProblems = Dev->FlashVolume.Problems;
  const uint64_t VolumeBase = Flash.WindowBase() + Desc.VolumeOffset;
  for (const sim::VolumeFile &File : Dev->FlashVolume.Files) {
    bool Peim = File.Type == sim::kFvFileTypePeim;
    if (!Peim && File.Type != sim::kFvFileTypeDriver && File.Type != sim::kFvFileTypeCombinedSmmDxe) {
      continue; // not a module: the logo, raw data
    }
    fwdesc::Guid Name;
    std::memcpy(Name.data(), &File.Name, sizeof File.Name);
    const fwdesc::Module *Known = Desc.FindByGuid(Name);
    std::string Module = !File.UiName.empty() ? File.UiName : Known ? Known->Name : GuidName(File.Name);
    const sim::VolumeSection *Image = File.First(sim::kFvSectionPe32);
    if (Image == nullptr) {
      M.FlashProblems.push_back("flash offset " + Hex(Desc.VolumeOffset + File.Offset) + ": " + Module +
                                (File.First(sim::kFvSectionTe) ? ": a TE image, which this core does not load"
                                                               : ": no PE32 section") +
                                "; file skipped");
      continue;
    }
    const sim::VolumeSection *Depex = File.First(Peim ? sim::kFvSectionPeiDepex : sim::kFvSectionDxeDepex);
    Devices::ModuleFile F;
    F.Dispatch.Name = Module;
    F.Dispatch.File = File.Name;
    if (Depex != nullptr) {
      F.Dispatch.Depex = std::vector<uint8_t>(Volume.begin() + (std::ptrdiff_t)Depex->Offset,
                                              Volume.begin() + (std::ptrdiff_t)(Depex->Offset + Depex->Size));
    }
    F.Entry = Known ? Known->EntryPoint : std::string();
    F.Source.FlashAddress = VolumeBase + Image->Offset;
    F.Source.FlashSize = Image->Size;
    std::string Efi = EfiImagePath(Module);
    F.Source.MapPath = Efi.substr(0, Efi.size() - 4) + ".map";
    (Peim ? Dev->PeiFiles : Dev->DxeFiles).push_back(std::move(F));
  }
  for (const std::string &Problem : M.FlashProblems) {
    Emit("Flash image " + Path + ": " + Problem + "\n");
  }
}

// What never ran in a phase, with what it waits for.
void Simulation::RecordNotDispatched(const std::vector<sim::NotDispatched> &Waiting, const std::string &Phase) {
  for (const sim::NotDispatched &N : Waiting) {
    NotDispatchedModule Row{N.Module, Phase, N.Reason, {}};
    for (const EFI_GUID &G : N.WaitsFor) {
      Row.WaitsFor.push_back(GuidName(G));
    }
    M.NotDispatched.push_back(std::move(Row));
  }
}

// ---------------------------------------------------------------------------
// The board

void Simulation::BuildBoard() {
  sim::Board &B = *Board;
  B.Cpu().Cpuid[1] = {S.CpuSignature, 0, 0, 0};
  Dev->Lpc = &B.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  B.AddPci(Dev->Lpc);
  sim::SetRtcPowerFailed(*Dev->Lpc, S.RtcPowerLost);

  if (S.HardwareMonitor.Present) {
    Dev->Hwm = &B.Own<sim::HardwareMonitor>(B);
    sim::HardwareMonitor &H = *Dev->Hwm;
    H.Register(0x72) = S.HardwareMonitor.TemperatureProfile.front();
    H.Register(0x74) = S.HardwareMonitor.Temperature2;
    H.Register(0x82) = 0x7F; // limit as the monitor powers up
    const uint8_t FanRegisters[3] = {0xA0, 0xB0, 0xC0};
    for (int Fan = 0; Fan < 3; Fan++) {
      H.Register(FanRegisters[Fan]) = (uint8_t)(S.HardwareMonitor.FanCounts[Fan] >> 8);
      H.Register(FanRegisters[Fan] + 1) = (uint8_t)S.HardwareMonitor.FanCounts[Fan];
    }
    // Voltage slots 1..7 read registers 0x21, 0x20, 0x24, 0x25, 0x23, 0x26, 0x22.
    const uint8_t VoltageRegisters[7] = {0x21, 0x20, 0x24, 0x25, 0x23, 0x26, 0x22};
    for (int Slot = 0; Slot < 7; Slot++) {
      H.Register(VoltageRegisters[Slot]) = S.HardwareMonitor.VoltagesRaw[Slot];
    }
  }

  Dev->Platform = std::make_unique<sim::StorageRegulatorGpio>(
      sim::AddStorageRegulatorGpio(B, S.StorageClassWord[0], S.StorageClassWord[1]));
  if (S.Faults.SmbusFails) {
    Dev->Platform->Up62.FailWhen([](sim::Direction, uint8_t) { return true; });
    Dev->Platform->Isl6.FailWhen([](sim::Direction, uint8_t) { return true; });
  }
  Dev->Wake = &B.Own<sim::GpeWakePorts>(B);

  Dev->Nvram = std::make_unique<sim::NvramClearDevices>(
      sim::AddNvramClearDevices(B, sim::KnownFlashPart(MakerOf(S.Flash.Part))));
  LoadFirmware();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  for (unsigned Block : S.Flash.FailingBlocks) {
    Flash.RefuseErase((uint32_t)Desc.NvramOffset + Block * 0x1000, 0x1000);
  }
  Dev->Nvram->Spi.SetDoneNeverComes(S.Flash.DoneBitNeverSet);

  if (S.Setup.Present) {
    B.Variables().Set(SETUP_VARIABLE_NAME, kSetupGuid, SetupBytes(S.Setup));
  }
  B.Variables().GrowOnRetry(S.Faults.SetupGrowsOnRetry);
}

// ---------------------------------------------------------------------------
// PEI

bool Simulation::RunPei(const std::string &Label, bool S3Resume) {
  sim::Board &B = *Board;
  sim::PeiCore Pei(B);
  B.SetPhase(Label);
  Pei.SetBootMode(S3Resume ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION);
  if (S.Faults.GetBootModeFails) {
    Pei.FailGetBootMode(EFI_DEVICE_ERROR);
  }
  if (!S.Platform.ReadOnlyVariablePpi) {
    Pei.HidePpi(kReadOnlyVariableGuid);
  }
  if (S.Platform.Smbus) {
    Dev->Platform->Smbus.InstallPpi(Pei);
  }

  bool Reset = false;
  std::string Running;
  try {
    sim::DispatchHooks Hooks;
    Hooks.Installed = [&](const EFI_GUID &G) { return Pei.HasPpi(G); };
    Hooks.Name = GuidName;
    Hooks.Start = [&](size_t Index) {
      const Devices::ModuleFile &F = Dev->PeiFiles[Index];
      Running = F.Dispatch.Name;
      try {
        EFI_STATUS Status = Spanned(EntryName(F.Dispatch.Name, F.Entry), "entry", F.Dispatch.Name, [&] {
          return Pei.LoadAndStart(F.Dispatch.Name, F.Source, F.Entry);
        });
        Outcome(F.Dispatch.Name, Label, Status, true);
      } catch (const sim::BoardStop &) {
        throw;
      } catch (const std::exception &E) {
        Outcome(F.Dispatch.Name, Label, 0, false, E.what());
      }
    };
    RecordNotDispatched(sim::DispatchPei(Dispatched(Dev->PeiFiles), Hooks), Label);
  } catch (const sim::BoardReset &) {
    Outcome(Running, Label, 0, true, "reset the board through port 0xCF9");
    RecordNvram(Label);
    Reset = true;
  }
  Emit(text::PeiModules(M, Label));
  if (Reset) {
    return false;
  }
  if (!S3Resume) {
    RunPeiConsumer(Pei);
  }
  return true;
}

void Simulation::RunPeiConsumer(sim::PeiCore &Pei) {
  sim::Board &B = *Board;
  B.SetPhase("pei-consumer");
  // A call's span lies on the track of the module that serves it.
  auto Call = [&](const std::string &What, auto &&Fn) {
    const char *Module = What.rfind("UP62", 0) == 0   ? "RegulatorUp62Pei"
                         : What.rfind("ISL6", 0) == 0 ? "RegulatorIsl6Pei"
                                                      : "GpioOutputPei";
    EFI_STATUS Status = Spanned(What, "call", Module, Fn);
    M.PeiConsumer.push_back({What, Status, std::nullopt});
  };
  auto *Up62 = static_cast<const UP62_REGULATOR_PPI *>(Pei.FindPpi(kUp62PpiGuid));
  auto *Isl6 = static_cast<const ISL6_REGULATOR_PPI *>(Pei.FindPpi(kIsl6PpiGuid));
  auto *Gpio = static_cast<const GPIO_OUTPUT_PPI *>(Pei.FindPpi(kGpioPpiGuid));
  B.AsImage("pei-consumer", [&] {
    // A PEI image's PPI keeps its 32-bit layout (sim::pei32).
    if (Up62 != nullptr) {
      VOID *Self = const_cast<VOID *>(static_cast<const VOID *>(Up62));
      Call("UP62 SetRegister1HighNibble(0xA)", [&] {
        return sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister1HighNibble, FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister1HighNibble), Self, Pei.Services(), 0xA);
      });
      Call("UP62 SetRegister1LowNibble(0x3)", [&] {
        return sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister1LowNibble, FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister1LowNibble), Self, Pei.Services(), 0x3);
      });
      Call("UP62 SetRegister2LowNibble(0x5)", [&] {
        return sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister2LowNibble, FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister2LowNibble), Self, Pei.Services(), 0x5);
      });
    }
    if (Isl6 != nullptr) {
      VOID *Self = const_cast<VOID *>(static_cast<const VOID *>(Isl6));
      Call("ISL6 WriteRegister0(0x9C)", [&] {
        return sim::CallPpi(Isl6, &ISL6_REGULATOR_PPI::WriteRegister0, FW_OFFSET_OF(sim::pei32::Isl6RegulatorPpi, WriteRegister0), Self, Pei.Services(), 0x9C);
      });
    }
    if (Gpio != nullptr) {
      VOID *Self = const_cast<VOID *>(static_cast<const VOID *>(Gpio));
      Call("GPIO SetGpioBits2And3(2)", [&] {
        return sim::CallPpi(Gpio, &GPIO_OUTPUT_PPI::SetGpioBits2And3, FW_OFFSET_OF(sim::pei32::GpioOutputPpi, SetGpioBits2And3), Self, Pei.Services(), 2);
      });
      Call("GPIO SetGpioBit4(1)", [&] {
        return sim::CallPpi(Gpio, &GPIO_OUTPUT_PPI::SetGpioBit4, FW_OFFSET_OF(sim::pei32::GpioOutputPpi, SetGpioBit4), Self, Pei.Services(), 1);
      });
    }
    return 0;
  });
  RecordPlatformState("after PEI");
  Emit(text::PeiConsumer(M));
}

void Simulation::RecordPlatformState(const std::string &When) {
  sim::StorageRegulatorGpio &P = *Dev->Platform;
  PlatformState State;
  State.When = When;
  for (uint8_t Register = 0; Register < 3; Register++) {
    State.Up62[Register] = P.Up62.Register(Register);
  }
  State.Isl6 = P.Isl6.Register(0);
  State.GpioUseSelect = P.Gpio.Byte(0x500);
  State.GpioIoSelect = P.Gpio.Byte(0x504);
  State.GpioLevel = P.Gpio.Byte(0x50C);
  M.Platform.push_back(State);
}

void Simulation::RecordNvram(const std::string &Phase) {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  const size_t First = Desc.NvramOffset, Size = Desc.NvramSize;
  NvramState N;
  N.Phase = Phase;
  N.Part = Flash.Part().Name;
  N.Base = Flash.WindowBase() + First;
  N.AreaBytes = (uint32_t)Size;
  for (size_t Index = 0; Index < Flash.Bytes().size(); Index++) {
    bool Inside = Index >= First && Index < First + Size;
    uint8_t Byte = Flash.Bytes()[Index];
    N.ErasedBytes += Inside && Byte == 0xFF;
    N.BytesChangedOutside += !Inside && Byte != Dev->FlashBefore[Index];
  }
  N.RtcPowerFailureBit = (Dev->Lpc->Byte(sim::kRtcStatusRegister) & sim::kRtcPowerFailed) != 0;
  N.Resets = Dev->Nvram->Reset.Resets().size();
  M.Nvram = N;
}

// ---------------------------------------------------------------------------
// DXE

void Simulation::RunDxe() {
  sim::Board &B = *Board;
  Dev->Dxe = std::make_unique<sim::DxeCore>(B);
  sim::DxeCore &Core = *Dev->Dxe;
  Dev->Smm = std::make_unique<sim::SmmCore>(Core);
  B.SetPhase("dxe");

  // The other firmware's interfaces, as the scenario has them.
  if (!S.Platform.PciRootBridge) {
    Core.HideProtocol(kRootBridgeGuid);
  }
  if (!S.Platform.SmmBase) {
    Core.HideProtocol(kSmmBaseGuid);
  }
  if (!S.Platform.PeriodicTimerDispatch) {
    Core.HideProtocol(kPeriodicGuid);
  }
  if (!S.Platform.SxDispatch) {
    Core.HideProtocol(kSxGuid);
  }
  if (S.Platform.Smbus) {
    Dev->Platform->Smbus.InstallProtocol(Core);
  }
  if (S.Platform.BootScriptSave) {
    Dev->Platform->BootScript.InstallProtocol(Core);
  }
  if (S.Platform.GraphicsOutput) {
    Dev->Gop = std::make_unique<sim::GraphicsOutput>(Core, S.ScreenWidth, S.ScreenHeight);
  }
  if (S.Platform.ConsoleControl) {
    Dev->Console = std::make_unique<sim::ConsoleControl>(Core);
  }
  if (S.Platform.AnimationPlatform) {
    Dev->Animation = std::make_unique<sim::AnimationPlatform>(Core, S.Platform.AnimationEnableWord);
  }
  if (S.Platform.FirmwareVolume) {
    Dev->Volume = std::make_unique<sim::FirmwareVolume>(Core, "Fv0");
    if (!S.FirmwareVolumeFile.empty()) {
      // The board's flash volume as fvpack packs it: the logo is served out of it.
      std::string Error;
      if (!sim::AddFilesFromVolume(*Dev->Volume, ReadFile(S.FirmwareVolumeFile), Error)) {
        throw std::runtime_error("firmware volume " + S.FirmwareVolumeFile + ": " + Error);
      }
      M.VolumeFile = S.FirmwareVolumeFile;
    } else if (Dev->FromFlash && S.LogoFile.empty()) {
      // The flash volume's files are the board's volume protocol's (the logo among them).
      const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
      std::span<const uint8_t> Volume(Dev->Nvram->Flash.Bytes().data() + Desc.VolumeOffset, Desc.VolumeSize);
      sim::AddFilesFromVolume(*Dev->Volume, Volume, Dev->FlashVolume);
      for (const sim::VolumeFile &File : Dev->FlashVolume.Files) {
        const sim::VolumeSection *Raw = File.First(sim::kFvSectionRaw);
        if (File.Name == kLogoFileGuid && Raw != nullptr) {
          Dev->Logo.assign(Volume.begin() + (std::ptrdiff_t)Raw->Offset,
                           Volume.begin() + (std::ptrdiff_t)(Raw->Offset + Raw->Size));
        }
      }
    } else {
      Dev->Logo.assign(kDefaultLogo, kDefaultLogo + kDefaultLogoSize);
      if (!S.LogoFile.empty()) {
        Dev->Logo = ReadFile(S.LogoFile);
      }
      Dev->Volume->AddFile(kLogoFileGuid, {{EFI_SECTION_RAW, Dev->Logo}});
    }
  }
  Core.KeyAfterPolls(S.KeyAfterPolls);
  if (S.Faults.PciWriteFails) {
    Core.FailPciWrite(EFI_DEVICE_ERROR);
  }
  if (S.Faults.FailAllocationNumber != 0) {
    Core.FailAllocation(S.Faults.FailAllocationNumber);
  }

  EnumeratePci();

  // The SMRAM copy's entry point runs inside the first copy's: its span starts when
  // the SMM core starts it and ends with the copy's last access.
  std::optional<size_t> SmmEntryStart;
  Dev->Smm->BeforeSmmEntry([&] { SmmEntryStart = B.GetTrace().Size(); });
  sim::DispatchHooks Hooks;
  Hooks.Installed = [&](const EFI_GUID &G) { return Core.Has(G); };
  Hooks.Name = GuidName;
  Hooks.Start = [&](size_t Index) {
    const Devices::ModuleFile &F = Dev->DxeFiles[Index];
    const std::string &Name = F.Dispatch.Name;
    const std::string Entry = EntryName(Name, F.Entry);
    SmmEntryStart.reset();
    try {
      EFI_STATUS Status = Spanned(Entry, "entry", Name, [&] { return Core.LoadAndStart(Name, F.Source, F.Entry); });
      std::string Note;
      for (const auto &Image : Dev->Smm->Images()) {
        if (Image.Name.rfind(Name, 0) == 0) {
          Note = "SMRAM copy's entry returned " + StatusText(Image.EntryStatus);
          if (SmmEntryStart) {
            size_t End = *SmmEntryStart;
            const auto &All = B.GetTrace().All();
            for (size_t At = *SmmEntryStart; At < All.size(); At++) {
              End = All[At].Image == Image.Name ? At + 1 : End;
            }
            M.Spans.push_back({Entry + " (SMRAM copy)", "entry", "dxe", Image.Name, *SmmEntryStart, End});
          }
        }
      }
      Outcome(Name, "dxe", Status, true, Note);
    } catch (const sim::BoardStop &) {
      throw;
    } catch (const std::exception &E) {
      Outcome(Name, "dxe", 0, false, E.what());
    }
  };
  RecordNotDispatched(sim::DispatchDxe(Dispatched(Dev->DxeFiles), Hooks), "dxe");
  Dev->Smm->BeforeSmmEntry(nullptr);
  M.LpcDecode84 = Dev->Lpc->Read32(0x84);
  M.LpcPeriodicSmiA0 = Dev->Lpc->Read32(0xA0);
  M.SmramCopies = Dev->Smm->Images().size();
  M.PeriodicHandlers = Dev->Smm->PeriodicHandlers().size();
  M.SleepHandlers = Dev->Smm->SxHandlers().size();
  if (!Dev->Smm->Communications().empty()) {
    const auto &Last = Dev->Smm->Communications().back();
    M.SmmCommunicate = RunModel::Communication{Dev->Smm->Communications().size(), Last.Image,
                                               Last.Bytes.size(),
                                               Last.Bytes.size() > 32 ? Last.Bytes[32] : 0u};
  }
  Emit(text::Dxe(M));

  RunDxeConsumer();
}

void Simulation::EnumeratePci() {
  sim::PcieRootPort &Port = Dev->Platform->RootPort;
  Port.Byte(sim::PcieRootPort::SecondaryBusRegister) = 1;
  Port.Byte(sim::PcieRootPort::SubordinateBusRegister) = 1;
  for (unsigned F = 0; F < 2; F++) {
    sim::StorageFunction &Fn = Dev->Platform->Storage.Function(F);
    if (!Fn.Present()) {
      continue;
    }
    const uint32_t Io = 0xE000 + F * 0x40;
    const uint32_t Bars[6] = {Io | 1, (Io + 0x10) | 1, (Io + 0x18) | 1, (Io + 0x20) | 1,
                              (Io + 0x30) | 1, 0xF7F00000u + F * 0x1000};
    for (unsigned Bar = 0; Bar < 6; Bar++) {
      Fn.Write32((uint8_t)(0x10 + Bar * 4), Bars[Bar]);
    }
    Fn.Write32(0x3C, 0x0000010B + F); // interrupt pin A, line 11 + function
  }

}

void Simulation::RunDxeConsumer() {
  sim::Board &B = *Board;
  sim::DxeCore &Core = *Dev->Dxe;
  B.SetPhase("consumer");
  auto *Hwm = static_cast<HW_MONITOR_PROTOCOL *>(Core.Find(kHwMonitorGuid));
  M.HwMonitorInstalled = Hwm != nullptr;
  if (Hwm != nullptr) {
    const struct {
      const char *Label;
      HW_MONITOR_READ HW_MONITOR_PROTOCOL::*Slot;
      const char *Function;
      const char *Unit;
    } Rows[] = {
        {"Temperature 1", &HW_MONITOR_PROTOCOL::ReadTemperature1, "ReadTemperature1", "°C"},
        {"Temperature 2", &HW_MONITOR_PROTOCOL::ReadTemperature2, "ReadTemperature2", "°C"},
        {"Fan 1", &HW_MONITOR_PROTOCOL::ReadFanSpeed1, "ReadFanSpeed1", "RPM"},
        {"Fan 2", &HW_MONITOR_PROTOCOL::ReadFanSpeed2, "ReadFanSpeed2", "RPM"},
        {"Fan 3", &HW_MONITOR_PROTOCOL::ReadFanSpeed3, "ReadFanSpeed3", "RPM"},
        {"Voltage 1", &HW_MONITOR_PROTOCOL::ReadVoltage1, "ReadVoltage1", "mV"},
        {"Voltage 2", &HW_MONITOR_PROTOCOL::ReadVoltage2, "ReadVoltage2", "mV"},
        {"Voltage 3", &HW_MONITOR_PROTOCOL::ReadVoltage3, "ReadVoltage3", "mV"},
        {"Voltage 4", &HW_MONITOR_PROTOCOL::ReadVoltage4, "ReadVoltage4", "mV"},
        {"Voltage 5", &HW_MONITOR_PROTOCOL::ReadVoltage5, "ReadVoltage5", "mV"},
        {"Voltage 6", &HW_MONITOR_PROTOCOL::ReadVoltage6, "ReadVoltage6", "mV"},
        {"Voltage 7", &HW_MONITOR_PROTOCOL::ReadVoltage7, "ReadVoltage7", "mV"},
    };
    for (const auto &Row : Rows) {
      UINT64 Value = 0;
      EFI_STATUS Status = Spanned(std::string("HW_MONITOR ") + Row.Function, "call", "HwMonitorDxe", [&] {
        return Core.AsImage("consumer", [&] { return sim::CallImage(Hwm->*Row.Slot, Hwm, &Value); });
      });
      M.Sensors.push_back({Row.Label, Value, Row.Unit, Status});
    }
    Spanned("HW_MONITOR ProgramFanControl", "call", "HwMonitorDxe", [&] {
      return Core.AsImage("consumer", [&] {
        return sim::CallImage(Hwm->ProgramFanControl, Hwm, S.FanControl[0], S.FanControl[1],
                              S.FanControl[2], S.FanControl[3]);
      });
    });
    if (Dev->Hwm != nullptr) {
      FanControlState Fan;
      std::copy(std::begin(S.FanControl), std::end(S.FanControl), Fan.Arguments);
      for (uint8_t Index : {0x67, 0x94, 0x96, 0x98, 0x9B, 0xA3, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
                            0xAC, 0xAD, 0xAE, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE}) {
        Fan.Registers[Index] = Dev->Hwm->Register(Index);
      }
      M.FanControl = Fan;
    }
  }

  auto *Up62 = static_cast<UP62_REGULATOR_PROTOCOL *>(Core.Find(kUp62ProtocolGuid));
  auto *Isl6 = static_cast<ISL6_REGULATOR_PROTOCOL *>(Core.Find(kIsl6ProtocolGuid));
  auto Call = [&](const std::string &What, auto &&Fn, UINT64 *Value = nullptr) {
    EFI_STATUS Status = Spanned(What, "call", What.rfind("UP62", 0) == 0 ? "RegulatorUp62Dxe" : "RegulatorIsl6Dxe", Fn);
    M.DxeConsumer.push_back({What, Status, Value ? std::optional<uint64_t>(*Value) : std::nullopt});
  };
  Core.AsImage("consumer", [&] {
    if (Up62 != nullptr) {
      Call("UP62 SetRegister1LowNibble(0x7)", [&] { return sim::CallImage(Up62->SetRegister1LowNibble, Up62, 0x7); });
    }
    if (Isl6 != nullptr) {
      UINT64 Value = 0;
      Call("ISL6 ReadRegister0", [&] { return sim::CallImage(Isl6->ReadRegister0, Isl6, &Value); }, &Value);
      Call("ISL6 WriteRegister0(0x5D)", [&] { return sim::CallImage(Isl6->WriteRegister0, Isl6, 0x5D); });
    }
    return 0;
  });
  RecordPlatformState("after DXE");
  Emit(text::DxeConsumer(M));
}

// ---------------------------------------------------------------------------
// Ready to boot

void Simulation::RunReadyToBoot() {
  sim::Board &B = *Board;
  sim::DxeCore &Core = *Dev->Dxe;
  B.SetPhase("ready-to-boot");
  size_t ScriptBefore = Dev->Platform->BootScript.Entries().size();

  if (Dev->Gop != nullptr) {
    Dev->Gop->AfterBlt = [this, &Core](const sim::GraphicsOutput &Gop, const sim::GraphicsOutput::BltCall &Call) {
      if (Call.Operation != EfiBltBufferToVideo) {
        return;
      }
      Dev->FramesShown++;
      if (Dev->Frames.size() < kMaxSavedFrames) {
        Devices::Frame F{(uint32_t)Call.Width, (uint32_t)Call.Height, {}};
        F.Pixels.reserve(Call.Width * Call.Height);
        for (UINTN Y = 0; Y < Call.Height; Y++) {
          for (UINTN X = 0; X < Call.Width; X++) {
            F.Pixels.push_back(Gop.Pixel((uint32_t)(Call.DestinationX + X),
                                         (uint32_t)(Call.DestinationY + Y)) & 0xFFFFFF);
          }
        }
        Dev->Frames.push_back(std::move(F));
      }
      Dev->LastScreen = Gop.Framebuffer();
      // A boot with no key would wait for ever: after MaxPasses passes the
      // simulation presses one.
      if (Core.KeyPolls() >= S.MaxPasses && !Dev->KeyForced) {
        Dev->KeyForced = true;
        Dev->PollsBeforeForcedKey = Core.KeyPolls();
        Core.KeyAfterPolls(0);
      }
    };
  }

  Core.SignalReadyToBoot();
#ifdef FW_HAVE_EMULATOR
  if (Runner) {
    Runner->SetReadyToBootPassed(true);
  }
#endif

  const auto &Script = Dev->Platform->BootScript.Entries();
  M.BootScriptEntriesRecorded = Script.size() - ScriptBefore;
  for (size_t Index = ScriptBefore; Index < Script.size(); Index++) {
    const sim::BootScriptEntry &E = Script[Index];
    M.BootScript.push_back({E.Address, 8u << E.Width, E.Values.empty() ? 0 : E.Values[0]});
  }

  AnimationSummary &A = M.Animation;
  A.FramesShown = Dev->FramesShown;
  A.KeyPolls = Dev->PollsBeforeForcedKey + Core.KeyPolls();
  A.KeyForced = Dev->KeyForced;
  if (Dev->Animation) {
    A.FrameNotifyCalls = Dev->Animation->CountOf("FrameNotify");
    A.GetEnableCalls = Dev->Animation->CountOf("GetAnimationEnable");
  }
  if (Dev->Gop) {
    A.Blts = Dev->Gop->Blts().size();
    A.AreaClearedAtEnd = !Dev->Gop->Blts().empty() && Dev->Gop->Blts().back().Operation == EfiBltVideoFill;
  }
  // The key is tested before every pass: the last poll saw it.
  A.Passes = A.KeyPolls > 0 ? A.KeyPolls - 1 : 0;
  RecordFirstPass();
  M.DxePoolLive = Core.LiveAllocations();
  M.DxePoolErrors = Core.PoolErrors();
  M.DxeTplErrors = Core.TplErrors();
  Emit(text::ReadyToBoot(M));
}

// The frames of one pass, with the delays the logo gives its images. Without the
// logo's bytes (a packed volume served it) a pass is as long as the passes shown say.
void Simulation::RecordFirstPass() {
  std::vector<uint32_t> Delays = GifImageDelaysMs(Dev->Logo);
  size_t Count = Delays.size();
  if (Dev->Logo.empty() && M.Animation.Passes > 0) {
    Count = M.Animation.FramesShown / M.Animation.Passes;
  }
  Count = std::min(Count, Dev->Frames.size());
  for (size_t Index = 0; Index < Count; Index++) {
    const Devices::Frame &F = Dev->Frames[Index];
    M.FirstPass.push_back({F.Width, F.Height, F.Pixels, Index < Delays.size() ? Delays[Index] : 0});
  }
}

// ---------------------------------------------------------------------------
// SMIs, sleep, resume

void Simulation::RunSmis() {
  sim::Board &B = *Board;
  B.SetPhase("smi");
  M.HwMonitorPresent = Dev->Hwm != nullptr;
  const auto &Profile = S.HardwareMonitor.TemperatureProfile;
  for (unsigned Index = 0; Index < S.PeriodicSmis; Index++) {
    ThermalRow Row;
    Row.Smi = Index + 1;
    Row.Temperature = Profile[std::min<size_t>(Index + 1, Profile.size() - 1)];
    if (Dev->Hwm != nullptr) {
      Dev->Hwm->Register(0x72) = Row.Temperature;
      Row.LimitBefore = Dev->Hwm->Register(0x82);
    }
    size_t From = B.GetTrace().Size();
    Dev->Smm->FirePeriodicSmi();
    std::set<std::string> Images;
    for (const auto &Handler : Dev->Smm->PeriodicHandlers()) {
      Images.insert(Handler.Image);
    }
    for (const std::string &Image : Images) {
      M.Spans.push_back({"periodic SMI " + std::to_string(Row.Smi), "smi", "smi", Image, From, B.GetTrace().Size()});
    }
    for (size_t At = From; At < B.GetTrace().Size(); At++) {
      const sim::Access &A = B.GetTrace().All()[At];
      if (A.Kind == sim::AccessKind::Io && A.Dir == sim::Direction::Write && A.Address == 0x80) {
        Row.PostCode = A.Value;
      }
    }
    Row.LimitAfter = Dev->Hwm ? Dev->Hwm->Register(0x82) : 0;
    Row.Band = Dev->Hwm ? (uint8_t)(Dev->Hwm->Register(0x6D) >> 4) : 0;
    M.Thermal.push_back(Row);
  }
  Emit(text::Smis(M));
}

void Simulation::RunSleep() {
  sim::Board &B = *Board;
  B.SetPhase("sleep");
  for (unsigned State : S.SleepStates) {
    SleepRow Row;
    Row.State = State;
    Row.StatusBefore = Dev->Wake->Status;
    Row.EnableBefore = Dev->Wake->Enable;
    size_t From = B.GetTrace().Size();
    Dev->Smm->EnterSleepState((EFI_SLEEP_TYPE)State);
    // Only the handlers registered for this state's entry ran.
    std::set<std::string> Images;
    for (const auto &Handler : Dev->Smm->SxHandlers()) {
      if (Handler.Context.Type == State && Handler.Context.Phase == SxEntry) {
        Images.insert(Handler.Image);
      }
    }
    for (const std::string &Image : Images) {
      M.Spans.push_back({"S" + std::to_string(State) + " entry SMI", "smi", "sleep", Image, From, B.GetTrace().Size()});
    }
    for (size_t At = From; At < B.GetTrace().Size(); At++) {
      const sim::Access &A = B.GetTrace().All()[At];
      Row.PortAccesses += A.Kind == sim::AccessKind::Io && (A.Address == 0x421 || A.Address == 0x429);
    }
    Row.WakeEnable = (Dev->Wake->Enable & 0x08) != 0;
    Row.EnablePort = Dev->Wake->Enable;
    Row.StatusPort = Dev->Wake->Status;
    M.Sleep.push_back(Row);
  }
  Emit(text::Sleep(M));
}

std::vector<StorageFunctionState> Simulation::StorageRegisters() {
  std::vector<StorageFunctionState> Functions;
  for (unsigned F = 0; F < 2; F++) {
    sim::StorageFunction &Fn = Dev->Platform->Storage.Function(F);
    StorageFunctionState State{F, Fn.Present(), {}};
    for (uint8_t Register : {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x3C, 0x40}) {
      State.Registers.emplace_back(Hex(Register, 2), Hex(Fn.Read32(Register), 8));
    }
    State.Registers.emplace_back("0xDF", Hex(Fn.Byte(0xDF), 2));
    Functions.push_back(std::move(State));
  }
  return Functions;
}

void Simulation::RunS3Resume() {
  sim::Board &B = *Board;
  StorageS3 S3;
  S3.BeforeSuspend = StorageRegisters();
  // Power is removed from the controller in S3: its configuration is lost.
  for (unsigned F = 0; F < 2; F++) {
    sim::StorageFunction &Fn = Dev->Platform->Storage.Function(F);
    for (uint8_t Register = 0x10; Register < 0x44; Register += 4) {
      Fn.Write32(Register, 0);
    }
    Fn.Byte(0xDF) = 0;
  }
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SecondaryBusRegister) = 0;
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SubordinateBusRegister) = 0;

  RunPei("s3-resume", true);

  B.SetPhase("s3-replay");
  // The firmware restores the bridge before the script runs, as on a real resume.
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SecondaryBusRegister) = 1;
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SubordinateBusRegister) = 1;
  S3.Replayed = Dev->Platform->BootScript.ReplayS3Resume();
  S3.AfterResume = StorageRegisters();
  M.S3 = std::move(S3);
  Emit(text::S3Replay(M));
}

// ---------------------------------------------------------------------------
// Output

void Simulation::RecordAccessCounts() {
  for (const sim::Access &A : Board->GetTrace().All()) {
    auto Phase = std::find_if(M.AccessesByPhase.begin(), M.AccessesByPhase.end(),
                              [&](const auto &P) { return P.first == A.Phase; });
    if (Phase == M.AccessesByPhase.end()) {
      M.AccessesByPhase.emplace_back(A.Phase, std::map<std::string, size_t>{});
      Phase = std::prev(M.AccessesByPhase.end());
    }
    Phase->second[A.Image.empty() ? "(firmware core)" : A.Image]++;
  }
  M.HardwareAccesses = Board->GetTrace().Size();
}

// What each shipping image cost on the emulated processor, and every run a fault
// stopped. Calls an image makes into another image count for the callee.
void Simulation::RecordEmulatedImages() {
#ifdef FW_HAVE_EMULATOR
  if (!Runner) {
    return;
  }
  for (const emu::EfiRunner::Cost &C : Runner->Costs()) {
    M.ImageCosts.push_back({C.Image, C.Function, C.Calls, C.Instructions, C.PortAccesses});
  }
  M.ImageFaults = Runner->Faults();
  if (!O.Coverage.empty()) {
    for (const emu::ModuleCoverage &C : emu::MapCoverage(Runner->Coverage().Hits(), O.Coverage)) {
      M.Coverage.push_back({C.Module, C.Lines, C.LinesRun, C.OwnLines, C.OwnLinesRun});
    }
  }
#endif
}

void Simulation::WriteFiles() {
  if (!O.WriteFiles) {
    return;
  }
  fs::create_directories(O.OutDir);
  std::ofstream(fs::path(O.OutDir) / "report.json") << JsonText(Json, 2) << "\n";
  std::ofstream(fs::path(O.OutDir) / "report.html") << ReportHtml(M);
  if (O.WriteTrace) {
    std::ofstream(fs::path(O.OutDir) / "trace.jsonl") << Board->GetTrace().ToJsonLines();
    std::ofstream(fs::path(O.OutDir) / "timeline.json") << JsonText(TimelineJson(M, Board->GetTrace())) << "\n";
  }
  for (size_t Index = 0; Index < Dev->Frames.size(); Index++) {
    const Devices::Frame &F = Dev->Frames[Index];
    char Name[32];
    std::snprintf(Name, sizeof Name, "frame-%04zu.png", Index + 1);
    sim::WritePng((fs::path(O.OutDir) / Name).string(), F.Width, F.Height, F.Pixels);
  }
  if (!Dev->LastScreen.empty() && Dev->Gop) {
    std::vector<uint32_t> Rgb(Dev->LastScreen.size());
    std::transform(Dev->LastScreen.begin(), Dev->LastScreen.end(), Rgb.begin(),
                   [](uint32_t P) { return P & 0xFFFFFF; });
    sim::WritePng((fs::path(O.OutDir) / "screenshot.png").string(), Dev->Gop->Width(),
                  Dev->Gop->Height(), Rgb);
  }
  Emit("\nWrote " + O.OutDir + ": report.json, report.html, " + std::to_string(Dev->Frames.size()) +
       " frame PNGs" + (Dev->LastScreen.empty() ? "" : ", screenshot.png") +
       (O.WriteTrace ? ", trace.jsonl, timeline.json" : "") + "\n");
  Emit("Open " + fs::absolute(fs::path(O.OutDir) / "report.html").string() + " in a browser.\n");
}

int Simulation::Run() {
  M = RunModel{};
  M.Scn = S;
  M.Images = O.EfiImages ? "efi" : "host";
  BuildBoard();
  if (O.EfiImages) {
#ifdef FW_HAVE_EMULATOR
    Runner.reset(new emu::EfiRunner(*Board));
    sim::SpiFlash &Flash = Dev->Nvram->Flash;
    Runner->MapFlash(Flash.WindowBase(), Flash.Bytes().data(), Flash.Bytes().size());
    M.ImageDir = emu::EfiRunner::ImagePath("*");
    if (O.InstructionBudget != 0) {
      Runner->SetInstructionBound(O.InstructionBudget);
    }
    // Every image and its link map before the first instruction, so a folder without
    // the maps is one clear error rather than thirteen failed modules.
    for (const fwdesc::Module &Module : fwdesc::BuiltInBoard().Modules) {
      emu::EfiRunner::RequireImageFiles(emu::EfiRunner::ImagePath(Module.Name));
    }
    if (!O.Coverage.empty()) {
      Runner->Coverage();
    }
    if (!O.Gdb.empty()) {
      Debugger.reset(new emu::GdbServer(*Runner, *Board, O.Gdb, O.Break));
      Debugger->WritesFlashAndSmram = O.GdbWritesFlashAndSmram;
      fs::create_directories(O.OutDir);
      std::string Script = (fs::path(O.OutDir) / "session.gdb").string();
      std::ofstream(Script) << Debugger->GdbScript();
      std::fprintf(stderr, "boardsim: gdb server on %s:%u, the session starts at %s; connect with: gdb -x %s\n",
                   Debugger->Host().c_str(), Debugger->Port(),
                   O.Break.empty() ? "the first instruction" : O.Break.c_str(), Script.c_str());
    }
#else
    throw std::runtime_error("this build has no emulator to run the .efi images on "
                             "(Debian's libunicorn-dev; ./dev boot --images efi installs it)");
#endif
  }
  Emit(text::Header(M));

  // A boot that ends in a reset (the RTC-loss erase) is followed by the next boot.
  while (!M.BootCompleted && M.Boots < 3) {
    M.Boots++;
    M.BootCompleted = RunPei(S.RtcPowerLost && M.Boots == 1 ? "pei-rtc-loss" : "pei", false);
  }
  if (M.BootCompleted) {
    RunDxe();
    RunReadyToBoot();
    RunSmis();
    RunSleep();
    if (S.S3Resume) {
      RunS3Resume();
    }
  }
  RecordAccessCounts();
  RecordEmulatedImages();
  Emit(text::Summary(M));
  Json = ReportJson(M);
  WriteFiles();
  ShutDown();
#ifdef FW_HAVE_EMULATOR
  if (Debugger && !Debugger->Finish()) {
    std::fprintf(stderr, "boardsim: the boot never reached %s, where the gdb session was to start\n",
                 O.Break.c_str());
    return 1;
  }
#endif
  if (!M.ImageFaults.empty() && !O.AcceptImageFaults) {
    std::fprintf(stderr,
                 "boardsim: %zu emulated image run%s stopped by a fault (exit status %d; "
                 "--accept-image-faults for a run that expects them)\n",
                 M.ImageFaults.size(), M.ImageFaults.size() == 1 ? "" : "s", kImageFaultExit);
    return kImageFaultExit;
  }
  return 0;
}

} // namespace boardsim
