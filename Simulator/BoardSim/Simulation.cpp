// The boot's script: one simulated power-on, phase by phase. Each phase is in a unit of
// its own: the board and its firmware (SimulationFirmware.cpp), PEI (SimulationPei.cpp),
// DXE (SimulationDxe.cpp), ready-to-boot (SimulationReadyToBoot.cpp), SMIs and sleep
// entries (SimulationSmiSleep.cpp), the S3 resume (SimulationS3Resume.cpp), and the
// files a run writes (SimulationOutput.cpp).
#include "SimulationParts.h"

namespace boardsim {

int Simulation::Run() {
  M = RunModel{};
  M.Scn = S;
  M.Images = O.EfiImages ? "efi" : "host";
  M.ImageDir = sim::ImageLoader::ImagePath("*");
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
      std::vector<emu::GdbServer::KnownImage> Known;
      for (const fwdesc::Module &Module : fwdesc::BuiltInBoard().Modules) {
        Known.push_back({Module.Name, emu::EfiRunner::ImagePath(Module.Name)});
        if (Module.Type == fwdesc::ModuleType::SmmDriver) {
          Known.push_back({Module.Name + "(SMRAM)", emu::EfiRunner::ImagePath(Module.Name)});
        }
      }
      Debugger.reset(new emu::GdbServer(*Runner, *Board, O.Gdb, O.Break, Known, O.OutDir));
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
                             "(Debian's libunicorn-dev; ./dev boot installs it)");
#endif
  }
  Emit(text::Header(M));

  auto Boot = [&] {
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
  };
#ifdef FW_HAVE_EMULATOR
  int EndedBy = 0; // the signal gdb ended the boot with
  try {
    Boot();
  } catch (const emu::SessionEnd &End) {
    if (End.Killed) {
      std::fprintf(stderr, "boardsim: killed from gdb\n");
      return 1;
    }
    std::fprintf(stderr, "boardsim: gdb ended the boot (signal %d); the report covers the boot so far\n",
                 End.Signal);
    EndedBy = End.Signal;
  }
#else
  Boot();
#endif
  RecordAccessCounts();
  RecordEmulatedImages();
  Emit(text::Summary(M));
  Json = ReportJson(M);
  WriteFiles();
  ShutDown();
#ifdef FW_HAVE_EMULATOR
  if (Debugger && !Debugger->Finish(EndedBy)) {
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

} // namespace boardsim
