// boardsim end to end: the default scenario and variants, checked through the report
// a firmware engineer would read.
#include "Simulator/BoardSim/Scenario.h"
#include "Simulator/BoardSim/Simulation.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <set>

using boardsim::Scenario;
using boardsim::Simulation;
using nlohmann::json;

namespace {

struct Boot {
  explicit Boot(Scenario S, bool EfiImages = false) : Sim(std::move(S), Quiet(EfiImages)) { Exit = Sim.Run(); }
  static boardsim::Options Quiet(bool EfiImages = false) {
    boardsim::Options O;
    O.Echo = false;
    O.WriteFiles = false;
    O.EfiImages = EfiImages;
    return O;
  }
  const json &Report() const { return Sim.Report(); }
  // The outcome of one module's entry point in one phase.
  const json *Module(const std::string &Name, const std::string &Phase = {}) const {
    for (const json &M : Sim.Report()["modules"]) {
      if (M["module"] == Name && (Phase.empty() || M["phase"] == Phase)) {
        return &M;
      }
    }
    return nullptr;
  }
  // What a module that was never dispatched in a phase waits for; empty when it ran.
  std::vector<std::string> WaitsFor(const std::string &Name, const std::string &Phase) const {
    for (const json &N : Sim.Report()["notDispatched"]) {
      if (N["module"] == Name && N["phase"] == Phase) {
        return N["waitsFor"].get<std::vector<std::string>>();
      }
    }
    return {};
  }
  Simulation Sim;
  int Exit = -1;
};

TEST(BoardSim, DefaultScenarioBootsAndReadsSensors) {
  Boot R{Scenario{}};
  ASSERT_EQ(R.Exit, 0) << R.Sim.Text();
  // Without --images efi no flash image boots, and the first line says so.
  EXPECT_EQ(R.Sim.Text().rfind("Booted the host images ", 0), 0u) << R.Sim.Text().substr(0, 200);
  EXPECT_EQ(R.Report()["booted"].get<std::string>().rfind("the host images ", 0), 0u);
  const json *Hwm = R.Module("HwMonitorDxe");
  ASSERT_NE(Hwm, nullptr);
  EXPECT_EQ((*Hwm)["statusName"], "EFI_SUCCESS");
  EXPECT_EQ(R.Report()["lpcDecode84"], "0xFFFF0295");
  const json &Sensors = R.Report()["sensors"];
  ASSERT_EQ(Sensors.size(), 12u);
  EXPECT_EQ(Sensors[0]["value"], 38);   // temperature 1 at load
  EXPECT_EQ(Sensors[2]["value"], 2400); // 1500000 / 625
  EXPECT_EQ(Sensors[4]["value"], 0);    // fan 3 stopped
}

TEST(BoardSim, SameScenarioGivesTheSameTraceTwice) {
  Boot First{Scenario{}}, Second{Scenario{}};
  EXPECT_EQ(First.Sim.GetBoard().GetTrace().ToJsonLines(),
            Second.Sim.GetBoard().GetTrace().ToJsonLines());
  EXPECT_GT(First.Sim.GetBoard().GetTrace().Size(), 0u);
}

} // namespace

namespace {

TEST(BoardSim, DefaultScenarioRunsEveryPhase) {
  Boot R{Scenario{}};
  ASSERT_EQ(R.Exit, 0);
  for (const char *Name : {"LpcDecodePei", "NvramClearPei", "StorageInitPei", "RegulatorUp62Pei",
                           "RegulatorIsl6Pei", "GpioOutputPei", "HwMonitorDxe", "RegulatorUp62Dxe",
                           "RegulatorIsl6Dxe", "StorageModeDxe", "AnimatedLogoDxe", "ThermalGuardSmm",
                           "SleepWakeSmm"}) {
    const json *M = R.Module(Name);
    ASSERT_NE(M, nullptr) << Name;
    EXPECT_TRUE((*M)["ran"].get<bool>()) << Name;
    EXPECT_EQ((*M)["statusName"], "EFI_SUCCESS") << Name;
  }
  const json &Report = R.Report();
  // PEI consumer: 0x28 defaults FF 20, then nibbles A and 3 into register 1, 5 into 2.
  EXPECT_EQ(Report["regulators"]["after PEI"]["up62"], json({0xFF, 0xA3, 0x05}));
  EXPECT_EQ(Report["regulators"]["after DXE"]["isl6"], 0x5D);
  // SATA function 0: nine registers and the 0xA1 write to 0x41.
  EXPECT_EQ(Report["bootScript"].size(), 10u);
  EXPECT_EQ(Report["animation"]["framesShown"], 27); // three passes of nine frames
  EXPECT_TRUE(Report["animation"]["areaClearedAtEnd"].get<bool>());
  EXPECT_EQ(Report["thermalGuard"].size(), 8u);
  EXPECT_EQ(Report["thermalGuard"][0]["limitAfter"], 43);
  EXPECT_EQ(Report["thermalGuard"][0]["postCode"], 41);
  for (const json &Sleep : Report["sleep"]) {
    EXPECT_TRUE(Sleep["wakeEnable"].get<bool>());
  }
  const json &S3 = Report["storageS3"];
  EXPECT_EQ(S3["beforeSuspend"][0]["registers"]["0x10"], S3["afterResume"][0]["registers"]["0x10"]);
  EXPECT_EQ(S3["afterResume"][0]["registers"]["0x40"], "0x00C1A1B3");
  EXPECT_EQ(Report["dxePoolErrors"].size(), 0u);
  EXPECT_EQ(Report["dxeTplErrors"].size(), 0u);
}

TEST(BoardSim, RtcLossErasesNvramResetsAndBootsAgain) {
  Scenario S;
  S.RtcPowerLost = true;
  S.Flash.Part = "st"; // 256-byte erase blocks
  Boot R{S};
  ASSERT_EQ(R.Exit, 0);
  EXPECT_EQ(R.Report()["boots"], 2);
  const json &Nvram = R.Report()["nvram"];
  EXPECT_TRUE(Nvram["allErased"].get<bool>());
  EXPECT_EQ(Nvram["bytesChangedOutside"], 0);
  EXPECT_FALSE(Nvram["rtcPowerFailureBit"].get<bool>());
  EXPECT_EQ(Nvram["resets"], 1);
  EXPECT_NE(R.Module("HwMonitorDxe"), nullptr); // the second boot went on to DXE
}

TEST(BoardSim, ThermalGuardSwitchedOffBySetup) {
  Scenario S;
  S.Setup.ThermalGuardSelect = 6;
  Boot R{S};
  EXPECT_EQ(R.Report()["lpcPeriodicSmiA0"], "0x00000000");
  for (const json &Row : R.Report()["thermalGuard"]) {
    EXPECT_TRUE(Row["postCode"].is_null());
    EXPECT_EQ(Row["limitBefore"], Row["limitAfter"]);
  }
}

TEST(BoardSim, AnimationDisabledShowsNoFrame) {
  for (int Variant = 0; Variant < 2; Variant++) {
    Scenario S;
    if (Variant == 0) {
      S.Setup.AnimatedLogoEnable = 0;
    } else {
      S.Platform.AnimationEnableWord = 0;
    }
    Boot R{S};
    EXPECT_EQ(R.Report()["animation"]["framesShown"], 0) << Variant;
    EXPECT_EQ(R.Report()["animation"]["keyPolls"], 0) << Variant;
  }
}

TEST(BoardSim, StorageModeTwoProgramsTableTwo) {
  Scenario S;
  S.Setup.StorageControllerMode = 2;
  Boot R{S};
  // Table 2 leaves 0xC2 in register 0x42 and 0x42 in 0xDF.
  const json &Before = R.Report()["storageS3"]["beforeSuspend"][0]["registers"];
  EXPECT_EQ(Before["0x40"], "0x00C251B3");
  EXPECT_EQ(Before["0xDF"], "0x42");
}

// Each interface that other firmware provides, left out in turn. A module whose
// dependency expression names it is not dispatched and is listed with what it waits
// for; a module that only looks it up meets its absence itself and does what its
// definition gives for that case. With the shipping images as well where the build has
// them: their dependency sections come from the flash image's volume.
TEST(BoardSim, MissingServicesGiveWhatEachModuleDefinesForThem) {
  struct Case {
    const char *Name;
    std::function<void(Scenario &)> Leave;
    // Modules not dispatched, each in its phase, and the one interface it waits for.
    std::vector<std::array<const char *, 3>> Waiting;
    std::function<void(const Boot &)> Check;
  };
  auto RanWithSuccess = [](const Boot &R, const char *Name, const char *Phase) {
    const json *M = R.Module(Name, Phase);
    ASSERT_NE(M, nullptr) << Name << " did not run";
    EXPECT_EQ((*M)["statusName"], "EFI_SUCCESS") << Name;
  };
  const Case Cases[] = {
      {"periodicTimerDispatch",
       [](Scenario &S) { S.Platform.PeriodicTimerDispatch = false; },
       {},
       [&](const Boot &R) {
         // Loaded and programmed as usual; its SMRAM copy registers no handler, and the
         // limit set at load (38 + 2) stays through every periodic SMI.
         RanWithSuccess(R, "ThermalGuardSmm", "dxe");
         EXPECT_EQ(R.Report()["lpcPeriodicSmiA0"], "0x00000003");
         EXPECT_EQ(R.Sim.Model().SmramCopies, 2u);
         EXPECT_EQ(R.Sim.Model().PeriodicHandlers, 0u);
         ASSERT_FALSE(R.Report()["thermalGuard"].empty());
         for (const json &Smi : R.Report()["thermalGuard"]) {
           EXPECT_EQ(Smi["limitBefore"], 40) << Smi.dump();
           EXPECT_EQ(Smi["limitAfter"], 40) << Smi.dump();
           EXPECT_TRUE(Smi["postCode"].is_null()) << Smi.dump();
         }
       }},
      {"sxDispatch",
       [](Scenario &S) { S.Platform.SxDispatch = false; },
       {},
       [&](const Boot &R) {
         // The wake setting is sent and the SMRAM copy loaded; no sleep entry reaches
         // a handler.
         RanWithSuccess(R, "SleepWakeSmm", "dxe");
         ASSERT_TRUE(R.Sim.Model().SmmCommunicate.has_value());
         EXPECT_EQ(R.Sim.Model().SmmCommunicate->LastBytes, 40u);
         EXPECT_EQ(R.Sim.Model().SmmCommunicate->WakeSetting, 1u);
         EXPECT_EQ(R.Sim.Model().SmramCopies, 2u);
         EXPECT_EQ(R.Sim.Model().SleepHandlers, 0u);
         for (const json &Sleep : R.Report()["sleep"]) {
           EXPECT_EQ(Sleep["portAccesses"], 0) << Sleep.dump();
         }
       }},
      {"smbus",
       [](Scenario &S) { S.Platform.Smbus = false; },
       {{"RegulatorUp62Dxe", "dxe", "EFI_SMBUS_HC_PROTOCOL"},
        {"RegulatorIsl6Dxe", "dxe", "EFI_SMBUS_HC_PROTOCOL"}},
       [&](const Boot &R) {
         // Both PPIs installed (the consumer finds them; each call returns the SMBus
         // lookup's failure); Up62's initial writes skipped.
         RanWithSuccess(R, "RegulatorUp62Pei", "pei");
         RanWithSuccess(R, "RegulatorIsl6Pei", "pei");
         std::set<std::string> Served;
         for (const json &Call : R.Report()["peiConsumer"]) {
           std::string Name = Call["call"];
           Served.insert(Name.substr(0, 4));
           if (Name.rfind("GPIO", 0) != 0) {
             EXPECT_EQ(Call["status"], "EFI_NOT_FOUND") << Call.dump();
           }
         }
         EXPECT_EQ(Served, (std::set<std::string>{"UP62", "ISL6", "GPIO"}));
         EXPECT_EQ(R.Report()["regulators"]["after PEI"]["up62"], json({0, 0, 0}));
         EXPECT_EQ(R.Report()["regulators"]["after DXE"]["up62"], json({0, 0, 0}));
       }},
      {"bootScriptSave",
       [](Scenario &S) { S.Platform.BootScriptSave = false; },
       {},
       [&](const Boot &R) {
         RanWithSuccess(R, "StorageModeDxe", "dxe");
         EXPECT_TRUE(R.Report()["bootScript"].empty());
       }},
      {"pciRootBridge",
       [](Scenario &S) { S.Platform.PciRootBridge = false; },
       {{"HwMonitorDxe", "dxe", "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"},
        {"ThermalGuardSmm", "dxe", "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"}},
       [&](const Boot &R) {
         // StorageModeDxe's notification finds no root bridge and records nothing.
         RanWithSuccess(R, "StorageModeDxe", "dxe");
         RanWithSuccess(R, "SleepWakeSmm", "dxe");
         EXPECT_TRUE(R.Report()["bootScript"].empty());
         EXPECT_FALSE(R.Report().contains("sensors"));
       }},
  };
  std::vector<bool> Kinds = {false};
  if (Simulation::CanRunEfiImages() && std::filesystem::exists(Simulation::DefaultFlashImage())) {
    Kinds.push_back(true);
  }
  for (bool Efi : Kinds) {
    for (const Case &C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + ": false, " + (Efi ? "shipping images" : "host images"));
      Scenario S;
      S.KeyAfterPolls = 1;
      C.Leave(S);
      Boot R{S, Efi};
      ASSERT_EQ(R.Exit, 0) << R.Sim.Text();
      EXPECT_FALSE(R.Report().contains("imageFaults"));
      std::vector<std::string> Listed;
      for (const json &N : R.Report()["notDispatched"]) {
        Listed.push_back(N["module"].get<std::string>() + " " + N["phase"].get<std::string>());
      }
      std::vector<std::string> Want;
      for (const auto &[Module, Phase, Guid] : C.Waiting) {
        Want.push_back(std::string(Module) + " " + Phase);
        EXPECT_EQ(R.Module(Module, Phase), nullptr) << Module;
        EXPECT_EQ(R.WaitsFor(Module, Phase), std::vector<std::string>{Guid}) << Module;
      }
      EXPECT_EQ(Listed, Want);
      C.Check(R);
    }
  }
}

TEST(BoardSim, NoKeyEverStillEndsAfterMaxPasses) {
  Scenario S;
  S.KeyAfterPolls = std::nullopt;
  S.MaxPasses = 2;
  Boot R{S};
  EXPECT_TRUE(R.Report()["animation"]["keyForcedBySimulation"].get<bool>());
  EXPECT_EQ(R.Report()["animation"]["passes"], 2);
}

TEST(BoardSim, MalformedScenarioNamesTheField) {
  const std::pair<const char *, const char *> Cases[] = {
      {R"({"flash":{"part":"foo"}})", "flash.part"},
      {R"({"hardwareMonitor":{"fanCounts":[1,70000,3]}})", "hardwareMonitor.fanCounts[1]"},
      {R"({"hardwareMonitr":{}})", "hardwareMonitr"},
      {R"({"setup":{"fields":{"SleepWakeEnable":-1}}})", "setup.fields.SleepWakeEnable"},
      {R"({"sleepStates":[3,9]})", "sleepStates[1]"},
      {R"({"screen":{"width":"wide"}})", "screen.width"},
  };
  for (const auto &[Json, Field] : Cases) {
    try {
      boardsim::ParseScenario(Json);
      ADD_FAILURE() << "accepted " << Json;
    } catch (const boardsim::ScenarioError &E) {
      EXPECT_EQ(E.Field, Field) << Json;
    }
  }
}

TEST(BoardSim, PrintedScenarioReadsBackAsTheDefault) {
  std::string Printed = boardsim::ScenarioToJson(Scenario{});
  EXPECT_EQ(boardsim::ScenarioToJson(boardsim::ParseScenario(Printed)), Printed);
}

} // namespace

#ifdef FW_HAVE_FVPACK
#include "Simulator/Devices/FirmwareVolumeImage.h"
#include "Tools/fvpack/FvPack.h"

#include <cstdio>
#include <fstream>

extern const unsigned char kDefaultLogo[];
extern const std::size_t kDefaultLogoSize;

namespace {

std::vector<uint8_t> PackedLogoVolume() {
  fvpack::Bytes Gif(kDefaultLogo, kDefaultLogo + kDefaultLogoSize);
  return fvpack::BuildVolume({fvpack::LogoFile(Gif)});
}

TEST(BoardSim, LogoIsServedOutOfAPackedVolume) {
  std::vector<uint8_t> Volume = PackedLogoVolume();
  std::string Path = ::testing::TempDir() + "boardsim-volume.fv";
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Volume.data()),
                                              (std::streamsize)Volume.size());
  Scenario S;
  S.FirmwareVolumeFile = Path;
  Boot FromVolume{S};
  Boot Default{Scenario{}};
  ASSERT_EQ(FromVolume.Exit, 0);
  EXPECT_EQ(FromVolume.Report()["animation"]["framesShown"],
            Default.Report()["animation"]["framesShown"]);
  EXPECT_GT(FromVolume.Report()["animation"]["framesShown"].get<int>(), 0);
  std::remove(Path.c_str());
}

TEST(FirmwareVolumeImage, MalformedVolumesAreRefusedWithinTheirBytes) {
  std::vector<uint8_t> Good = PackedLogoVolume();
  struct Case {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> Break;
  };
  const Case Cases[] = {
      {"cut inside the header", [](auto &V) { V.resize(40); }},
      {"no signature", [](auto &V) { V[0x28] = 'X'; }},
      {"file larger than the volume", [](auto &V) {
         size_t First = V[0x30] | (V[0x31] << 8);
         V[First + 22] = 0x7F;
       }},
      {"section larger than its file", [](auto &V) {
         size_t First = V[0x30] | (V[0x31] << 8);
         V[First + 24 + 2] = 0x7F;
       }},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Volume = Good;
    C.Break(Volume);
    // The volume is read from a buffer of exactly its size: ASan sees any overrun.
    sim::Board B;
    sim::DxeCore Core(B);
    sim::FirmwareVolume Fv(Core, "test");
    std::string Error;
    EXPECT_FALSE(sim::AddFilesFromVolume(Fv, Volume, Error)) << C.What;
    EXPECT_FALSE(Error.empty()) << C.What;
  }
}

} // namespace
#endif
