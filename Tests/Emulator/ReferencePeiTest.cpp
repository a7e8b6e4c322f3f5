// Our PEIMs under a PI PEI core that is not ours: the IA32 PEI core inside Debian's
// ovmf-ia32 firmware, taken out of the firmware image with UEFIExtract at test time
// (never kept in the repository). The emulator plays SEC for it; the core walks our
// flash image's module volume and runs the PEIMs in place. Each boot must leave the
// same hardware trace as the boot under our own PEI core, apart from the core's own
// reads of processor state (it finds its services pointer below the IDT), with the
// same PEIMs run in the same order with the same results, and each PEI must end in
// the core's dead loop (no permanent memory), not in a fault.
#include "Simulator/BoardSim/Scenario.h"
#include "Simulator/BoardSim/Simulation.h"
#include "Simulator/Emulator/EfiRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

using boardsim::Scenario;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The PEI core's file in the firmware's compressed volume.
constexpr const char kPeiCoreFile[] = "52C05B14-0B98-496C-BC3B-04B50211D680";

std::string Firmware() {
  const char *Override = std::getenv("FW_OVMF32_CODE");
  return Override != nullptr ? Override : "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
}

// The core's PE32 image, extracted once for the suite; empty with the reason in Why
// when the package or the tool is missing.
std::string ExtractCore(std::string &Why) {
  static std::string Path, Reason;
  static bool Done = false;
  if (Done) {
    Why = Reason;
    return Path;
  }
  Done = true;
  const std::string Tool = FW_UEFIEXTRACT;
  if (!fs::exists(Firmware())) {
    Reason = "no " + Firmware() + " (Debian's ovmf-ia32)";
  } else if (Tool.empty() || !fs::exists(Tool)) {
    Reason = "no UEFIExtract (Debian's uefitool-cli)";
  } else {
    fs::path Out = fs::path(::testing::TempDir()) / "reference-pei-core";
    fs::remove_all(Out);
    // The PE32 section (type 0x10) of the file, its body only.
    std::string Command = "'" + Tool + "' '" + Firmware() + "' " + kPeiCoreFile + " -o '" + Out.string() +
                          "' -m body -t 10 >/dev/null 2>&1";
    if (std::system(Command.c_str()) != 0 || !fs::exists(Out / "body.bin")) {
      Reason = "UEFIExtract found no PEI core file " + std::string(kPeiCoreFile) + " in " + Firmware();
    } else {
      Path = (Out / "body.bin").string();
    }
  }
  Why = Reason;
  return Path;
}

struct Boot {
  std::vector<json> Trace;
  std::vector<std::string> Outcomes;      // phase, module, status, in the order they ran
  std::vector<std::string> NotDispatched; // phase, module, why, what it waits for
  std::string Text;
  json Report;
};

bool PeiPhase(const std::string &Phase) { return Phase == "pei" || Phase == "pei-rtc-loss" || Phase == "s3-resume"; }

Boot BootOnce(const Scenario &S, const std::string &PeiCore) {
  boardsim::Options O;
  O.Echo = false;
  O.WriteFiles = false;
  O.EfiImages = true;
  O.PeiCore = PeiCore;
  boardsim::Simulation Sim(S, O);
  EXPECT_EQ(Sim.Run(), 0);
  Boot R;
  std::istringstream Lines(Sim.GetBoard().GetTrace().ToJsonLines());
  for (std::string Line; std::getline(Lines, Line);) {
    json Access = json::parse(Line);
    Access.erase("seq");
    R.Trace.push_back(std::move(Access));
  }
  for (const boardsim::ModuleOutcome &M : Sim.Outcomes()) {
    if (PeiPhase(M.Phase)) {
      R.Outcomes.push_back(M.Phase + " " + M.Module + " " + std::to_string(M.Status) + (M.Ran ? "" : " not run"));
    }
  }
  for (const boardsim::NotDispatchedModule &N : Sim.Model().NotDispatched) {
    std::string Row = N.Phase + " " + N.Module + ": " + N.Reason;
    for (const std::string &Waits : N.WaitsFor) {
      Row += ", " + Waits;
    }
    R.NotDispatched.push_back(Row);
  }
  R.Text = Sim.Text();
  R.Report = Sim.Report();
  return R;
}

struct Variant {
  const char *Name;
  std::function<void(Scenario &)> Change;
  unsigned PeiRuns;  // PEI phases the core runs, each ending in its dead loop
  unsigned Resets;   // PEI phases a PEIM ends with a board reset
};

const Variant kVariants[] = {
    // The built-in scenario: a boot, then sleep and an S3 resume, whose PEI runs in the
    // S3 boot mode the platform sets for the core (NvramClearPei reads the boot mode).
    {"Default", [](Scenario &) {}, 2, 0},
    {"RtcLoss",
     [](Scenario &S) {
       S.RtcPowerLost = true;
       S.S3Resume = false;
     },
     1, 1},
    // Without the SMBus PPI in SEC's list, the regulator PEIMs wait under both cores,
    // for the same PPIs.
    {"NoSmbus",
     [](Scenario &S) {
       S.Platform.Smbus = false;
       S.S3Resume = false;
     },
     1, 0},
};

void PrintTo(const Variant &V, std::ostream *Out) { *Out << V.Name; }

class ReferencePei : public ::testing::TestWithParam<Variant> {};

size_t Count(const std::string &Text, const std::string &What) {
  size_t Found = 0;
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) {
    Found++;
  }
  return Found;
}

TEST_P(ReferencePei, PeimsRunAsUnderOurCore) {
  if (!fs::exists(emu::EfiRunner::ImagePath("LpcDecodePei")) || !fs::exists(boardsim::Simulation::DefaultFlashImage())) {
    GTEST_SKIP() << "no UEFI images or flash image in this build";
  }
  std::string Why;
  std::string Core = ExtractCore(Why);
  if (Core.empty()) {
    GTEST_SKIP() << Why;
  }
  Scenario S;
  S.KeyAfterPolls = 1; // the animation is not this test's
  GetParam().Change(S);
  Boot Ours = BootOnce(S, "");
  Boot Theirs = BootOnce(S, Core);

  // The core's own accesses: reads of processor state only, never a device.
  std::vector<json> Peims;
  for (const json &Access : Theirs.Trace) {
    if (Access.value("module", "") == "" && PeiPhase(Access.value("phase", ""))) {
      EXPECT_EQ(Access.value("kind", ""), "cpu") << Access.dump();
      EXPECT_EQ(Access.value("op", ""), "read") << Access.dump();
      continue;
    }
    Peims.push_back(Access);
  }
  size_t Common = std::min(Ours.Trace.size(), Peims.size());
  for (size_t Index = 0; Index < Common; Index++) {
    ASSERT_EQ(Ours.Trace[Index], Peims[Index]) << "first differing access, line " << Index + 1
                                               << " (our core, then the reference core)";
  }
  ASSERT_EQ(Ours.Trace.size(), Peims.size()) << "one trace goes on after the other ends";

  EXPECT_EQ(Ours.Outcomes, Theirs.Outcomes) << "PEIMs run, in order, with their results";
  EXPECT_EQ(Ours.NotDispatched, Theirs.NotDispatched);
  EXPECT_FALSE(Theirs.Report.contains("imageFaults")) << Theirs.Report["imageFaults"].dump(2);
  EXPECT_EQ(Count(Theirs.Text, "ended PEI in its dead loop"), GetParam().PeiRuns) << Theirs.Text;
  EXPECT_EQ(Count(Theirs.Text, "a PEIM reset the board"), GetParam().Resets) << Theirs.Text;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ReferencePei, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &Info) { return Info.param.Name; });

} // namespace
