// boardsim end to end: the default scenario and variants, checked through the report
// a firmware engineer would read.
#include "Simulator/BoardSim/Scenario.h"
#include "Simulator/BoardSim/Simulation.h"

#include <gtest/gtest.h>

using boardsim::Scenario;
using boardsim::Simulation;
using nlohmann::json;

namespace {

struct Boot {
  explicit Boot(Scenario S) : Sim(std::move(S), Quiet()) { Exit = Sim.Run(); }
  static boardsim::Options Quiet() {
    boardsim::Options O;
    O.Echo = false;
    O.WriteFiles = false;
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
  Simulation Sim;
  int Exit = -1;
};

TEST(BoardSim, DefaultScenarioBootsAndReadsSensors) {
  Boot R{Scenario{}};
  ASSERT_EQ(R.Exit, 0) << R.Sim.Text();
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

TEST(BoardSim, MissingRootBridgeIsReportedAndTheBootGoesOn) {
  Scenario S;
  S.Platform.PciRootBridge = false;
  Boot R{S};
  ASSERT_EQ(R.Exit, 0);
  EXPECT_EQ((*R.Module("HwMonitorDxe"))["statusName"], "EFI_NOT_FOUND");
  EXPECT_FALSE(R.Report().contains("sensors"));
}

} // namespace
