// The shipping images' coverage map on a crafted image (CoverageProbe.cpp) whose unrun
// code is known: the tracefile must show the planted branch not taken, the lines
// behind it with 0 runs, the function only it calls never entered, and the copy of an
// inlined helper on that side as a branch that never ran, while the other copy ran
// both ways. genhtml must accept it with branch coverage on, and a runner that is
// never destroyed (a fuzz target's) must still leave its hits.
#include "Simulator/Core/Board.h"
#include "Simulator/Emulator/Coverage.h"
#include "Simulator/Emulator/EfiRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char *const kProbeSource = FW_SOURCE_DIR "/Tests/Emulator/CoverageProbe.cpp";

// The probe source's line holding Words (its comments name the lines the test reads).
unsigned LineOf(const std::string &Words) {
  std::ifstream In(kProbeSource);
  std::string Text;
  for (unsigned Line = 1; std::getline(In, Text); Line++) {
    if (Text.find(Words) != std::string::npos) {
      return Line;
    }
  }
  ADD_FAILURE() << "no line says " << Words;
  return 0;
}

// The tracefile's records of the probe source.
struct Records {
  std::map<unsigned, std::string> Lines;                                      // line -> count
  std::map<unsigned, std::vector<std::pair<std::string, std::string>>> Jumps; // line -> (taken, not taken)
  std::map<std::string, std::string> Functions;                               // name -> times entered
};

Records ProbeRecords(const std::string &Tracefile) {
  std::ifstream In(Tracefile);
  std::string Text;
  bool Probe = false;
  Records R;
  while (std::getline(In, Text)) {
    if (Text.rfind("SF:", 0) == 0) {
      Probe = fs::path(Text.substr(3)) == fs::path(kProbeSource).lexically_normal();
    }
    if (!Probe || Text.find(':') == std::string::npos) {
      continue;
    }
    std::string Kind = Text.substr(0, Text.find(':'));
    std::vector<std::string> Fields;
    std::istringstream Rest(Text.substr(Kind.size() + 1));
    for (std::string Field; std::getline(Rest, Field, ',');) {
      Fields.push_back(Field);
    }
    if (Kind == "DA") {
      R.Lines[std::stoul(Fields[0])] = Fields[1];
    } else if (Kind == "FNDA") {
      R.Functions[Fields[1]] = Fields[0];
    } else if (Kind == "BRDA") {
      auto &Jumps = R.Jumps[std::stoul(Fields[0])];
      size_t Block = std::stoul(Fields[1]);
      Jumps.resize(std::max(Jumps.size(), Block + 1));
      (Fields[2] == "0" ? Jumps[Block].first : Jumps[Block].second) = Fields[3];
    }
  }
  return R;
}

// Runs the probe's entry with each (Select, Value) on a fresh board; what it returned.
std::vector<uint64_t> RunProbe(emu::EfiRunner &Runner, const std::vector<std::pair<uint64_t, uint64_t>> &Calls) {
  sim::LoadedImage Image;
  EXPECT_TRUE(Runner.LoadImage("CoverageProbe", std::string(FW_COVERAGE_PROBE), "CoverageProbeEntry", Image));
  std::vector<uint64_t> Results;
  for (const auto &[Select, Value] : Calls) {
    Results.push_back(Runner.Call(Image.Entry, {Select, Value}));
  }
  return Results;
}

fs::path Scratch(const std::string &Name) {
  fs::path Dir = fs::path(::testing::TempDir()) / Name;
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  return Dir;
}

class CoverageMap : public ::testing::Test {
protected:
  void SetUp() override {
    sim::Board B;
    emu::EfiRunner Runner(B);
    Runner.Coverage();
    // Below the clamp's limit once and above it once; never the planted selector.
    ASSERT_EQ(RunProbe(Runner, {{1, 5}, {2, 500}}), (std::vector<uint64_t>{5, 100}));
    Tracefile = (Scratch("coverage-map") / "probe.info").string();
    Modules = emu::MapCoverage(Runner.Coverage().Hits(), Tracefile);
    R = ProbeRecords(Tracefile);
  }
  std::string Tracefile;
  std::vector<emu::ModuleCoverage> Modules;
  Records R;
};

TEST_F(CoverageMap, ThePlantedBranchIsNotTakenAndTheCodeBehindItNeverRan) {
  const unsigned Planted = LineOf("probe: the planted branch"), Side = LineOf("probe: the planted side");
  ASSERT_EQ(R.Jumps[Planted].size(), 1u) << "one conditional jump tests the selector";
  // Which way the compiler laid the jump out is its choice: one way twice, the other never.
  auto [Taken, NotTaken] = R.Jumps[Planted][0];
  EXPECT_TRUE((Taken == "0" && NotTaken == "2") || (Taken == "2" && NotTaken == "0")) << Taken << "," << NotTaken;
  ASSERT_EQ(R.Lines.count(Side), 1u) << "a line with code that never ran is listed with 0";
  EXPECT_EQ(R.Lines[Side], "0");
  EXPECT_NE(R.Lines[Planted], "0");
  EXPECT_EQ(R.Functions["Rare"], "0");
  EXPECT_EQ(R.Functions["CoverageProbeEntry"], "2");
}

TEST_F(CoverageMap, AnUnrunInlinedCopyIsABranchThatNeverRan) {
  // Bounded is inlined twice: its copy on the planted side never ran, the other went
  // each way once. The line alone cannot tell: it ran.
  const unsigned Clamp = LineOf("probe: the clamp");
  std::vector<std::pair<std::string, std::string>> Jumps = R.Jumps[Clamp];
  std::sort(Jumps.begin(), Jumps.end());
  ASSERT_EQ(Jumps.size(), 2u);
  EXPECT_EQ(Jumps[0], std::make_pair(std::string("-"), std::string("-")));
  EXPECT_EQ(Jumps[1], std::make_pair(std::string("1"), std::string("1")));
  EXPECT_NE(R.Lines[Clamp], "0");
}

TEST_F(CoverageMap, ModuleFiguresCountEveryFunctionAndBothWaysOfEveryJump) {
  ASSERT_EQ(Modules.size(), 1u);
  const emu::ModuleCoverage &C = Modules[0];
  EXPECT_TRUE(C.DebugInfo);
  EXPECT_TRUE(C.Ran);
  // CoverageProbeEntry, Bounded (inlined), Note, Rare: all but Rare entered.
  EXPECT_EQ(C.Functions, 4u);
  EXPECT_EQ(C.FunctionsRun, 3u);
  // The selector's jump one way, the ran clamp both ways; the other clamp neither way.
  EXPECT_EQ(C.Branches, 6u);
  EXPECT_EQ(C.BranchesTaken, 3u);
  EXPECT_LT(C.LinesRun, C.Lines);
}

TEST(CoverageOfAnImageThatNeverRan, ShowsEveryLineAndFunctionWithZero) {
  std::string Tracefile = (Scratch("coverage-never-ran") / "probe.info").string();
  std::vector<emu::ModuleCoverage> Modules = emu::MapCoverage({}, Tracefile, {FW_COVERAGE_PROBE});
  ASSERT_EQ(Modules.size(), 1u);
  EXPECT_EQ(Modules[0].Module, "CoverageProbe");
  EXPECT_FALSE(Modules[0].Ran);
  EXPECT_GT(Modules[0].Lines, 0u);
  EXPECT_EQ(Modules[0].LinesRun + Modules[0].FunctionsRun + Modules[0].BranchesTaken, 0u);
  Records R = ProbeRecords(Tracefile);
  EXPECT_EQ(R.Lines.size(), Modules[0].Lines);
  EXPECT_EQ(R.Lines[LineOf("probe: the planted branch")], "0");
  EXPECT_EQ(R.Functions["CoverageProbeEntry"], "0");
}

TEST_F(CoverageMap, GenhtmlAcceptsTheTracefileWithBranchCoverage) {
  if (std::system("command -v genhtml >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no genhtml (Debian's lcov) on this machine";
  }
  fs::path Html = Scratch("coverage-html");
  std::string Command = "genhtml --quiet --branch-coverage --output-directory '" + Html.string() + "' '" +
                        Tracefile + "' >'" + (Html / "genhtml.log").string() + "' 2>&1";
  EXPECT_EQ(std::system(Command.c_str()), 0) << std::ifstream(Html / "genhtml.log").rdbuf();
  EXPECT_TRUE(fs::exists(Html / "index.html"));
}

TEST(CoverageDeathTest, ARunnerAliveAtExitLeavesItsHits) {
  // A fuzz target's board lives as long as the process: its hits are saved at exit.
  fs::path Dir = Scratch("coverage-at-exit");
  EXPECT_EXIT(
      {
        setenv("FW_EFI_COVERAGE_DIR", Dir.c_str(), 1);
        auto *B = new sim::Board;
        auto *Runner = new emu::EfiRunner(*B);
        RunProbe(*Runner, {{1, 5}});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  emu::CoverageHits Hits;
  size_t Files = 0;
  for (const auto &Entry : fs::directory_iterator(Dir)) {
    emu::AddHits(Hits, Entry.path().string());
    Files++;
  }
  EXPECT_EQ(Files, 1u);
  ASSERT_EQ(Hits.count("CoverageProbe"), 1u);
  uint64_t Runs = 0;
  for (const auto &[Offset, H] : Hits["CoverageProbe"].Hits) {
    Runs += H.Runs;
  }
  EXPECT_GT(Runs, 0u);
}

} // namespace
