// The fault sweep: every module's entry point, then every function it installs and
// every SMI handler it registers, run once per fault point of its clean run: for
// every platform service the clean run called, each of its calls in turn fails. Entry
// points are started as the core dispatches them; where the call is the lookup of a
// PPI or protocol the module's dependency expression names, the fault point is that
// interface missing, and the module is then never started.
// Each run is checked for a crash, a pool leak or double free, an unbounded loop,
// the status the module's definition gives for that failure, and a hardware write
// built from a read that failed. Where the build has the shipping images, every run
// is made twice, with the host images and with the .efi images on the emulated
// processor: both must end alike (status, stop, pool, findings) with the same trace,
// access for access, and no emulated run may stop on a fault. The table at the end
// says what was tried.
#include "AnimatedLogoDxe/AnimatedLogoDxe.h"
#include "AnimatedLogoDxe/AnimationPlatform.h"
#include "Include/HwMonitor.h"
#include "Include/RegulatorInterfaces.h"
#include "Include/SetupConfiguration.h"
#include "Simulator/Core/Dispatcher.h"
#include "Simulator/Core/PeiCore.h"
#include "Simulator/Core/Pei32Layouts.h"
#include "Simulator/Core/SmmCore.h"
#include "Simulator/Devices/AnimationDevices.h"
#include "Simulator/Devices/GpeWakePorts.h"
#include "Simulator/Devices/HardwareMonitor.h"
#include "Simulator/Devices/NvramClearDevices.h"
#include "Simulator/Devices/StorageRegulatorGpio.h"
#include "Simulator/Emulator/EfiRunner.h"
#include "Tests/Support/GifWriter.h"
#include "Tests/Support/SimFixture.h"
#include "Tools/Descriptions/Descriptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A status no service returns on its own, so a module that passes it on is seen to.
constexpr EFI_STATUS kInjected = EFI_DEVICE_ERROR;

const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID_VALUE;
const EFI_GUID kLogoFile = ANIMATED_LOGO_FILE_GUID_VALUE;
const EFI_GUID kHwMonitor = HW_MONITOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kUp62Ppi = UP62_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kUp62Protocol = UP62_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kIsl6Ppi = ISL6_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kIsl6Protocol = ISL6_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kGpioPpi = GPIO_OUTPUT_PPI_GUID_VALUE;
const EFI_GUID kReadOnlyVariablePpi = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
const EFI_GUID kRootBridge = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;
const EFI_GUID kSmbusHc = EFI_SMBUS_HC_PROTOCOL_GUID_VALUE;
const EFI_GUID kSmmBase = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID kAnimationPlatform = ANIMATION_PLATFORM_PROTOCOL_GUID_VALUE;

std::string GuidName(const EFI_GUID &Guid) {
  fwdesc::Guid Bytes;
  std::memcpy(Bytes.data(), &Guid, sizeof Guid);
  return fwdesc::BuiltInBoard().GuidName(Bytes);
}

// A module whose dependency expression does not hold is never started; the run ends
// here with the dispatcher's reason.
struct NotDispatched : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> Logo() {
  giftest::GifWriter W(24, 16, {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
  W.GraphicControl(1).Image(giftest::Pattern(0, 0, 24, 16, 4));
  W.GraphicControl(1, 0).Image(giftest::Solid(4, 4, 8, 8, 2));
  return W.Trailer().Bytes();
}

// The whole board, every platform interface installed, "Setup" asking every module
// to do its work, the RTC flagged as having lost power.
struct Bench {
  sim::Board Board;
  sim::PeiCore Pei{Board};
  sim::DxeCore Core{Board};
  sim::SmmCore Smm{Core};
  sim::PciConfigSpace &Lpc = Board.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  sim::HardwareMonitor &Hwm = Board.Own<sim::HardwareMonitor>(Board);
  sim::GpeWakePorts &Wake = Board.Own<sim::GpeWakePorts>(Board);
  sim::StorageRegulatorGpio Platform = sim::AddStorageRegulatorGpio(Board, sim::StorageFunction::Sata);
  sim::NvramClearDevices Nvram =
      sim::AddNvramClearDevices(Board, sim::KnownFlashPart(sim::FlashMaker::Winbond));
  sim::GraphicsOutput Gop{Core};
  sim::ConsoleControl Console{Core};
  sim::FirmwareVolume Volume{Core, "Fv0"};
  sim::AnimationPlatform Animation{Core};
  EFI_HANDLE Image = nullptr;
  // With the shipping images: the emulated processor runs them (made last, gone first).
  std::unique_ptr<emu::EfiRunner> Runner;

  explicit Bench(bool Efi) {
    if (Efi) {
      Runner = std::make_unique<emu::EfiRunner>(Board);
      const sim::SpiFlash &Flash = Nvram.Flash;
      Runner->SetFlashWindow(Flash.WindowBase(), (1ull << 32) - Flash.WindowBase());
    }
    Board.AddPci(&Lpc);
    sim::SetRtcPowerFailed(Lpc, true);
    Platform.Smbus.InstallPpi(Pei);
    Platform.Smbus.InstallProtocol(Core);
    Platform.BootScript.InstallProtocol(Core);
    Volume.AddFile(kLogoFile, {{EFI_SECTION_RAW, Logo()}});
    Core.KeyAfterPolls(1); // one pass of the logo, then the key
    Hwm.Register(0x72) = 40;
    Hwm.Register(0x82) = 0x7F;
    // Thermal guard on, animation enabled, storage table 1, wake enabled.
    Core.SetVariable(SETUP_VARIABLE_NAME, kSetupGuid,
                     simtest::SetupRecord(SETUP_CONFIGURATION_MAX_SIZE,
                                          {{0x5A, 0}, {0x60, 1}, {0x6C, 1}, {0x73, 1}}));
  }

  std::string ImageFile(const std::string &Name) const {
    return Runner ? emu::EfiRunner::ImagePath(Name) : sim::ImageLoader::ImagePath(Name);
  }
  // The module runs as the core dispatches it: only when the dependency expression its
  // description gives holds; otherwise NotDispatched is thrown with the reason.
  EFI_STATUS StartPeim(const std::string &Name, const std::string &Entry) {
    return Dispatch(Name, [&] { return Pei.LoadAndStart(Name, ImageFile(Name), Entry); });
  }
  EFI_STATUS StartDriver(const std::string &Name, const std::string &Entry) {
    return Dispatch(Name, [&] { return Core.LoadAndStart(Name, ImageFile(Name), Entry, &Image); });
  }
  template <typename F> EFI_STATUS Dispatch(const std::string &Name, F &&Start) {
    const fwdesc::Module *M = fwdesc::BuiltInBoard().Find(Name);
    if (M == nullptr) {
      throw std::logic_error("no description of " + Name);
    }
    sim::DispatchModule Module{Name, {}, M->Depex};
    std::memcpy(&Module.File, M->FileGuid.data(), sizeof Module.File);
    bool Peim = M->Type == fwdesc::ModuleType::Peim;
    EFI_STATUS Status = EFI_SUCCESS;
    sim::DispatchHooks Hooks;
    Hooks.Installed = [&](const EFI_GUID &Guid) { return Peim ? Pei.HasPpi(Guid) : Core.Has(Guid); };
    Hooks.Name = GuidName;
    Hooks.Start = [&](size_t) { Status = Start(); };
    auto Waiting = Peim ? sim::DispatchPei({Module}, Hooks) : sim::DispatchDxe({Module}, Hooks);
    if (!Waiting.empty()) {
      throw NotDispatched("not dispatched: " + Waiting.front().Reason);
    }
    return Status;
  }
  template <typename T> T *Ppi(const EFI_GUID &Guid) {
    return static_cast<T *>(const_cast<void *>(Pei.FindPpi(Guid)));
  }
  template <typename T> T *Protocol(const EFI_GUID &Guid) {
    return static_cast<T *>(Core.FindOnHandle(Image, Guid));
  }
};

// What the module's definition gives when a service fails.
enum class Expect {
  Clean,          // what the clean run gave: the failure is not examined
  Injected,       // the failing service's status, passed on
  OutOfResources, // the library's status for a pool allocation that failed
  Success,
  // The lookup of a PPI or protocol the module's dependency expression names: with
  // it missing, the core never starts the module. The sweep hides it instead of
  // failing the call.
  NotDispatched,
};

struct Rule {
  std::string Service;
  unsigned Nth = 0; // 0: every call of the service
  Expect What = Expect::Clean;
  // Set where the module deliberately does better than its definition asks: what
  // the definition gives and why the module differs. Listed with the table.
  const char *Deviation = nullptr;
  const EFI_GUID *Missing = nullptr; // with NotDispatched: the PPI or protocol looked up
};

// One thing a module offers, run under faults: its entry point, or after a clean
// entry one of its functions or handlers. Run returns the status, nullopt for a
// function that returns none.
struct Stage {
  std::string Name;
  std::function<void(Bench &)> Before; // clean steps first (the entry, for a function)
  std::function<std::optional<EFI_STATUS>(Bench &)> Run;
  std::vector<Rule> Rules;
  // Findings kept on purpose: a finding that starts with the first text is listed
  // with the reason, not failed.
  std::vector<std::pair<std::string, std::string>> Kept;
};

struct Module {
  std::string Name;
  std::vector<Stage> Stages;
};

struct Outcome {
  std::optional<EFI_STATUS> Status;
  std::string Stopped; // "reset", or what ended the run
  size_t LivePool = 0;
  std::vector<std::string> Trace; // one line per access
  std::vector<std::string> ImageFaults; // the emulated processor's stops
};

struct Report {
  std::string Module;
  unsigned Stages = 0, FaultPoints = 0, AbsentRuns = 0;
  std::vector<std::string> Findings;
  std::vector<std::string> Kept;
  std::vector<std::string> Deviations;
};

std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", (unsigned long long)V);
  return Text;
}

std::string Describe(const Outcome &O) {
  if (!O.Stopped.empty()) {
    return O.Stopped;
  }
  return O.Status ? Hex(*O.Status) : "(no status)";
}

// One run of a stage under one fault (none for the clean run). Findings are added
// to Out with Where naming the fault.
Outcome RunOne(bool Efi, const Stage &S, const std::string &Service, unsigned Nth,
               std::map<std::string, unsigned> *Counts, std::vector<std::string> &Findings,
               const std::string &Where, bool HardwareAbsent, const EFI_GUID *Missing) {
  Bench B(Efi);
  if (Missing != nullptr) {
    B.Pei.HidePpi(*Missing);
    B.Core.HideProtocol(*Missing);
  }
  if (S.Before) {
    S.Before(B);
  }
  if (HardwareAbsent) {
    // Every device the modules talk to stops answering: the chipset functions, the
    // storage controller, the monitor, the GPIO, wake and reset ports, the SMBus
    // regulators and the SPI controller with its flash window.
    sim::FaultInjector &F = B.Board.Faults();
    F.Absent(sim::AccessKind::Pci, 0, 1ULL << 32);
    F.Absent(sim::AccessKind::Io, 0, 0x10000);
    F.Absent(sim::AccessKind::Smbus, 0, 0x80);
    F.Absent(sim::AccessKind::Mmio, sim::SpiHostController::Base, sim::SpiHostController::Size);
    F.Absent(sim::AccessKind::Mmio, B.Nvram.Flash.WindowBase(), B.Nvram.Flash.Part().Size);
  }
  B.Board.Faults().ResetCounts();
  size_t PoolBefore = B.Core.LiveAllocations();
  if (!Service.empty()) {
    B.Board.Faults().FailNth(Service, Nth,
                             Service == "AllocatePool" ? EFI_OUT_OF_RESOURCES : kInjected);
  }
  // A hundred times what the largest clean run makes (the NVRAM erase: under a
  // thousand accesses), small enough that a runaway run stops within milliseconds.
  B.Board.LimitRun(100000, 10000);
  Outcome O;
  try {
    O.Status = S.Run(B);
  } catch (const sim::RunawayLoop &E) {
    O.Stopped = E.what();
    Findings.push_back(Where + ": unbounded loop (" + E.what() + ")");
  } catch (const sim::BoardReset &) {
    O.Stopped = "reset";
  } catch (const NotDispatched &E) {
    O.Stopped = E.what();
  } catch (const std::exception &E) {
    O.Stopped = E.what();
    Findings.push_back(Where + ": stopped: " + E.what());
  }
  B.Board.LimitRun(0, 0);
  if (Counts != nullptr) {
    *Counts = B.Board.Faults().Counts();
  }
  if (!Service.empty() && B.Board.Faults().Injections().empty()) {
    Findings.push_back(Where + ": the fault was never reached (the run differs from the clean one)");
  }
  for (const std::string &E : B.Core.PoolErrors()) {
    Findings.push_back(Where + ": pool: " + E);
  }
  for (const std::string &E : B.Core.TplErrors()) {
    Findings.push_back(Where + ": TPL: " + E);
  }
  for (const sim::Access &A : B.Board.WritesAfterFailedRead()) {
    Findings.push_back(Where + ": write built from a failed read: " + sim::FormatAccess(A));
  }
  O.LivePool = B.Core.LiveAllocations() - std::min(PoolBefore, B.Core.LiveAllocations());
  std::istringstream Lines(B.Board.GetTrace().ToJsonLines());
  for (std::string Line; std::getline(Lines, Line);) {
    O.Trace.push_back(Line);
  }
  if (B.Runner) {
    O.ImageFaults = B.Runner->Faults();
  }
  return O;
}

bool HaveEfiImages() { return std::filesystem::exists(emu::EfiRunner::ImagePath("HwMonitorDxe")); }

// Time spent on the emulated runs, for the table.
double EfiSeconds = 0;
unsigned EfiRuns = 0;

// One run with the host images and, where the build has them, the same run with the
// shipping images: any difference between the two is a finding of the emulated run.
Outcome RunOnce(const Stage &S, const std::string &Service, unsigned Nth,
                std::map<std::string, unsigned> *Counts, std::vector<std::string> &Findings,
                const std::string &Where, bool HardwareAbsent = false, const EFI_GUID *Missing = nullptr) {
  size_t Before = Findings.size();
  Outcome Host = RunOne(false, S, Service, Nth, Counts, Findings, Where, HardwareAbsent, Missing);
  if (!HaveEfiImages()) {
    return Host;
  }
  std::vector<std::string> HostFindings(Findings.begin() + (long)Before, Findings.end());
  std::vector<std::string> EfiFindings;
  auto Start = std::chrono::steady_clock::now();
  Outcome Efi = RunOne(true, S, Service, Nth, nullptr, EfiFindings, Where, HardwareAbsent, Missing);
  EfiSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  EfiRuns++;
  const std::string Emulated = Where + ": emulated images: ";
  for (const std::string &F : Efi.ImageFaults) {
    Findings.push_back(Emulated + "stopped: " + F);
  }
  if (Describe(Efi) != Describe(Host) || Efi.LivePool != Host.LivePool) {
    Findings.push_back(Emulated + "ended with " + Describe(Efi) + " and " + std::to_string(Efi.LivePool) +
                       " pool buffers, the host images with " + Describe(Host) + " and " +
                       std::to_string(Host.LivePool));
  }
  if (EfiFindings != HostFindings) {
    Findings.push_back(Emulated + "its findings differ from the host images' (" +
                       std::to_string(EfiFindings.size()) + " against " +
                       std::to_string(HostFindings.size()) + ")");
  }
  size_t Common = std::min(Host.Trace.size(), Efi.Trace.size());
  for (size_t Index = 0; Index <= Common; Index++) {
    if (Index == Common) {
      if (Host.Trace.size() != Efi.Trace.size()) {
        Findings.push_back(Emulated + "trace has " + std::to_string(Efi.Trace.size()) +
                           " accesses, the host images' " + std::to_string(Host.Trace.size()));
      }
      break;
    }
    if (Host.Trace[Index] != Efi.Trace[Index]) {
      Findings.push_back(Emulated + "access " + std::to_string(Index + 1) + " differs: " +
                         Efi.Trace[Index] + " against the host images' " + Host.Trace[Index]);
      break;
    }
  }
  return Host;
}

const Rule *RuleFor(const Stage &S, const std::string &Service, unsigned Nth) {
  for (const Rule &R : S.Rules) {
    if (R.Service == Service && (R.Nth == 0 || R.Nth == Nth)) {
      return &R;
    }
  }
  return nullptr;
}

// The services a sweep fails. FreePool is left out: a real pool fails it only for a
// pointer it never gave out, which the pool check already reports.
bool Sweepable(const std::string &Service) { return Service != "FreePool"; }

Report Sweep(const Module &M) {
  Report R;
  R.Module = M.Name;
  for (const Stage &S : M.Stages) {
    R.Stages++;
    std::map<std::string, unsigned> Counts;
    std::vector<std::string> CleanFindings;
    Outcome Clean = RunOnce(S, "", 0, &Counts, CleanFindings, S.Name + " clean");
    R.Findings.insert(R.Findings.end(), CleanFindings.begin(), CleanFindings.end());
    for (const auto &[Service, Calls] : Counts) {
      if (!Sweepable(Service)) {
        continue;
      }
      for (unsigned Nth = 1; Nth <= Calls; Nth++) {
        R.FaultPoints++;
        std::string Where = S.Name + " / " + Service + " #" + std::to_string(Nth);
        const Rule *Found = RuleFor(S, Service, Nth);
        if (Found != nullptr && Found->What == Expect::NotDispatched) {
          // The looked-up interface missing: the core never starts the module.
          Outcome O = RunOnce(S, "", 0, nullptr, R.Findings, Where + " missing", false, Found->Missing);
          std::string Want = "not dispatched: waits for " + GuidName(*Found->Missing);
          if (O.Stopped.rfind(Want, 0) != 0 || O.LivePool != 0) {
            R.Findings.push_back(Where + " (" + GuidName(*Found->Missing) + " missing): " + Describe(O) +
                                 ", its dependency gives " + Want);
          }
          continue;
        }
        Outcome O = RunOnce(S, Service, Nth, nullptr, R.Findings, Where);
        // An image whose entry point fails is unloaded: pool it still holds is lost.
        if (S.Name == "entry" && O.Status && EFI_ERROR(*O.Status) && O.LivePool != 0) {
          R.Findings.push_back(Where + ": entry failed with " + Hex(*O.Status) + " and left " +
                               std::to_string(O.LivePool) + " pool buffers behind");
        } else if (O.LivePool > Clean.LivePool) {
          R.Findings.push_back(Where + ": pool leak: " + std::to_string(O.LivePool) +
                               " buffers left, the clean run leaves " +
                               std::to_string(Clean.LivePool));
        }
        if (!Clean.Status && Clean.Stopped.empty()) {
          continue; // a function that returns nothing: no status to check
        }
        Expect What = Found != nullptr ? Found->What : Expect::Clean;
        if (Found != nullptr && Found->Deviation != nullptr) {
          std::string Note = S.Name + " / " + Service + ": " + Found->Deviation;
          if (std::find(R.Deviations.begin(), R.Deviations.end(), Note) == R.Deviations.end()) {
            R.Deviations.push_back(Note);
          }
        }
        Outcome Want;
        switch (What) {
        case Expect::Clean:
          Want = Clean;
          break;
        case Expect::Injected:
          Want.Status = Service == "AllocatePool" ? EFI_OUT_OF_RESOURCES : kInjected;
          break;
        case Expect::OutOfResources:
          Want.Status = EFI_OUT_OF_RESOURCES;
          break;
        case Expect::Success:
          Want.Status = EFI_SUCCESS;
          break;
        case Expect::NotDispatched:
          break; // handled above
        }
        if (Describe(O) != Describe(Want)) {
          R.Findings.push_back(Where + ": returned " + Describe(O) + ", its definition gives " +
                               Describe(Want));
        }
      }
    }
    // No device answers: whatever the statuses, the run ends, frees what it should
    // and writes nothing it could not read.
    R.AbsentRuns++;
    RunOnce(S, "", 0, nullptr, R.Findings, S.Name + " / hardware absent", true);
    // Kept findings move to their own list.
    std::vector<std::string> Open;
    for (const std::string &F : R.Findings) {
      auto K = std::find_if(S.Kept.begin(), S.Kept.end(),
                            [&](const auto &Entry) { return F.rfind(Entry.first, 0) == 0; });
      if (K != S.Kept.end()) {
        R.Kept.push_back(F + " (kept: " + K->second + ")");
      } else {
        Open.push_back(F);
      }
    }
    R.Findings = std::move(Open);
  }
  return R;
}

// --- the modules -------------------------------------------------------------

Stage PeimEntry(const std::string &Name, const std::string &Entry, std::vector<Rule> Rules) {
  return {"entry", nullptr, [=](Bench &B) { return B.StartPeim(Name, Entry); }, std::move(Rules),
          {}};
}
Stage DriverEntry(const std::string &Name, const std::string &Entry, std::vector<Rule> Rules) {
  return {"entry", nullptr, [=](Bench &B) { return B.StartDriver(Name, Entry); }, std::move(Rules),
          {}};
}
Stage WithKept(Stage S, std::vector<std::pair<std::string, std::string>> Kept) {
  S.Kept = std::move(Kept);
  return S;
}
// A function of an interface, after a clean entry.
Stage Function(const std::string &Name, std::function<void(Bench &)> Entry,
               std::function<std::optional<EFI_STATUS>(Bench &)> Call, std::vector<Rule> Rules = {}) {
  return {Name, std::move(Entry), std::move(Call), std::move(Rules), {}};
}

// Absent hardware answers port and memory reads with all ones and PCI reads with all
// ones and success: no status says the read failed, so a module cannot tell the value
// from a register's. Where the definition writes back what it read (or a constant
// after a read of the same place), the absent run's writes are kept under this reason
// and the stage's.
std::pair<std::string, std::string> AbsentWrites(const std::string &Stage, const char *Reason) {
  return {Stage + " / hardware absent: write built from a failed read",
          std::string("all ones with no failure status; ") + Reason};
}

const char *const kHwmIndexData =
    "the monitor's registers share one data port behind the index port, so a data write "
    "to one register follows a data read of another; the read-modify-writes the "
    "definition lists write back what the data port gave";

const char *const kUp62ReadDeviation =
    "the definition does not examine the register read and returns the write's status; "
    "the setter returns the read's status and writes nothing, since the write would "
    "carry the other nibble unread";

std::vector<Module> Modules() {
  std::vector<Module> All;
  auto Peim = [](const char *Name, const char *Entry) {
    return [=](Bench &B) { B.StartPeim(Name, Entry); };
  };
  auto Driver = [](const char *Name, const char *Entry) {
    return [=](Bench &B) { B.StartDriver(Name, Entry); };
  };

  // The read's failure ends the module with its status: nothing read, nothing written.
  {
    Stage Entry = PeimEntry("LpcDecodePei", "LpcDecodePeiEntry",
                            {{"PciCfg.Read", 0, Expect::Injected,
                              "the definition does not examine the read and returns the "
                              "write's status; the module returns the read's status and "
                              "writes nothing, since the write would carry decode bits "
                              "never read"},
                             {"PciCfg.Write", 0, Expect::Injected}});
    Entry.Kept = {AbsentWrites("entry", "the definition ORs 0x30 into the value read and "
                                        "writes the other 30 bits back as read")};
    All.push_back({"LpcDecodePei", {Entry}});
  }
  // Every path that returns gives success; after an RTC power loss it erases and
  // resets. A status byte that could not be read is the module's own starting value,
  // "no power failure": nothing is erased on a byte the chipset never gave.
  {
    Stage Entry = PeimEntry("NvramClearPei", "NvramClearEntry", {{"PciCfg.Read", 1, Expect::Success}});
    Entry.Kept = {{"entry / PciCfg.Read #2: write built from a failed read",
                   "the byte read before the erase goes back with bit 2 clear, so the flag is "
                   "cleared and the next boot does not erase again"},
                  AbsentWrites("entry", "a status byte of all ones has bit 2 set, so the "
                                        "definition erases (the SPI controller's cycle-done "
                                        "bit is cleared with a constant after each poll of "
                                        "its status) and writes the byte back with bit 2 "
                                        "clear")};
    All.push_back({"NvramClearPei", {Entry}});
  }
  {
    Stage Entry = PeimEntry("StorageInitPei", "StorageInitPeiEntry",
                            {{"PeiServices.LocatePpi", 1, Expect::NotDispatched, nullptr, &kReadOnlyVariablePpi},
                             {"ReadOnlyVariable.GetVariable", 0, Expect::Success},
                             {"PciCfg.Read", 0, Expect::Success},
                             {"PciCfg.Write", 0, Expect::Success}});
    // The table entries' AND masks are 0: the value written is the table's constant
    // whatever the read gave, so the write is not built from the read.
    for (int Read = 3; Read <= 7; Read++) {
      Entry.Kept.push_back({"entry / PciCfg.Read #" + std::to_string(Read) +
                                ": write built from a failed read",
                            "AND mask 0: the table's constant is written"});
    }
    // A bus-number write that failed leaves the controller's bus unforwarded, so its
    // reads go unanswered; the definition examines no write's status and runs on.
    for (int Write = 1; Write <= 2; Write++) {
      Entry.Kept.push_back({"entry / PciCfg.Write #" + std::to_string(Write) +
                                ": write built from a failed read",
                            "the sequence runs to its end whatever a write's status; AND mask "
                            "0: the table's constant is written"});
    }
    Entry.Kept.push_back(AbsentWrites(
        "entry", "the root port's bus numbers are set to constants for the controller's "
                 "set-up and then put back as they were read; the table's writes have AND "
                 "mask 0"));
    All.push_back({"StorageInitPei", {Entry}});
  }

  {
    auto Entry = Peim("RegulatorUp62Pei", "RegulatorUp62PeiEntry");
    // A setter returns the status of its write, or that of its SMBus PPI lookup.
    std::vector<Rule> Setter = {{"PeiServices.LocatePpi", 0, Expect::Injected},
                                {"SmbusPpi.Execute", 1, Expect::Injected, kUp62ReadDeviation},
                                {"SmbusPpi.Execute", 2, Expect::Injected}};
    // Without the SMBus PPI the entry skips the initial writes and still installs its PPI.
    Module M{"RegulatorUp62Pei",
             {PeimEntry("RegulatorUp62Pei", "RegulatorUp62PeiEntry",
                        {{"PeiServices.LocatePpi", 1, Expect::Success},
                         {"PeiServices.InstallPpi", 0, Expect::Success},
                         {"SmbusPpi.Execute", 0, Expect::Success}})}};
    using Slot = UP62_PPI_SET UP62_REGULATOR_PPI::*;
    // Each slot with its offset in the 32-bit layout a shipping PEI image installs.
    const std::tuple<const char *, Slot, size_t> Slots[] = {
        {"SetRegister1HighNibble", &UP62_REGULATOR_PPI::SetRegister1HighNibble,
         FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister1HighNibble)},
        {"SetRegister1LowNibble", &UP62_REGULATOR_PPI::SetRegister1LowNibble,
         FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister1LowNibble)},
        {"SetRegister2LowNibble", &UP62_REGULATOR_PPI::SetRegister2LowNibble,
         FW_OFFSET_OF(sim::pei32::Up62RegulatorPpi, SetRegister2LowNibble)}};
    for (const auto &[Name, Member, Offset32] : Slots) {
      Slot Fn = Member;
      size_t Offset = Offset32;
      M.Stages.push_back(Function(
          Name, Entry,
          [Fn, Offset](Bench &B) -> std::optional<EFI_STATUS> {
            auto *Ppi = B.Ppi<UP62_REGULATOR_PPI>(kUp62Ppi);
            return B.Board.AsImage("consumer", [&] {
              return sim::CallPpi(Ppi, Fn, Offset, Ppi, B.Pei.Services(), 0x9);
            });
          },
          Setter));
    }
    All.push_back(std::move(M));
  }

  All.push_back(
      {"RegulatorIsl6Pei",
       {PeimEntry("RegulatorIsl6Pei", "RegulatorIsl6PeiEntry",
                  {{"PeiServices.InstallPpi", 0, Expect::Injected}}),
        Function("WriteRegister0", Peim("RegulatorIsl6Pei", "RegulatorIsl6PeiEntry"),
                 [](Bench &B) -> std::optional<EFI_STATUS> {
                   auto *Ppi = B.Ppi<ISL6_REGULATOR_PPI>(kIsl6Ppi);
                   return B.Board.AsImage("consumer", [&] {
                     return sim::CallPpi(Ppi, &ISL6_REGULATOR_PPI::WriteRegister0,
                                         FW_OFFSET_OF(sim::pei32::Isl6RegulatorPpi, WriteRegister0),
                                         Ppi, B.Pei.Services(), 0x3C);
                   });
                 },
                 {{"PeiServices.LocatePpi", 0, Expect::Injected},
                  {"SmbusPpi.Execute", 0, Expect::Injected}})}});

  {
    Module M{"GpioOutputPei",
             {PeimEntry("GpioOutputPei", "GpioOutputPeiEntry",
                        {{"PeiServices.InstallPpi", 0, Expect::Injected}})}};
    for (bool Bit4 : {false, true}) {
      std::string Name = Bit4 ? "SetGpioBit4" : "SetGpioBits2And3";
      M.Stages.push_back(Function(Name, Peim("GpioOutputPei", "GpioOutputPeiEntry"),
                                  [Bit4](Bench &B) -> std::optional<EFI_STATUS> {
                                    auto *Ppi = B.Ppi<GPIO_OUTPUT_PPI>(kGpioPpi);
                                    return Bit4 ? sim::CallPpi(Ppi, &GPIO_OUTPUT_PPI::SetGpioBit4,
                                                               FW_OFFSET_OF(sim::pei32::GpioOutputPpi, SetGpioBit4),
                                                               Ppi, B.Pei.Services(), 1)
                                                : sim::CallPpi(Ppi, &GPIO_OUTPUT_PPI::SetGpioBits2And3,
                                                               FW_OFFSET_OF(sim::pei32::GpioOutputPpi, SetGpioBits2And3),
                                                               Ppi, B.Pei.Services(), 1);
                                  }));
      M.Stages.back().Kept = {AbsentWrites(
          Name, "each of the three GPIO registers is read-modify-written by definition")};
    }
    All.push_back(std::move(M));
  }

  {
    Module M{"HwMonitorDxe",
             {DriverEntry("HwMonitorDxe", "HwMonitorEntry",
                          {{"LocateProtocol", 1, Expect::NotDispatched, nullptr, &kRootBridge},
                           {"InstallProtocolInterface", 0, Expect::Injected}})}};
    auto Entry = Driver("HwMonitorDxe", "HwMonitorEntry");
    for (unsigned Slot = 1; Slot <= 12; Slot++) {
      M.Stages.push_back(Function("read slot " + std::to_string(Slot), Entry,
                                  [Slot](Bench &B) -> std::optional<EFI_STATUS> {
                                    auto *P = B.Protocol<HW_MONITOR_PROTOCOL>(kHwMonitor);
                                    auto Fns = reinterpret_cast<HW_MONITOR_READ *>(&P->ReadTemperature1);
                                    UINT64 Value = 0;
                                    return sim::CallImage(Fns[Slot - 1], P, &Value);
                                  }));
    }
    M.Stages.push_back(Function("WriteTemperatureLimit", Entry, [](Bench &B) -> std::optional<EFI_STATUS> {
      auto *P = B.Protocol<HW_MONITOR_PROTOCOL>(kHwMonitor);
      return sim::CallImage(P->WriteTemperatureLimit, P, 60);
    }));
    M.Stages.push_back(Function("ProgramFanControl", Entry, [](Bench &B) -> std::optional<EFI_STATUS> {
      auto *P = B.Protocol<HW_MONITOR_PROTOCOL>(kHwMonitor);
      return sim::CallImage(P->ProgramFanControl, P, 0x28, 0x05, 0x40, 0x80);
    }));
    M.Stages.back().Kept = {AbsentWrites("ProgramFanControl", kHwmIndexData)};
    All.push_back(std::move(M));
  }

  {
    Module M{"RegulatorUp62Dxe",
             {DriverEntry("RegulatorUp62Dxe", "RegulatorUp62DxeEntry",
                          {{"LocateProtocol", 1, Expect::NotDispatched, nullptr, &kSmbusHc},
                           {"InstallProtocolInterface", 0, Expect::Injected}})}};
    using Slot = UP62_PROTOCOL_SET UP62_REGULATOR_PROTOCOL::*;
    const std::pair<const char *, Slot> Slots[] = {
        {"SetRegister1HighNibble", &UP62_REGULATOR_PROTOCOL::SetRegister1HighNibble},
        {"SetRegister1LowNibble", &UP62_REGULATOR_PROTOCOL::SetRegister1LowNibble},
        {"SetRegister2LowNibble", &UP62_REGULATOR_PROTOCOL::SetRegister2LowNibble}};
    for (const auto &[Name, Member] : Slots) {
      Slot Fn = Member;
      M.Stages.push_back(Function(Name, Driver("RegulatorUp62Dxe", "RegulatorUp62DxeEntry"),
                                  [Fn](Bench &B) -> std::optional<EFI_STATUS> {
                                    auto *P = B.Protocol<UP62_REGULATOR_PROTOCOL>(kUp62Protocol);
                                    return sim::CallImage(P->*Fn, P, 0x9);
                                  },
                                  {{"SmbusHc.Execute", 1, Expect::Injected, kUp62ReadDeviation},
                                   {"SmbusHc.Execute", 2, Expect::Injected}}));
    }
    All.push_back(std::move(M));
  }

  {
    auto Entry = Driver("RegulatorIsl6Dxe", "RegulatorIsl6DxeEntry");
    All.push_back(
        {"RegulatorIsl6Dxe",
         {DriverEntry("RegulatorIsl6Dxe", "RegulatorIsl6DxeEntry",
                      {{"LocateProtocol", 1, Expect::NotDispatched, nullptr, &kSmbusHc},
                       {"InstallProtocolInterface", 0, Expect::Injected}}),
          Function("ReadRegister0", Entry,
                   [](Bench &B) -> std::optional<EFI_STATUS> {
                     auto *P = B.Protocol<ISL6_REGULATOR_PROTOCOL>(kIsl6Protocol);
                     UINT64 Value = 0;
                     return sim::CallImage(P->ReadRegister0, P, &Value);
                   },
                   {{"SmbusHc.Execute", 0, Expect::Injected}}),
          Function("WriteRegister0", Entry,
                   [](Bench &B) -> std::optional<EFI_STATUS> {
                     auto *P = B.Protocol<ISL6_REGULATOR_PROTOCOL>(kIsl6Protocol);
                     return sim::CallImage(P->WriteRegister0, P, 0x3C);
                   },
                   {{"SmbusHc.Execute", 0, Expect::Injected}})}});
  }

  // The notification records the controller's set-up in the S3 script; the replay
  // that a resume makes of it is part of the run, so a value recorded from a read
  // that failed shows as the write it becomes.
  All.push_back({"StorageModeDxe",
                 {DriverEntry("StorageModeDxe", "StorageModeEntry",
                              {{"CreateEventEx", 0, Expect::Success}}),
                  Function("ready-to-boot", Driver("StorageModeDxe", "StorageModeEntry"),
                           [](Bench &B) -> std::optional<EFI_STATUS> {
                             B.Core.SignalReadyToBoot();
                             B.Platform.BootScript.ReplayS3Resume();
                             return std::nullopt;
                           })}});

  {
    Stage Show = Function("ready-to-boot", Driver("AnimatedLogoDxe", "AnimatedLogoEntry"),
                          [](Bench &B) -> std::optional<EFI_STATUS> {
                            B.Core.SignalReadyToBoot();
                            return std::nullopt;
                          });
    // Blt #1 clears the area; #2 is the first copy of the pass.
    Show.Kept = {{"ready-to-boot / GraphicsOutput.Blt #2: pool leak",
                  "a failed first copy of a pass ends the run at once, freeing neither the "
                  "image nor the pixels, as the driver's definition has it"}};
    All.push_back({"AnimatedLogoDxe",
                   {DriverEntry("AnimatedLogoDxe", "AnimatedLogoEntry",
                                {{"GetVariable", 0, Expect::Injected},
                                 {"AllocatePool", 1, Expect::OutOfResources},
                                 {"LocateProtocol", 1, Expect::NotDispatched, nullptr, &kAnimationPlatform}}),
                    Show}});
  }

  // The first run's own failures end the entry (SMM base, "Setup", root bridge, in
  // that order); whatever fails in the SMRAM copy's run is not reported.
  All.push_back({"ThermalGuardSmm",
                 {WithKept(DriverEntry("ThermalGuardSmm", "ThermalGuardEntry",
                              {{"LocateProtocol", 1, Expect::NotDispatched, nullptr, &kSmmBase},
                               {"GetVariable", 1, Expect::Injected},
                               {"GetVariable", 2, Expect::Injected},
                               {"AllocatePool", 1, Expect::OutOfResources},
                               {"LocateProtocol", 2, Expect::NotDispatched, nullptr, &kRootBridge},
                               {"PciRootBridgeIo.Pci.Read", 0, Expect::Clean,
                                "the definition writes register 0xA0 back with bits 1:0 set "
                                "whatever the read gave; the module writes nothing after a "
                                "failed read, which would carry 30 bits never read"}}),
                           {AbsentWrites("entry", "the rate register 0xA0 gets bits 1:0 set "
                                                  "in the value the root bridge read, and "
                                                  "the limit update's registers share the "
                                                  "monitor's data port (see HwMonitorDxe)")}),
                  WithKept(Function("periodic SMI", Driver("ThermalGuardSmm", "ThermalGuardEntry"),
                                    [](Bench &B) -> std::optional<EFI_STATUS> {
                                      B.Hwm.Register(0x72) = 90; // above the limit
                                      B.Smm.FirePeriodicSmi();
                                      return std::nullopt;
                                    }),
                           {AbsentWrites("periodic SMI",
                                         "the handler selects registers on the index port "
                                         "it read first (constants) and puts back the index "
                                         "it found there, whatever it read")})}});

  {
    Module M{"SleepWakeSmm",
             {DriverEntry("SleepWakeSmm", "SleepWakeEntry",
                          {{"GetVariable", 1, Expect::Injected},
                           {"GetVariable", 2, Expect::Injected},
                           {"AllocatePool", 1, Expect::OutOfResources},
                           {"LocateProtocol", 1, Expect::NotDispatched, nullptr, &kSmmBase},
                           {"GetVariable", 0, Expect::Success},
                           {"AllocatePool", 0, Expect::Success},
                           {"LocateProtocol", 0, Expect::Success}})}};
    for (EFI_SLEEP_TYPE Type : {SxS1, SxS3, SxS5}) {
      M.Stages.push_back(Function("S" + std::to_string((int)Type) + " entry SMI",
                                  Driver("SleepWakeSmm", "SleepWakeEntry"),
                                  [Type](Bench &B) -> std::optional<EFI_STATUS> {
                                    B.Smm.EnterSleepState(Type);
                                    return std::nullopt;
                                  }));
      M.Stages.back().Kept = {AbsentWrites(
          M.Stages.back().Name, "ports 0x421 and 0x429 are read-modify-written by definition")};
    }
    All.push_back(std::move(M));
  }
  return All;
}

TEST(FaultSweep, EveryFaultPointOfEveryModuleEndsAsItsDefinitionSays) {
  std::vector<Report> Reports;
  for (const Module &M : Modules()) {
    Reports.push_back(Sweep(M));
  }
  std::ostringstream Table;
  Table << "module              stages  fault points  absent runs  findings  kept\n";
  unsigned Points = 0;
  for (const Report &R : Reports) {
    char Line[160];
    std::snprintf(Line, sizeof Line, "%-20s %5u %13u %12u %9zu %5zu\n", R.Module.c_str(),
                  R.Stages, R.FaultPoints, R.AbsentRuns, R.Findings.size(), R.Kept.size());
    Table << Line;
    Points += R.FaultPoints;
  }
  Table << "total fault points: " << Points << '\n';
  if (EfiRuns != 0) {
    char Line[120];
    std::snprintf(Line, sizeof Line, "each run also with the shipping images: %u emulated runs, %.1f s\n",
                  EfiRuns, EfiSeconds);
    Table << Line;
  }
  for (const Report &R : Reports) {
    for (const std::string &K : R.Kept) {
      Table << R.Module << ": " << K << '\n';
    }
    for (const std::string &D : R.Deviations) {
      Table << R.Module << ": deviation: " << D << '\n';
    }
  }
  std::printf("%s", Table.str().c_str());
  for (const Report &R : Reports) {
    for (const std::string &F : R.Findings) {
      ADD_FAILURE() << R.Module << ": " << F;
    }
  }
}

} // namespace
