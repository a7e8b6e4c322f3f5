// report.html as a browser shows it: headless Chromium loads the page of the default
// boot and of a boot with faults; the page's own script counts what it drew into
// #selftest, which the test compares with report.json. Screenshots go to the build tree
// (or to $FW_BROWSER_OUT_DIR).
#include "Simulator/BoardSim/Simulation.h"
#include "Simulator/BoardSim/Views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <stdlib.h>
#include <unistd.h>

using nlohmann::json;

namespace {

namespace fs = std::filesystem;

constexpr int kBudgetMs = 3000; // virtual time the page runs before the DOM is read

std::string Chromium() {
  const char *Env = std::getenv("FW_CHROMIUM");
  return Env != nullptr ? Env : "/usr/bin/chromium";
}

std::string ReadAll(const fs::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::stringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// The browser's profile and temporary folder: fresh for each page, and under /tmp with a
// short name wherever the build tree lies. Chromium puts its singleton's Unix socket in
// a folder it makes under $TMPDIR (which ctest points into the build tree), and a
// socket's path may not exceed 107 bytes. Removed with everything Chromium left in it.
class Profile {
public:
  Profile() {
    char Name[] = "/tmp/fw-chromium-XXXXXX";
    if (mkdtemp(Name) != nullptr) {
      Dir = Name;
    }
  }
  ~Profile() {
    if (!Dir.empty()) {
      std::error_code Ignored;
      fs::remove_all(Dir, Ignored);
    }
  }
  Profile(const Profile &) = delete;
  Profile &operator=(const Profile &) = delete;
  bool Made() const { return !Dir.empty(); }
  const fs::path &Path() const { return Dir; }

private:
  fs::path Dir;
};

// Nothing that would reach for the network.
std::string BrowserCommand(const fs::path &Profile, const std::string &What) {
  return "TMPDIR='" + Profile.string() + "' timeout 60 '" + Chromium() + "' --headless --no-sandbox --disable-gpu "
         "--disable-background-networking --disable-component-update --disable-sync --no-first-run "
         "--disable-quic --hide-scrollbars --user-data-dir='" + Profile.string() + "' "
         "--enable-logging=stderr --v=0 --virtual-time-budget=" + std::to_string(kBudgetMs) + " " + What;
}

struct Page {
  json Report;
  json SelfTest;
  std::vector<std::string> ConsoleLines;
  fs::path Screenshot;
};

// Loads a page into P's self-check and takes a picture. False only when there is no
// browser here to run; a browser that is there but fails, times out or shows no page
// is a failure of the test, not a reason to skip it.
bool Open(const fs::path &Html, const fs::path &Dir, const std::string &Name, Page &P) {
  if (access(Chromium().c_str(), X_OK) != 0) {
    return false;
  }
  Profile Fresh;
  if (!Fresh.Made()) {
    ADD_FAILURE() << "no profile folder under /tmp: " << std::strerror(errno);
    return true;
  }
  std::string Url = "'file://" + fs::absolute(Html).string() + "'";
  fs::path Dom = Dir / "dom.html", Log = Dir / "browser.log";
  std::string Command = BrowserCommand(Fresh.Path(), "--dump-dom " + Url) + " > '" + Dom.string() +
                        "' 2> '" + Log.string() + "'";
  int Exit = std::system(Command.c_str());
  if (Exit != 0 || ReadAll(Dom).find("id=\"selftest\"") == std::string::npos) {
    ADD_FAILURE() << "headless Chromium gave no page (exit status " << Exit << "); its log:\n"
                  << ReadAll(Log);
    return true;
  }
  std::string Text = ReadAll(Dom);
  size_t Open = Text.find('>', Text.find("id=\"selftest\"")) + 1;
  Text = Text.substr(Open, Text.find("</pre>", Open) - Open);
  // The dumped DOM escapes text: undo the three entities it uses.
  for (const auto &[Entity, Char] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t At; (At = Text.find(Entity)) != std::string::npos;) {
      Text.replace(At, std::string(Entity).size(), Char);
    }
  }
  P.SelfTest = json::parse(Text, nullptr, false);
  std::istringstream Lines(ReadAll(Log));
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.find(":CONSOLE") != std::string::npos) {
      P.ConsoleLines.push_back(Line);
    }
  }
  P.Screenshot = Dir / (Name + ".png");
  Command = BrowserCommand(Fresh.Path(), "--window-size=1100,2400 --screenshot='" + P.Screenshot.string() +
                                                "' " + Url) + " > /dev/null 2>&1";
  EXPECT_EQ(std::system(Command.c_str()), 0);
  return true;
}

fs::path FreshDir(const std::string &Name) {
  const char *Env = std::getenv("FW_BROWSER_OUT_DIR");
  fs::path Dir = fs::path(Env != nullptr ? Env : FW_BROWSER_OUT_DIR) / Name;
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  return Dir;
}

// Boots S with its files under the build tree and opens its report.html.
std::optional<Page> Load(boardsim::Scenario S, const std::string &Name) {
  fs::path Dir = FreshDir(Name);
  boardsim::Options O;
  O.Echo = false;
  O.OutDir = (Dir / "out").string();
  boardsim::Simulation Sim(std::move(S), O);
  EXPECT_EQ(Sim.Run(), 0);
  Page P;
  P.Report = Sim.Report();
  if (!Open(Dir / "out" / "report.html", Dir, Name, P)) {
    return std::nullopt;
  }
  return P;
}

#define LOAD_OR_SKIP(Var, Scenario, Name)                                                                  \
  auto Var##Loaded = Load(Scenario, Name);                                                                 \
  if (!Var##Loaded) {                                                                                      \
    GTEST_SKIP() << "no headless Chromium here (" << Chromium() << "): install Debian's "                \
                 << "chromium package or set FW_CHROMIUM";                                                 \
  }                                                                                                        \
  if (HasFailure()) {                                                                                      \
    return;                                                                                                \
  }                                                                                                        \
  const Page &Var = *Var##Loaded

// What the page drew must be what report.json holds.
void ExpectPlotsMatchTheReport(const Page &P) {
  ASSERT_FALSE(P.SelfTest.is_discarded()) << "no self-check in the page";
  EXPECT_TRUE(P.ConsoleLines.empty()) << P.ConsoleLines.front();
  EXPECT_EQ(P.SelfTest["errors"], json::array());
  const json &Plots = P.SelfTest["plots"];
  const json &Thermal = P.Report["thermalGuard"];
  size_t Updates = 0;
  for (const json &Row : Thermal) {
    Updates += Row["updated"].get<bool>();
  }
  EXPECT_EQ(Plots["thermal"]["temperature"], Thermal.size());
  EXPECT_EQ(Plots["thermal"]["limit"], Thermal.size());
  EXPECT_EQ(Plots["thermal"]["band T..T+N"], Thermal.size());
  EXPECT_EQ(Plots["thermal"]["updates"], Updates);
  if (P.Report.contains("fanCurves")) {
    EXPECT_EQ(Plots["fans"]["fan 1"], P.Report["fanCurves"]["fan1"].size());
    EXPECT_EQ(Plots["fans"]["fan 2"], P.Report["fanCurves"]["fan2"].size());
  } else {
    EXPECT_FALSE(Plots.contains("fans"));
  }
  std::set<std::string> Modules;
  for (const json &Row : P.Report["accesses"]) {
    Modules.insert(Row["module"].get<std::string>());
  }
  EXPECT_EQ(Plots["accesses"]["bars"], Modules.size());
  EXPECT_EQ(Plots["accesses"]["segments"], P.Report["accesses"].size());
  EXPECT_EQ(P.SelfTest["frames"], P.Report["animation"]["firstPassDelaysMs"].size());
  EXPECT_GT(fs::file_size(P.Screenshot), 0u);
}

TEST(ReportInBrowser, DefaultBootDrawsEveryPlotAndPlaysTheFrames) {
  LOAD_OR_SKIP(P, boardsim::Scenario{}, "default");
  ExpectPlotsMatchTheReport(P);
  const json &Sections = P.SelfTest["sections"];
  for (const char *Id : {"phases", "sensors", "thermal", "fans", "accesses", "animation", "s3", "platform"}) {
    EXPECT_NE(std::find(Sections.begin(), Sections.end(), Id), Sections.end()) << Id;
  }
  EXPECT_EQ(std::find(Sections.begin(), Sections.end(), "faults"), Sections.end());
  EXPECT_EQ(Sections[0], "phases");
  // The player steps at the frames' delays: within the page's time, at least a whole
  // pass, and never faster than the shortest delay allows.
  const json &Delays = P.Report["animation"]["firstPassDelaysMs"];
  ASSERT_GT(Delays.size(), 1u);
  unsigned Shortest = 100000;
  for (const json &D : Delays) {
    Shortest = std::min(Shortest, D.get<unsigned>() ? D.get<unsigned>() : 100u);
  }
  unsigned Steps = P.SelfTest["playerSteps"];
  EXPECT_GE(Steps, Delays.size());
  // One step more than the budget strictly allows: under load Chromium can let one
  // timer due at the budget's end run before it dumps the DOM (seen as 32 against 31).
  EXPECT_LE(Steps, kBudgetMs / Shortest + 2);
  EXPECT_EQ(P.SelfTest["playerFrame"], Steps % Delays.size() + 1);
}

TEST(ReportInBrowser, FaultsComeFirst) {
  boardsim::Scenario S;
  S.Faults.SmbusFails = true;
  S.Setup.Present = false; // the animation, thermal guard and wake control cannot start
  LOAD_OR_SKIP(P, S, "faults");
  ExpectPlotsMatchTheReport(P);
  EXPECT_EQ(P.SelfTest["sections"][0], "faults");
  EXPECT_EQ(P.SelfTest["frames"], 0);
  EXPECT_EQ(P.SelfTest["playerSteps"], 0);
}

// A run of the shipping images carries what each image's functions cost: the page gives
// them a chart of their own, one bar per image.
TEST(ReportInBrowser, EmulatedImagesGetAnInstructionChart) {
  boardsim::Options O;
  O.Echo = false;
  O.WriteFiles = false;
  boardsim::Simulation Sim(boardsim::Scenario{}, O);
  ASSERT_EQ(Sim.Run(), 0);
  boardsim::RunModel M = Sim.Model();
  M.Images = "efi";
  M.ImageCosts = {{"LpcDecodePei", "LpcDecodePeiEntry", 1, 1200, 4},
                  {"HwMonitorDxe", "HwMonitorEntry", 1, 5400, 2},
                  {"HwMonitorDxe", "ReadTemperature1", 2, 900, 4}};
  fs::path Dir = FreshDir("efi");
  std::ofstream(Dir / "report.html") << boardsim::ReportHtml(M);
  Page P;
  if (!Open(Dir / "report.html", Dir, "efi", P)) {
    GTEST_SKIP() << "headless Chromium (" << Chromium() << ") cannot start here";
  }
  ASSERT_FALSE(P.SelfTest.is_discarded());
  EXPECT_TRUE(P.ConsoleLines.empty());
  EXPECT_EQ(P.SelfTest["errors"], json::array());
  EXPECT_EQ(P.SelfTest["plots"]["instructions"]["bars"], 2);
  EXPECT_EQ(P.SelfTest["plots"]["instructions"]["segments"], 2);
  EXPECT_EQ(boardsim::ReportJson(M)["instructionCounts"].size(), 3u);
}

} // namespace
