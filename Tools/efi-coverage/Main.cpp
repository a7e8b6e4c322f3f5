// efi-coverage HITS_DIR OUT.info [--not-run]: the hits every emulated run left in
// HITS_DIR (boardsim, the tests, with $FW_EFI_COVERAGE_DIR set) as one lcov tracefile
// of source lines, and per module the lines of the shipping image that ran; with
// --not-run also every line of a module's own sources that no run reached.
#include "Simulator/Emulator/Coverage.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

int main(int Argc, char **Argv) {
  bool NotRun = Argc == 4 && std::strcmp(Argv[3], "--not-run") == 0;
  if (Argc != 3 && !NotRun) {
    std::fprintf(stderr, "usage: efi-coverage HITS_DIR OUT.info [--not-run]\n");
    return 2;
  }
  try {
    emu::CoverageHits Hits;
    size_t Runs = 0;
    for (const auto &Entry : std::filesystem::directory_iterator(Argv[1])) {
      if (Entry.path().extension() == ".hits") {
        emu::AddHits(Hits, Entry.path().string());
        Runs++;
      }
    }
    if (Hits.empty()) {
      std::fprintf(stderr, "efi-coverage: no hits in %s\n", Argv[1]);
      return 1;
    }
    std::printf("Source lines of the shipping images that ran in %zu emulated runs:\n", Runs);
    std::printf("  %-18s %17s %17s\n", "module", "own sources", "with the library");
    for (const emu::ModuleCoverage &C : emu::MapCoverage(Hits, Argv[2])) {
      if (!C.DebugInfo) {
        std::printf("  %-18s (no debug image: not mapped)\n", C.Module.c_str());
        continue;
      }
      std::printf("  %-18s %5zu/%-5zu %4zu%% %5zu/%-5zu %4zu%%\n", C.Module.c_str(), C.OwnLinesRun, C.OwnLines,
                  C.OwnLines ? C.OwnLinesRun * 100 / C.OwnLines : 0, C.LinesRun, C.Lines,
                  C.Lines ? C.LinesRun * 100 / C.Lines : 0);
      for (const std::string &Line : NotRun ? C.NotRun : std::vector<std::string>{}) {
        std::printf("      not run: %s\n", Line.c_str());
      }
    }
    std::printf("Wrote %s\n", Argv[2]);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "efi-coverage: %s\n", E.what());
    return 1;
  }
  return 0;
}
