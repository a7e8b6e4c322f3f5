// The table of instructions per call in docs/emulator.md is what a boot of the shipping images
// gives: the counts are exact (one per instruction executed, nothing counted twice),
// so every build of one commit, the sanitizer build too, must give the same figures.
// On a difference the test prints the table as this build's run gives it.
#include "Simulator/BoardSim/Scenario.h"
#include "Simulator/BoardSim/Simulation.h"
#include "Simulator/Emulator/EfiRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Row {
  std::string Image, Function, Label; // Label: the function column as written
  uint64_t Instructions = 0, Ports = 0, Calls = 0;
};

std::string Trim(const std::string &Text) {
  size_t First = Text.find_first_not_of(' '), Last = Text.find_last_not_of(' ');
  return First == std::string::npos ? std::string() : Text.substr(First, Last - First + 1);
}

// The rows of the table under the header "| Image | Function | Instructions | ...".
std::vector<Row> DocumentedRows() {
  std::ifstream In(std::string(FW_SOURCE_DIR) + "/docs/emulator.md");
  std::vector<Row> Rows;
  bool InTable = false;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("| Image | Function | Instructions |", 0) == 0) {
      InTable = true;
      continue;
    }
    if (!InTable || Line.rfind("|---", 0) == 0) {
      continue;
    }
    if (Line.empty() || Line[0] != '|') {
      break;
    }
    std::vector<std::string> Cells;
    std::istringstream Fields(Line.substr(1));
    for (std::string Cell; std::getline(Fields, Cell, '|');) {
      Cells.push_back(Trim(Cell));
    }
    if (Cells.size() < 5) {
      continue;
    }
    Row R;
    R.Image = Cells[0];
    R.Label = Cells[1];
    R.Function = R.Label.substr(0, R.Label.find(" ("));
    R.Instructions = std::stoull(Cells[2]);
    R.Ports = std::stoull(Cells[3]);
    R.Calls = std::stoull(Cells[4]);
    Rows.push_back(R);
  }
  return Rows;
}

TEST(EfiCostTable, DocumentedTableIsWhatTheDefaultBootCounts) {
  if (!fs::exists(emu::EfiRunner::ImagePath("HwMonitorDxe"))) {
    GTEST_SKIP() << "no UEFI images in this build (set FW_EFI_IMAGE_DIR)";
  }
  std::vector<Row> Documented = DocumentedRows();
  ASSERT_FALSE(Documented.empty()) << "no instruction table in docs/emulator.md";

  boardsim::Options O;
  O.Echo = false;
  O.WriteTrace = false;
  O.EfiImages = true;
  O.OutDir = (fs::path(::testing::TempDir()) / "emu-cost-table").string();
  json Counts;
  {
    boardsim::Simulation Sim(boardsim::Scenario{}, O);
    ASSERT_EQ(Sim.Run(), 0);
    Counts = Sim.Report()["instructionCounts"];
  }
  fs::remove_all(O.OutDir);

  std::ostringstream Table;
  bool Differs = false;
  for (const Row &R : Documented) {
    const json *Found = nullptr;
    for (const json &C : Counts) {
      if (C["image"] == R.Image && C["function"] == R.Function) {
        Found = &C;
      }
    }
    if (Found == nullptr) {
      ADD_FAILURE() << R.Image << " " << R.Function << ": not called in the default boot";
      Differs = true;
      continue;
    }
    uint64_t Calls = (*Found)["calls"], Instructions = (*Found)["instructions"],
             Ports = (*Found)["portAccesses"];
    Row Run{R.Image, R.Function, R.Label, Instructions / Calls, Ports / Calls, Calls};
    EXPECT_EQ(R.Instructions, Run.Instructions) << R.Image << " " << R.Function;
    EXPECT_EQ(R.Ports, Run.Ports) << R.Image << " " << R.Function;
    EXPECT_EQ(R.Calls, Run.Calls) << R.Image << " " << R.Function;
    Differs |= R.Instructions != Run.Instructions || R.Ports != Run.Ports || R.Calls != Run.Calls;
    Table << "| " << Run.Image << " | " << Run.Label << " | " << Run.Instructions << " | " << Run.Ports
          << " | " << Run.Calls << " |\n";
  }
  if (Differs) {
    std::printf("The table as this run gives it:\n%s", Table.str().c_str());
  }
}

// Without the link maps a boot of the shipping images would lose its entry checks and
// loop models quietly: it stops before the first instruction, naming the missing file.
TEST(EfiImageFiles, BootWithoutTheLinkMapsStopsWithAnErrorNamingOne) {
  if (!fs::exists(emu::EfiRunner::ImagePath("HwMonitorDxe"))) {
    GTEST_SKIP() << "no UEFI images in this build (set FW_EFI_IMAGE_DIR)";
  }
  fs::path Dir = fs::path(::testing::TempDir()) / "efi-without-maps";
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  for (const auto &Entry : fs::directory_iterator(fs::path(emu::EfiRunner::ImagePath("x")).parent_path())) {
    if (Entry.path().extension() == ".efi") {
      fs::copy_file(Entry.path(), Dir / Entry.path().filename());
    }
  }
  const char *Saved = std::getenv("FW_EFI_IMAGE_DIR");
  std::string Before = Saved != nullptr ? Saved : "";
  setenv("FW_EFI_IMAGE_DIR", Dir.c_str(), 1);
  boardsim::Options O;
  O.Echo = false;
  O.EfiImages = true;
  O.OutDir = (Dir / "out").string();
  std::string Error;
  try {
    boardsim::Simulation Sim(boardsim::Scenario{}, O);
    Sim.Run();
  } catch (const std::runtime_error &E) {
    Error = E.what();
  }
  if (Saved != nullptr) {
    setenv("FW_EFI_IMAGE_DIR", Before.c_str(), 1);
  } else {
    unsetenv("FW_EFI_IMAGE_DIR");
  }
  fs::remove_all(Dir);
  EXPECT_NE(Error.find(".map"), std::string::npos) << "error: " << Error;
}

} // namespace
