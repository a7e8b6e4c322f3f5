// The timeline boardsim writes beside trace.jsonl, read back as a trace viewer would:
// every track named, one instant per hardware access carrying its fields, and the
// slices (entry points, calls, SMI handler runs) holding exactly their accesses.
#include "Simulator/BoardSim/Simulation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using nlohmann::json;

namespace {

namespace fs = std::filesystem;

struct Written {
  explicit Written(boardsim::Scenario S, const std::string &Name) {
    Dir = fs::path(::testing::TempDir()) / ("boardsim-timeline-" + Name);
    fs::remove_all(Dir);
    boardsim::Options O;
    O.Echo = false;
    O.OutDir = Dir.string();
    O.WriteTrace = true;
    Sim = std::make_unique<boardsim::Simulation>(std::move(S), O);
    Sim->Run();
    std::ifstream File(Dir / "timeline.json");
    Timeline = json::parse(File);
  }
  ~Written() { fs::remove_all(Dir); }
  fs::path Dir;
  std::unique_ptr<boardsim::Simulation> Sim;
  json Timeline;
};

// (pid, tid) -> "phase/module", from the metadata events.
std::map<std::pair<int, int>, std::string> TrackNames(const json &Events) {
  std::map<int, std::string> Processes;
  for (const json &E : Events) {
    if (E["ph"] == "M" && E["name"] == "process_name") {
      Processes[E["pid"]] = E["args"]["name"];
    }
  }
  std::map<std::pair<int, int>, std::string> Names;
  for (const json &E : Events) {
    if (E["ph"] == "M" && E["name"] == "thread_name") {
      Names[{E["pid"], E["tid"]}] = Processes.at(E["pid"]) + "/" + E["args"]["name"].get<std::string>();
    }
  }
  return Names;
}

TEST(Timeline, EveryAccessIsAnInstantOnItsPhaseAndModuleTrack) {
  Written W{boardsim::Scenario{}, "default"};
  const json &Events = W.Timeline["traceEvents"];
  auto Names = TrackNames(Events);
  const auto &Trace = W.Sim->GetBoard().GetTrace().All();
  size_t Instants = 0;
  for (const json &E : Events) {
    ASSERT_TRUE(E.contains("ph") && E.contains("pid") && E.contains("tid") && E.contains("name")) << E;
    if (E["ph"] != "i") {
      continue;
    }
    const sim::Access &A = Trace.at(E["args"]["seq"].get<size_t>());
    EXPECT_EQ(E["args"]["seq"], Instants) << "instants out of order";
    EXPECT_EQ(Names.at({E["pid"], E["tid"]}), A.Phase + "/" + (A.Image.empty() ? "(firmware core)" : A.Image));
    EXPECT_EQ(E["s"], "t");
    EXPECT_EQ(E["args"]["kind"], sim::KindName(A.Kind));
    EXPECT_EQ(E["args"]["op"], sim::DirectionName(A.Dir));
    EXPECT_EQ(E["args"]["addr"], boardsim::Hex(A.Address));
    EXPECT_EQ(E["args"]["value"], boardsim::Hex(A.Value));
    EXPECT_EQ(E["args"]["width"], A.Width);
    EXPECT_EQ(E["args"]["smm"], A.Smm);
    EXPECT_EQ(E["args"].contains("command"), A.Kind == sim::AccessKind::Smbus);
    Instants++;
  }
  EXPECT_EQ(Instants, Trace.size());
  EXPECT_GT(Instants, 0u);
}

TEST(Timeline, SlicesHoldTheirAccessesAndNestOnEachTrack) {
  Written W{boardsim::Scenario{}, "slices"};
  const json &Events = W.Timeline["traceEvents"];
  auto Names = TrackNames(Events);
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> SlicesByTrack; // ts, end
  std::map<std::string, std::vector<std::pair<uint64_t, size_t>>> InstantsByTrack; // ts, seq
  std::multiset<std::string> Slices; // "category track name"
  for (const json &E : Events) {
    if (E["ph"] == "i") {
      InstantsByTrack[Names.at({E["pid"], E["tid"]})].emplace_back(E["ts"], E["args"]["seq"]);
    }
  }
  for (const json &E : Events) {
    if (E["ph"] != "X") {
      continue;
    }
    const std::string Track = Names.at({E["pid"], E["tid"]});
    uint64_t Ts = E["ts"], End = Ts + E["dur"].get<uint64_t>();
    ASSERT_GT(E["dur"].get<uint64_t>(), 0u) << E;
    size_t First = E["args"]["firstAccess"], Count = E["args"]["accesses"];
    // An access of the slice's own track lies inside it exactly when the slice covers it.
    for (const auto &[At, Seq] : InstantsByTrack[Track]) {
      EXPECT_EQ(At > Ts && At < End, Seq >= First && Seq < First + Count) << E << " seq " << Seq;
    }
    for (const auto &[OtherTs, OtherEnd] : SlicesByTrack[Track]) {
      bool Apart = OtherEnd <= Ts || End <= OtherTs;
      bool Nested = (OtherTs <= Ts && End <= OtherEnd) || (Ts <= OtherTs && OtherEnd <= End);
      EXPECT_TRUE(Apart || Nested) << "overlapping slices on " << Track << ": " << E;
    }
    SlicesByTrack[Track].emplace_back(Ts, End);
    Slices.insert(E["cat"].get<std::string>() + " " + Track + " " + E["name"].get<std::string>());
  }
  // An entry slice for every module that ran, on its own track; the SMRAM copies too.
  for (const boardsim::ModuleOutcome &O : W.Sim->Outcomes()) {
    bool Found = false;
    for (const std::string &S : Slices) {
      Found |= S.rfind("entry " + O.Phase + "/" + O.Module + " ", 0) == 0;
    }
    EXPECT_TRUE(Found) << O.Phase << "/" << O.Module;
  }
  EXPECT_EQ(Slices.count("entry dxe/ThermalGuardSmm(SMRAM) ThermalGuardEntry (SMRAM copy)"), 1u);
  EXPECT_EQ(Slices.count("call consumer/HwMonitorDxe HW_MONITOR ProgramFanControl"), 1u);
  EXPECT_EQ(Slices.count("call pei-consumer/GpioOutputPei GPIO SetGpioBit4(1)"), 1u);
  // One handler run per periodic SMI and per sleep entry.
  size_t Smis = 0, SleepEntries = 0;
  for (const std::string &S : Slices) {
    Smis += S.rfind("smi smi/ThermalGuardSmm(SMRAM) periodic SMI ", 0) == 0;
    SleepEntries += S.rfind("smi sleep/SleepWakeSmm(SMRAM) ", 0) == 0;
  }
  EXPECT_EQ(Smis, boardsim::Scenario{}.PeriodicSmis);
  EXPECT_EQ(SleepEntries, boardsim::Scenario{}.SleepStates.size());
}

TEST(Timeline, ReportHtmlIsWrittenBesideReportJson) {
  boardsim::Scenario S;
  S.RtcPowerLost = true; // a run that resets first still gets its page
  Written W{S, "html"};
  EXPECT_TRUE(fs::exists(W.Dir / "report.json"));
  std::ifstream File(W.Dir / "report.html");
  std::string Html((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  EXPECT_NE(Html.find("id=\"nvram\""), std::string::npos);
  // Self-contained: nothing is fetched from anywhere.
  for (const char *Remote : {"http:", "https:", "src=\"//", "<link"}) {
    EXPECT_EQ(Html.find(Remote), std::string::npos) << Remote;
  }
}

} // namespace
