// efi-coverage OUT.info [--images DIR] [--not-run] [NAME=]HITS_DIR...
// The hits the emulated runs left in each HITS_DIR (boardsim, the tests and the fuzz
// replays, run with $FW_EFI_COVERAGE_DIR set to it) as one lcov tracefile of source
// lines, functions and branches; it prints what each source added to the ones before
// it, and per module the lines, functions and branches of the shipping image that
// ran. --images DIR: every .efi there is shown, also one no run reached; --not-run:
// also every line of a module's own sources that no run reached.
#include "Simulator/Emulator/Coverage.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sums over modules, with nothing deduplicated between them: a source line counted in two images
// adds two to Lines.
struct Totals {
  size_t Lines = 0, LinesRun = 0, Functions = 0, FunctionsRun = 0, Branches = 0, BranchesTaken = 0;
};

Totals Sum(const std::vector<emu::ModuleCoverage> &Modules) {
  Totals T;
  for (const emu::ModuleCoverage &C : Modules) {
    T.Lines += C.Lines, T.LinesRun += C.LinesRun;
    T.Functions += C.Functions, T.FunctionsRun += C.FunctionsRun;
    T.Branches += C.Branches, T.BranchesTaken += C.BranchesTaken;
  }
  return T;
}

// Both forms come out 18 characters wide while the counts have at most five digits, so rows stay
// aligned: 50 of 200 ends in " 25.0%". A zero Total gets a dash, as dividing by it would give no
// meaningful percentage.
std::string Figure(size_t Hit, size_t Total) {
  char Text[48];
  if (Total == 0) {
    std::snprintf(Text, sizeof Text, "%5zu/%-5zu    -  ", Hit, Total);
  } else {
    std::snprintf(Text, sizeof Text, "%5zu/%-5zu %5.1f%%", Hit, Total, 100.0 * (double)Hit / (double)Total);
  }
  return Text;
}

} // namespace

int main(int Argc, char **Argv) {
  std::string Lcov, Images;
  bool NotRun = false;
  std::vector<std::pair<std::string, std::string>> Sources; // name, folder
  for (int Arg = 1; Arg < Argc; Arg++) {
    std::string A = Argv[Arg];
    if (A == "--not-run") {
      NotRun = true;
    } else if (A == "--images" && Arg + 1 < Argc) {
      Images = Argv[++Arg];
    } else if (Lcov.empty()) {
      // The first argument that is not an option is the output file; the later ones are sources.
      // Options may stand between them.
      Lcov = A;
    } else if (size_t Equals = A.find('='); Equals != std::string::npos) {
      // Splits at the first '=', so "unit=out/a=b" is source "unit" in folder "out/a=b". A folder
      // with '=' in its path therefore needs an explicit NAME= in front.
      Sources.emplace_back(A.substr(0, Equals), A.substr(Equals + 1));
    } else {
      Sources.emplace_back(fs::path(A).filename().string(), A);
    }
  }
  if (Lcov.empty() || Sources.empty()) {
    std::fprintf(stderr, "usage: efi-coverage OUT.info [--images DIR] [--not-run] [NAME=]HITS_DIR...\n");
    return 2;
  }
  try {
    std::vector<std::string> AllImages;
    if (!Images.empty()) {
      for (const auto &Entry : fs::directory_iterator(Images)) {
        if (Entry.path().extension() == ".efi") {
          AllImages.push_back(Entry.path().string());
        }
      }
    }
    // Shared by all sources and never cleared, so each row of the first table is cumulative. What
    // a source is credited with depends on its place on the command line.
    emu::CoverageHits Hits;
    std::vector<emu::ModuleCoverage> Modules;
    size_t AllRuns = 0;
    Totals Before;
    std::printf("What each source of emulated runs adds (all shipping images, the library code in them too;\n"
                "runners: the emulators that left hits, one for all the inputs of a corpus replay):\n");
    std::printf("  %-22s %7s  %-25s %-25s %-25s\n", "source", "runners", "lines", "functions", "branches");
    for (size_t Index = 0; Index < Sources.size(); Index++) {
      const auto &[Name, Folder] = Sources[Index];
      size_t Runs = 0;
      // A missing folder counts as zero runners and still gets its row; directory_iterator would
      // throw on it and end the report.
      if (fs::is_directory(Folder)) {
        for (const auto &Entry : fs::directory_iterator(Folder)) {
          if (Entry.path().extension() == ".hits") {
            emu::AddHits(Hits, Entry.path().string());
            Runs++;
          }
        }
      }
      AllRuns += Runs;
      bool Final = Index + 1 == Sources.size();
      // Maps everything gathered so far again. Only the last pass, when Hits is complete, is given
      // the tracefile's path; its Modules also feed the per-image table below.
      Modules = emu::MapCoverage(Hits, Final ? Lcov : std::string(), AllImages);
      Totals Now = Sum(Modules);
      // The subtraction is unsigned, so it relies on counts not falling between passes, and Hits
      // only grows. 120 lines run after 100 prints "+20"; the first source is compared with zeros.
      auto Added = [](size_t Hit, size_t Was, size_t Total) {
        return Figure(Hit, Total) + " +" + std::to_string(Hit - Was);
      };
      std::printf("  %-22s %7zu  %-25s %-25s %-25s\n", ((Index ? "+ " : "") + Name).c_str(), Runs,
                  Added(Now.LinesRun, Before.LinesRun, Now.Lines).c_str(),
                  Added(Now.FunctionsRun, Before.FunctionsRun, Now.Functions).c_str(),
                  Added(Now.BranchesTaken, Before.BranchesTaken, Now.Branches).c_str());
      Before = Now;
    }
    // Tested on the sum over all sources, so one empty source among others is no failure.
    if (AllRuns == 0) {
      std::fprintf(stderr, "efi-coverage: no hits in any source\n");
      return 1;
    }
    std::printf("\nPer shipping image, after all %zu runners (branches: two per conditional jump, taken and not):\n",
                AllRuns);
    std::printf("  %-18s %-19s %-19s %-19s %-19s\n", "module", "own lines", "lines", "functions", "branches");
    for (const emu::ModuleCoverage &C : Modules) {
      // Without debug information there are no figures to show, only whether the module ran.
      if (!C.DebugInfo) {
        std::printf("  %-18s (no debug image: not mapped)%s\n", C.Module.c_str(), C.Ran ? "" : ", never ran");
        continue;
      }
      std::printf("  %-18s %s %s %s %s%s\n", C.Module.c_str(), Figure(C.OwnLinesRun, C.OwnLines).c_str(),
                  Figure(C.LinesRun, C.Lines).c_str(), Figure(C.FunctionsRun, C.Functions).c_str(),
                  Figure(C.BranchesTaken, C.Branches).c_str(), C.Ran ? "" : "  never ran");
      // The conditional yields a temporary vector, a copy of C.NotRun or an empty one, which the
      // range-for keeps alive until the loop ends.
      for (const std::string &Line : NotRun ? C.NotRun : std::vector<std::string>{}) {
        std::printf("      not run: %s\n", Line.c_str());
      }
    }
    // Modules still holds the last pass, so these totals equal the last row of the first table.
    // The own-lines column stays blank because Totals does not sum it.
    Totals All = Sum(Modules);
    std::printf("  %-18s %-19s %s %s %s\n", "all images", "", Figure(All.LinesRun, All.Lines).c_str(),
                Figure(All.FunctionsRun, All.Functions).c_str(), Figure(All.BranchesTaken, All.Branches).c_str());
    std::printf("Wrote %s\n", Lcov.c_str());
  } catch (const std::exception &E) {
    // Failures while reading or mapping end here with status 1; wrong usage returns 2.
    std::fprintf(stderr, "efi-coverage: %s\n", E.what());
    return 1;
  }
  return 0;
}
