#include "Simulation.h"

#include "AnimatedLogoDxe/AnimatedLogoDxe.h"
#include "Include/HwMonitor.h"
#include "Include/RegulatorInterfaces.h"
#include "Include/SetupConfiguration.h"
#include "Simulator/Core/BootScript.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/PeiCore.h"
#include "Simulator/Core/Png.h"
#include "Simulator/Core/SmbusHost.h"
#include "Simulator/Core/SmmCore.h"
#include "Simulator/Core/ImageCall.h"
#include "Simulator/Devices/AnimationDevices.h"
#include "Simulator/Devices/FirmwareVolumeImage.h"
#include "Simulator/Devices/GpeWakePorts.h"
#include "Simulator/Devices/HardwareMonitor.h"
#include "Simulator/Devices/NvramClearDevices.h"
#include "Simulator/Devices/StorageRegulatorGpio.h"
#include "Simulator/Emulator/EfiRunner.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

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

constexpr uint64_t kNvramBase = 0xFFE00000;
constexpr uint32_t kNvramSize = 0x10000;
constexpr uint8_t kOldNvramByte = 0x5A; // what the area held before any erase
constexpr size_t kMaxSavedFrames = 64;

// The modules of each phase, in the order the dispatcher runs them.
struct ModuleEntry {
  const char *Name;
  const char *Entry;
};
constexpr ModuleEntry kPeiModules[] = {
    {"LpcDecodePei", "LpcDecodePeiEntry"},       {"NvramClearPei", "NvramClearEntry"},
    {"StorageInitPei", "StorageInitPeiEntry"},   {"RegulatorUp62Pei", "RegulatorUp62PeiEntry"},
    {"RegulatorIsl6Pei", "RegulatorIsl6PeiEntry"}, {"GpioOutputPei", "GpioOutputPeiEntry"},
};
constexpr ModuleEntry kDxeModules[] = {
    {"HwMonitorDxe", "HwMonitorEntry"},
    {"RegulatorUp62Dxe", "RegulatorUp62DxeEntry"},
    {"RegulatorIsl6Dxe", "RegulatorIsl6DxeEntry"},
    {"StorageModeDxe", "StorageModeEntry"},
    {"AnimatedLogoDxe", "AnimatedLogoEntry"},
    {"ThermalGuardSmm", "ThermalGuardEntry"},
    {"SleepWakeSmm", "SleepWakeEntry"},
};

std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, (unsigned long long)Value);
  return Text;
}

std::string Format(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *Fmt, ...) {
  char Text[512];
  va_list Args;
  va_start(Args, Fmt);
  std::vsnprintf(Text, sizeof Text, Fmt, Args);
  va_end(Args);
  return Text;
}

std::string StatusText(uint64_t Status) {
  if (Status == 0) {
    return "EFI_SUCCESS";
  }
  static const char *const Names[] = {nullptr,
                                      "EFI_LOAD_ERROR",
                                      "EFI_INVALID_PARAMETER",
                                      "EFI_UNSUPPORTED",
                                      "EFI_BAD_BUFFER_SIZE",
                                      "EFI_BUFFER_TOO_SMALL",
                                      "EFI_NOT_READY",
                                      "EFI_DEVICE_ERROR",
                                      "EFI_WRITE_PROTECTED",
                                      "EFI_OUT_OF_RESOURCES",
                                      "EFI_VOLUME_CORRUPTED",
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      "EFI_NOT_FOUND"};
  uint64_t Code = Status & ~(1ULL << 63);
  if ((Status >> 63) != 0 && Code < std::size(Names) && Names[Code] != nullptr) {
    return Names[Code];
  }
  return Hex(Status);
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
  size_t FramesShown = 0;
  bool KeyForced = false;
  unsigned PollsBeforeForcedKey = 0;
};

Simulation::Simulation(Scenario Scn, Options Opt)
    : S(std::move(Scn)), O(std::move(Opt)), Board(std::make_unique<sim::Board>()),
      Dev(std::make_unique<Devices>()) {}

Simulation::~Simulation() {
  ShutDown();
  Runner.reset();
}

std::string Simulation::ImageFile(const std::string &Module) const {
  return O.EfiImages ? emu::EfiRunner::ImagePath(Module) : sim::ImageLoader::ImagePath(Module);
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

void Simulation::Line(const std::string &Text) {
  Out += Text + "\n";
  if (O.Echo) {
    std::printf("%s\n", Text.c_str());
    std::fflush(stdout);
  }
}

void Simulation::Heading(const std::string &Text) {
  Line("");
  Line("== " + Text);
}

void Simulation::Outcome(const std::string &Module, const std::string &Phase, uint64_t Status,
                         bool Ran, const std::string &Note) {
  Modules.push_back({Module, Phase, Status, Ran, Note});
  std::string Text = "  " + Module + ": ";
  Text += Ran ? "entry returned " + StatusText(Status) : "not run";
  if (!Note.empty()) {
    Text += " (" + Note + ")";
  }
  Line(Text);
  Json["modules"].push_back({{"module", Module},
                             {"phase", Phase},
                             {"ran", Ran},
                             {"status", Hex(Status, 16)},
                             {"statusName", StatusText(Status)},
                             {"note", Note}});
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
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  // Old contents everywhere, so an erase (and only where it happens) shows.
  std::fill(Flash.Bytes().begin(), Flash.Bytes().end(), kOldNvramByte);
  for (unsigned Block : S.Flash.FailingBlocks) {
    Flash.RefuseErase((uint32_t)(kNvramBase - Flash.WindowBase()) + Block * 0x1000, 0x1000);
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
  Heading(Label == "pei" ? "PEI" : Label == "s3-resume" ? "S3 resume: PEI (boot mode 0x11)"
                                                         : "PEI (RTC power lost)");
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

  for (const ModuleEntry &M : kPeiModules) {
    try {
      EFI_STATUS Status = Pei.LoadAndStart(M.Name, ImageFile(M.Name), M.Entry);
      Outcome(M.Name, Label, Status, true);
    } catch (const sim::BoardReset &) {
      Outcome(M.Name, Label, 0, true, "reset the board through port 0xCF9");
      ReportNvram();
      return false;
    } catch (const std::exception &E) {
      Outcome(M.Name, Label, 0, false, E.what());
    }
  }
  if (!S3Resume) {
    RunPeiConsumer(Pei);
  }
  return true;
}

void Simulation::RunPeiConsumer(sim::PeiCore &Pei) {
  sim::Board &B = *Board;
  B.SetPhase("pei-consumer");
  Heading("PEI: a consumer calls the regulator and GPIO PPIs");
  json Calls = json::array();
  auto Record = [&](const std::string &What, EFI_STATUS Status) {
    Line("  " + What + " -> " + StatusText(Status));
    Calls.push_back({{"call", What}, {"status", StatusText(Status)}});
  };
  auto *Up62 = static_cast<const UP62_REGULATOR_PPI *>(Pei.FindPpi(kUp62PpiGuid));
  auto *Isl6 = static_cast<const ISL6_REGULATOR_PPI *>(Pei.FindPpi(kIsl6PpiGuid));
  auto *Gpio = static_cast<const GPIO_OUTPUT_PPI *>(Pei.FindPpi(kGpioPpiGuid));
  B.AsImage("pei-consumer", [&] {
    VOID *Self = const_cast<VOID *>(static_cast<const VOID *>(Up62));
    if (Up62 != nullptr) {
      // A PEI image's PPI keeps its 32-bit layout: slots at 8, 12 and 16.
      Record("UP62 SetRegister1HighNibble(0xA)",
             sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister1HighNibble, 8, Self, Pei.Services(), 0xA));
      Record("UP62 SetRegister1LowNibble(0x3)",
             sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister1LowNibble, 12, Self, Pei.Services(), 0x3));
      Record("UP62 SetRegister2LowNibble(0x5)",
             sim::CallPpi(Up62, &UP62_REGULATOR_PPI::SetRegister2LowNibble, 16, Self, Pei.Services(), 0x5));
    } else {
      Line("  UP62_REGULATOR_PPI not installed");
    }
    if (Isl6 != nullptr) {
      Self = const_cast<VOID *>(static_cast<const VOID *>(Isl6));
      Record("ISL6 WriteRegister0(0x9C)",
             sim::CallPpi(Isl6, &ISL6_REGULATOR_PPI::WriteRegister0, 8, Self, Pei.Services(), 0x9C));
    } else {
      Line("  ISL6_REGULATOR_PPI not installed");
    }
    if (Gpio != nullptr) {
      Self = const_cast<VOID *>(static_cast<const VOID *>(Gpio));
      Record("GPIO SetGpioBits2And3(2)",
             sim::CallPpi(Gpio, &GPIO_OUTPUT_PPI::SetGpioBits2And3, 8, Self, Pei.Services(), 2));
      Record("GPIO SetGpioBit4(1)",
             sim::CallPpi(Gpio, &GPIO_OUTPUT_PPI::SetGpioBit4, 12, Self, Pei.Services(), 1));
    } else {
      Line("  GPIO_OUTPUT_PPI not installed");
    }
    return 0;
  });
  Json["peiConsumer"] = Calls;
  ReportRegulatorsAndGpio("after PEI");
}

void Simulation::ReportRegulatorsAndGpio(const std::string &When) {
  sim::StorageRegulatorGpio &P = *Dev->Platform;
  std::string Text = Format("  Regulator 0x28: %02X %02X %02X   Regulator 0x46: %02X   GPIO "
                            "use %02X, I/O select %02X, level %02X",
                            P.Up62.Register(0), P.Up62.Register(1), P.Up62.Register(2),
                            P.Isl6.Register(0), P.Gpio.Byte(0x500), P.Gpio.Byte(0x504),
                            P.Gpio.Byte(0x50C));
  Line(Text + "  (" + When + ")");
  Json["regulators"][When] = {{"up62", {P.Up62.Register(0), P.Up62.Register(1), P.Up62.Register(2)}},
                              {"isl6", P.Isl6.Register(0)},
                              {"gpioUseSelect", P.Gpio.Byte(0x500)},
                              {"gpioIoSelect", P.Gpio.Byte(0x504)},
                              {"gpioLevel", P.Gpio.Byte(0x50C)}};
}

void Simulation::ReportNvram() {
  sim::SpiFlash &Flash = Dev->Nvram->Flash;
  uint32_t First = (uint32_t)(kNvramBase - Flash.WindowBase());
  size_t Erased = 0, OutsideChanged = 0;
  for (size_t Index = 0; Index < Flash.Bytes().size(); Index++) {
    bool Inside = Index >= First && Index < First + kNvramSize;
    uint8_t Byte = Flash.Bytes()[Index];
    if (Inside && Byte == 0xFF) {
      Erased++;
    }
    if (!Inside && Byte != kOldNvramByte) {
      OutsideChanged++;
    }
  }
  bool RtcStill = (Dev->Lpc->Byte(sim::kRtcStatusRegister) & sim::kRtcPowerFailed) != 0;
  Line(Format("  NVRAM 0x%08llX..0x%08llX: %zu of %u bytes erased; %zu bytes outside changed; "
              "RTC power-failure bit %s; %zu reset(s) so far",
              (unsigned long long)kNvramBase, (unsigned long long)(kNvramBase + kNvramSize - 1),
              Erased, kNvramSize, OutsideChanged, RtcStill ? "still set" : "clear",
              Dev->Nvram->Reset.Resets().size()));
  Json["nvram"] = {{"part", Flash.Part().Name},
                   {"erasedBytes", Erased},
                   {"areaBytes", kNvramSize},
                   {"allErased", Erased == kNvramSize},
                   {"bytesChangedOutside", OutsideChanged},
                   {"rtcPowerFailureBit", RtcStill},
                   {"resets", Dev->Nvram->Reset.Resets().size()}};
}

// ---------------------------------------------------------------------------
// DXE

void Simulation::RunDxe() {
  sim::Board &B = *Board;
  Dev->Dxe = std::make_unique<sim::DxeCore>(B);
  sim::DxeCore &Core = *Dev->Dxe;
  Dev->Smm = std::make_unique<sim::SmmCore>(Core);
  B.SetPhase("dxe");
  Heading("DXE");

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
      Line("  Firmware volume: files served out of " + S.FirmwareVolumeFile);
    } else {
      std::vector<uint8_t> Logo(kDefaultLogo, kDefaultLogo + kDefaultLogoSize);
      if (!S.LogoFile.empty()) {
        Logo = ReadFile(S.LogoFile);
      }
      Dev->Volume->AddFile(kLogoFileGuid, {{EFI_SECTION_RAW, Logo}});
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

  for (const ModuleEntry &M : kDxeModules) {
    try {
      EFI_STATUS Status = Core.LoadAndStart(M.Name, ImageFile(M.Name), M.Entry);
      std::string Note;
      for (const auto &Image : Dev->Smm->Images()) {
        if (Image.Name.rfind(M.Name, 0) == 0) {
          Note = "SMRAM copy's entry returned " + StatusText(Image.EntryStatus);
        }
      }
      Outcome(M.Name, "dxe", Status, true, Note);
    } catch (const std::exception &E) {
      Outcome(M.Name, "dxe", 0, false, E.what());
    }
  }
  Json["lpcDecode84"] = Hex(Dev->Lpc->Read32(0x84), 8);
  Json["lpcPeriodicSmiA0"] = Hex(Dev->Lpc->Read32(0xA0), 8);
  Line(Format("  LPC bridge: decode range 0x84 = 0x%08X, periodic-SMI register 0xA0 = 0x%08X",
              Dev->Lpc->Read32(0x84), Dev->Lpc->Read32(0xA0)));
  Line(Format("  SMM: %zu image copies in SMRAM, %zu periodic and %zu sleep-state handlers registered",
              Dev->Smm->Images().size(), Dev->Smm->PeriodicHandlers().size(),
              Dev->Smm->SxHandlers().size()));
  if (!Dev->Smm->Communications().empty()) {
    const auto &Last = Dev->Smm->Communications().back();
    Line(Format("  SMM communicate: %zu record(s); the last from %s, %zu bytes, wake setting %u",
                Dev->Smm->Communications().size(), Last.Image.c_str(), Last.Bytes.size(),
                Last.Bytes.size() > 32 ? Last.Bytes[32] : 0));
  }

  RunDxeConsumer();
}

// What the platform's PCI bus driver does before the drivers run: the root port gets a
// bus for the storage controller, and each present function its resources.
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
  Line("  PCI enumeration: root port 0:1C.4 forwards bus 1; storage controller resources assigned");
}

void Simulation::RunDxeConsumer() {
  sim::Board &B = *Board;
  sim::DxeCore &Core = *Dev->Dxe;
  B.SetPhase("consumer");
  auto *Hwm = static_cast<HW_MONITOR_PROTOCOL *>(Core.Find(kHwMonitorGuid));
  Heading("Sensors (read through HW_MONITOR_PROTOCOL)");
  if (Hwm == nullptr) {
    Line("  no hardware-monitor protocol installed");
  } else {
    const struct {
      const char *Label;
      HW_MONITOR_READ HW_MONITOR_PROTOCOL::*Slot;
      const char *Unit;
    } Rows[] = {
        {"Temperature 1", &HW_MONITOR_PROTOCOL::ReadTemperature1, "°C"},
        {"Temperature 2", &HW_MONITOR_PROTOCOL::ReadTemperature2, "°C"},
        {"Fan 1", &HW_MONITOR_PROTOCOL::ReadFanSpeed1, "RPM"},
        {"Fan 2", &HW_MONITOR_PROTOCOL::ReadFanSpeed2, "RPM"},
        {"Fan 3", &HW_MONITOR_PROTOCOL::ReadFanSpeed3, "RPM"},
        {"Voltage 1", &HW_MONITOR_PROTOCOL::ReadVoltage1, "mV"},
        {"Voltage 2", &HW_MONITOR_PROTOCOL::ReadVoltage2, "mV"},
        {"Voltage 3", &HW_MONITOR_PROTOCOL::ReadVoltage3, "mV"},
        {"Voltage 4", &HW_MONITOR_PROTOCOL::ReadVoltage4, "mV"},
        {"Voltage 5", &HW_MONITOR_PROTOCOL::ReadVoltage5, "mV"},
        {"Voltage 6", &HW_MONITOR_PROTOCOL::ReadVoltage6, "mV"},
        {"Voltage 7", &HW_MONITOR_PROTOCOL::ReadVoltage7, "mV"},
    };
    json Sensors = json::array();
    for (const auto &Row : Rows) {
      UINT64 Value = 0;
      EFI_STATUS Status = Core.AsImage("consumer", [&] { return sim::CallImage(Hwm->*Row.Slot, Hwm, &Value); });
      Line(Format("  %-14s %8llu %s", Row.Label, (unsigned long long)Value, Row.Unit));
      Sensors.push_back({{"sensor", Row.Label}, {"value", Value}, {"unit", Row.Unit},
                         {"status", StatusText(Status)}});
    }
    Json["sensors"] = Sensors;
    Core.AsImage("consumer", [&] {
      return sim::CallImage(Hwm->ProgramFanControl, Hwm, S.FanControl[0], S.FanControl[1],
                            S.FanControl[2], S.FanControl[3]);
    });
    if (Dev->Hwm != nullptr) {
      sim::HardwareMonitor &H = *Dev->Hwm;
      json FanJson;
      for (uint8_t Index : {0x67, 0x94, 0x96, 0x98, 0x9B, 0xA3, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
                            0xAC, 0xAD, 0xAE, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE}) {
        FanJson[Hex(Index, 2)] = H.Register(Index);
      }
      Json["fanControlRegisters"] = FanJson;
      Line(Format("  ProgramFanControl(0x%02X, 0x%02X, 0x%02X, 0x%02X): processor byte 0x%02X, "
                  "steps 0x%02X",
                  S.FanControl[0], S.FanControl[1], S.FanControl[2], S.FanControl[3],
                  H.Register(0x67), H.Register(0x98)));
      Line(Format("    fan 1: %02X %02X %02X %02X | %02X %02X %02X %02X %02X", H.Register(0xA9),
                  H.Register(0xA8), H.Register(0xA7), H.Register(0xA6), H.Register(0xAE),
                  H.Register(0xAD), H.Register(0xAC), H.Register(0xAB), H.Register(0xAA)));
      Line(Format("    fan 2: %02X %02X %02X %02X | %02X %02X %02X %02X %02X", H.Register(0xB9),
                  H.Register(0xB8), H.Register(0xB7), H.Register(0xB6), H.Register(0xBE),
                  H.Register(0xBD), H.Register(0xBC), H.Register(0xBB), H.Register(0xBA)));
    }
  }

  Heading("Regulators (through the DXE protocols)");
  auto *Up62 = static_cast<UP62_REGULATOR_PROTOCOL *>(Core.Find(kUp62ProtocolGuid));
  auto *Isl6 = static_cast<ISL6_REGULATOR_PROTOCOL *>(Core.Find(kIsl6ProtocolGuid));
  json Calls = json::array();
  Core.AsImage("consumer", [&] {
    if (Up62 != nullptr) {
      EFI_STATUS Status = sim::CallImage(Up62->SetRegister1LowNibble, Up62, 0x7);
      Line("  UP62 SetRegister1LowNibble(0x7) -> " + StatusText(Status));
      Calls.push_back({{"call", "UP62 SetRegister1LowNibble(0x7)"}, {"status", StatusText(Status)}});
    } else {
      Line("  UP62_REGULATOR_PROTOCOL not installed");
    }
    if (Isl6 != nullptr) {
      UINT64 Value = 0;
      EFI_STATUS Status = sim::CallImage(Isl6->ReadRegister0, Isl6, &Value);
      Line(Format("  ISL6 ReadRegister0 -> %s, 0x%02llX", StatusText(Status).c_str(),
                  (unsigned long long)Value));
      Calls.push_back({{"call", "ISL6 ReadRegister0"}, {"status", StatusText(Status)}, {"value", Value}});
      Status = sim::CallImage(Isl6->WriteRegister0, Isl6, 0x5D);
      Line("  ISL6 WriteRegister0(0x5D) -> " + StatusText(Status));
      Calls.push_back({{"call", "ISL6 WriteRegister0(0x5D)"}, {"status", StatusText(Status)}});
    } else {
      Line("  ISL6_REGULATOR_PROTOCOL not installed");
    }
    return 0;
  });
  Json["dxeConsumer"] = Calls;
  ReportRegulatorsAndGpio("after DXE");
}

// ---------------------------------------------------------------------------
// Ready to boot

void Simulation::RunReadyToBoot() {
  sim::Board &B = *Board;
  sim::DxeCore &Core = *Dev->Dxe;
  B.SetPhase("ready-to-boot");
  Heading("Ready to boot");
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
  if (Runner) {
    Runner->SetReadyToBootPassed(true);
  }

  const auto &Script = Dev->Platform->BootScript.Entries();
  Line(Format("  StorageModeDxe: %zu S3 boot-script entries recorded", Script.size() - ScriptBefore));
  json Entries = json::array();
  for (size_t Index = ScriptBefore; Index < Script.size(); Index++) {
    const sim::BootScriptEntry &E = Script[Index];
    Entries.push_back({{"address", Hex(E.Address, 8)},
                       {"width", 8 << E.Width},
                       {"value", E.Values.empty() ? 0 : E.Values[0]}});
  }
  Json["bootScript"] = Entries;

  unsigned Polls = Dev->PollsBeforeForcedKey + Core.KeyPolls();
  json Animation;
  Animation["framesShown"] = Dev->FramesShown;
  Animation["keyPolls"] = Polls;
  Animation["keyForcedBySimulation"] = Dev->KeyForced;
  if (Dev->Animation) {
    Animation["frameNotifyCalls"] = Dev->Animation->CountOf("FrameNotify");
    Animation["getEnableCalls"] = Dev->Animation->CountOf("GetAnimationEnable");
  }
  if (Dev->Gop) {
    Animation["blts"] = Dev->Gop->Blts().size();
    bool Cleared = !Dev->Gop->Blts().empty() && Dev->Gop->Blts().back().Operation == EfiBltVideoFill;
    Animation["areaClearedAtEnd"] = Cleared;
  }
  // The key is tested before every pass: the last poll saw it.
  Animation["passes"] = Polls > 0 ? Polls - 1 : 0;
  Json["animation"] = Animation;
  Line(Format("  AnimatedLogoDxe: %zu frames shown at (100, 100) over %u key polls%s; %zu "
              "FrameNotify calls",
              Dev->FramesShown, Polls,
              Dev->KeyForced ? " (the simulation pressed the key)" : "",
              Dev->Animation ? Dev->Animation->CountOf("FrameNotify") : 0));
  Json["dxePoolLive"] = Core.LiveAllocations();
  Json["dxePoolErrors"] = Core.PoolErrors();
  Json["dxeTplErrors"] = Core.TplErrors();
}

// ---------------------------------------------------------------------------
// SMIs, sleep, resume

void Simulation::RunSmis() {
  sim::Board &B = *Board;
  B.SetPhase("smi");
  Heading("Periodic SMIs (thermal guard)");
  json Rows = json::array();
  if (Dev->Hwm == nullptr) {
    Line("  no hardware monitor on this board");
  }
  Line("  SMI  temp  limit before -> after  band  port 0x80");
  const auto &Profile = S.HardwareMonitor.TemperatureProfile;
  for (unsigned Index = 0; Index < S.PeriodicSmis; Index++) {
    uint8_t Temperature = Profile[std::min<size_t>(Index + 1, Profile.size() - 1)];
    uint8_t LimitBefore = 0;
    if (Dev->Hwm != nullptr) {
      Dev->Hwm->Register(0x72) = Temperature;
      LimitBefore = Dev->Hwm->Register(0x82);
    }
    size_t From = B.GetTrace().Size();
    Dev->Smm->FirePeriodicSmi();
    std::optional<uint64_t> Post;
    for (size_t At = From; At < B.GetTrace().Size(); At++) {
      const sim::Access &A = B.GetTrace().All()[At];
      if (A.Kind == sim::AccessKind::Io && A.Dir == sim::Direction::Write && A.Address == 0x80) {
        Post = A.Value;
      }
    }
    uint8_t LimitAfter = Dev->Hwm ? Dev->Hwm->Register(0x82) : 0;
    uint8_t Band = Dev->Hwm ? (uint8_t)(Dev->Hwm->Register(0x6D) >> 4) : 0;
    Line(Format("  %3u  %4u  %5u -> %-5u %s  %4u  %s", Index + 1, Temperature, LimitBefore,
                LimitAfter, LimitAfter != LimitBefore ? "(updated)" : "         ", Band,
                Post ? Hex(*Post, 2).c_str() : "-"));
    Rows.push_back({{"smi", Index + 1},
                    {"temperature", Temperature},
                    {"limitBefore", LimitBefore},
                    {"limitAfter", LimitAfter},
                    {"band", Band},
                    {"postCode", Post ? json(*Post) : json(nullptr)}});
  }
  Json["thermalGuard"] = Rows;
}

void Simulation::RunSleep() {
  sim::Board &B = *Board;
  B.SetPhase("sleep");
  Heading("Sleep-state entries (wake control)");
  json Rows = json::array();
  for (unsigned State : S.SleepStates) {
    uint8_t StatusBefore = Dev->Wake->Status, EnableBefore = Dev->Wake->Enable;
    size_t From = B.GetTrace().Size();
    Dev->Smm->EnterSleepState((EFI_SLEEP_TYPE)State);
    size_t Accesses = 0;
    for (size_t At = From; At < B.GetTrace().Size(); At++) {
      const sim::Access &A = B.GetTrace().All()[At];
      Accesses += A.Kind == sim::AccessKind::Io && (A.Address == 0x421 || A.Address == 0x429);
    }
    bool WakeEnabled = (Dev->Wake->Enable & 0x08) != 0;
    Line(Format("  S%u: wake enable bit %s (port 0x429 %02X -> %02X, port 0x421 %02X -> %02X, "
                "%zu port accesses)",
                State, WakeEnabled ? "set" : "clear", EnableBefore, Dev->Wake->Enable, StatusBefore,
                Dev->Wake->Status, Accesses));
    Rows.push_back({{"state", State},
                    {"wakeEnable", WakeEnabled},
                    {"enablePort", Dev->Wake->Enable},
                    {"statusPort", Dev->Wake->Status},
                    {"portAccesses", Accesses}});
  }
  Json["sleep"] = Rows;
}

json Simulation::StorageRegisters() {
  json Functions = json::array();
  for (unsigned F = 0; F < 2; F++) {
    sim::StorageFunction &Fn = Dev->Platform->Storage.Function(F);
    json Regs;
    for (uint8_t Register : {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x3C, 0x40}) {
      Regs[Hex(Register, 2)] = Hex(Fn.Read32(Register), 8);
    }
    Regs["0xDF"] = Hex(Fn.Byte(0xDF), 2);
    Functions.push_back({{"function", F}, {"present", Fn.Present()}, {"registers", Regs}});
  }
  return Functions;
}

void Simulation::RunS3Resume() {
  sim::Board &B = *Board;
  json Before = StorageRegisters();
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
  Heading("S3 resume: boot script replay");
  // The firmware restores the bridge before the script runs, as on a real resume.
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SecondaryBusRegister) = 1;
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SubordinateBusRegister) = 1;
  size_t Replayed = Dev->Platform->BootScript.ReplayS3Resume();
  json After = StorageRegisters();
  Line(Format("  %zu entries replayed", Replayed));
  for (unsigned F = 0; F < 2; F++) {
    if (!Before[F]["present"].get<bool>()) {
      continue;
    }
    Line(Format("  function %u before suspend / after resume:", F));
    for (const auto &[Register, Value] : Before[F]["registers"].items()) {
      std::string Now = After[F]["registers"][Register].get<std::string>();
      Line(Format("    %s  %s  %s%s", Register.c_str(), Value.get<std::string>().c_str(), Now.c_str(),
                  Now == Value.get<std::string>() ? "" : "  (differs)"));
    }
  }
  Line("  (for a RAID or SATA function the script writes 0xA1 to register 0x41 after the dword at 0x40)");
  Json["storageS3"] = {{"beforeSuspend", Before}, {"afterResume", After}, {"replayed", Replayed}};
}

// ---------------------------------------------------------------------------
// Output

// What each shipping image cost on the emulated processor, and every run a fault
// stopped. Calls an image makes into another image count for the callee.
void Simulation::ReportEmulatedImages() {
  if (!Runner) {
    return;
  }
  Heading("Shipping images on the emulated processor (instructions per call)");
  json Costs = json::array();
  for (const emu::EfiRunner::Cost &C : Runner->Costs()) {
    uint64_t PerCall = C.Calls != 0 ? C.Instructions / C.Calls : 0;
    uint64_t PortsPerCall = C.Calls != 0 ? C.PortAccesses / C.Calls : 0;
    Line(Format("  %-26s %-28s %9llu instructions, %5llu port accesses per call (%llu call%s)",
                C.Image.c_str(), C.Function.c_str(), (unsigned long long)PerCall,
                (unsigned long long)PortsPerCall, (unsigned long long)C.Calls, C.Calls == 1 ? "" : "s"));
    Costs.push_back({{"image", C.Image},
                     {"function", C.Function},
                     {"calls", C.Calls},
                     {"instructions", C.Instructions},
                     {"portAccesses", C.PortAccesses}});
  }
  Json["instructionCounts"] = Costs;
  if (!Runner->Faults().empty()) {
    Heading("Image runs stopped by a fault");
    for (const std::string &Fault : Runner->Faults()) {
      Line("  " + Fault);
    }
    Json["imageFaults"] = Runner->Faults();
  }
}

void Simulation::WriteFiles() {
  if (!O.WriteFiles) {
    return;
  }
  fs::create_directories(O.OutDir);
  std::ofstream(fs::path(O.OutDir) / "report.json") << Json.dump(2) << "\n";
  if (O.WriteTrace) {
    std::ofstream(fs::path(O.OutDir) / "trace.jsonl") << Board->GetTrace().ToJsonLines();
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
  Line("");
  Line(Format("Wrote %s: report.json, %zu frame PNGs%s%s", O.OutDir.c_str(), Dev->Frames.size(),
              Dev->LastScreen.empty() ? "" : ", screenshot.png", O.WriteTrace ? ", trace.jsonl" : ""));
}

int Simulation::Run() {
  Json = json::object();
  Json["modules"] = json::array();
  Json["scenario"] = json::parse(ScenarioToJson(S));
  Json["images"] = O.EfiImages ? "efi" : "host";
  BuildBoard();
  if (O.EfiImages) {
    Runner = std::make_unique<emu::EfiRunner>(*Board);
    const sim::SpiFlash &Flash = Dev->Nvram->Flash;
    Runner->SetFlashWindow(Flash.WindowBase(), (1ull << 32) - Flash.WindowBase());
    Line("Images: the shipping UEFI images (" + emu::EfiRunner::ImagePath("*") +
         ") on the emulated processor");
  }

  // A boot that ends in a reset (the RTC-loss erase) is followed by the next boot.
  unsigned Boots = 0;
  bool Completed = false;
  while (!Completed && Boots < 3) {
    Boots++;
    Completed = RunPei(S.RtcPowerLost && Boots == 1 ? "pei-rtc-loss" : "pei", false);
  }
  Json["boots"] = Boots;
  if (!Completed) {
    Line("The board kept resetting in PEI; the simulation stops here.");
    ReportEmulatedImages();
    WriteFiles();
    ShutDown();
    return 0;
  }
  RunDxe();
  RunReadyToBoot();
  RunSmis();
  RunSleep();
  if (S.S3Resume) {
    RunS3Resume();
  }
  Json["hardwareAccesses"] = Board->GetTrace().Size();
  ReportEmulatedImages();
  Line("");
  Line(std::to_string(Board->GetTrace().Size()) + " hardware accesses recorded.");
  WriteFiles();
  ShutDown();
  return 0;
}

} // namespace boardsim
