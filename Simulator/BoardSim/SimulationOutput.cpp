/*
 * Turns a finished run into its results: it tallies the hardware trace by phase and image, copies
 * the emulator's costs, faults and coverage into M, and writes the report files. WriteFiles takes
 * Json and M as they stand, so both must be complete before it is called.
 */
#include "SimulationParts.h"

namespace boardsim {

// ---------------------------------------------------------------------------
// Output

void Simulation::RecordAccessCounts() {
  for (const sim::Access &A : Board->GetTrace().All()) {
    // Phases sit in a list, not a map, so they keep the order in which the trace first shows them.
    auto Phase = std::find_if(M.AccessesByPhase.begin(), M.AccessesByPhase.end(),
                              [&](const auto &P) { return P.first == A.Phase; });
    if (Phase == M.AccessesByPhase.end()) {
      M.AccessesByPhase.emplace_back(A.Phase, std::map<std::string, size_t>{});
      // Appending may move the elements, so the iterator is fetched again.
      Phase = std::prev(M.AccessesByPhase.end());
    }
    Phase->second[A.Image.empty() ? "(firmware core)" : A.Image]++;
  }
  M.HardwareAccesses = Board->GetTrace().Size();
}

// What each shipping image cost on the emulated processor, and every run a fault
// stopped. Calls an image makes into another image count for the callee.
void Simulation::RecordEmulatedImages() {
#ifdef FW_HAVE_EMULATOR
  // No runner means no image was emulated, and M keeps its fields untouched.
  if (!Runner) {
    return;
  }
  for (const emu::EfiRunner::Cost &C : Runner->Costs()) {
    M.ImageCosts.push_back({C.Image, C.Function, C.Calls, C.Instructions, C.PortAccesses});
  }
  M.ImageFaults = Runner->Faults();
  if (!O.Coverage.empty()) {
    for (const emu::ModuleCoverage &C : emu::MapCoverage(Runner->Coverage().Hits(), O.Coverage)) {
      M.Coverage.push_back({C.Module, C.Lines, C.LinesRun, C.OwnLines, C.OwnLinesRun, C.Functions, C.FunctionsRun,
                            C.Branches, C.BranchesTaken});
    }
  }
#endif
}

void Simulation::WriteFiles() {
  if (!O.WriteFiles) {
    return;
  }
  // The streams below do not create directories, so this comes first.
  fs::create_directories(O.OutDir);
  std::ofstream(fs::path(O.OutDir) / "report.json") << JsonText(Json, 2) << "\n";
  std::ofstream(fs::path(O.OutDir) / "report.html") << ReportHtml(M);
  if (O.WriteTrace) {
    std::ofstream(fs::path(O.OutDir) / "trace.jsonl") << Board->GetTrace().ToJsonLines();
    std::ofstream(fs::path(O.OutDir) / "timeline.json") << JsonText(TimelineJson(M, Board->GetTrace())) << "\n";
  }
  for (size_t Index = 0; Index < Dev->Frames.size(); Index++) {
    const Devices::Frame &F = Dev->Frames[Index];
    char Name[32];
    // File numbers start at 1: index 0 becomes frame-0001.png.
    std::snprintf(Name, sizeof Name, "frame-%04zu.png", Index + 1);
    sim::WritePng((fs::path(O.OutDir) / Name).string(), F.Width, F.Height, F.Pixels);
  }
  // The screen's size comes from Gop, so pixels alone are not enough.
  if (!Dev->LastScreen.empty() && Dev->Gop) {
    std::vector<uint32_t> Rgb(Dev->LastScreen.size());
    // Clears the top byte of each pixel: 0xFF102030 becomes 0x102030.
    std::transform(Dev->LastScreen.begin(), Dev->LastScreen.end(), Rgb.begin(),
                   [](uint32_t P) { return P & 0xFFFFFF; });
    sim::WritePng((fs::path(O.OutDir) / "screenshot.png").string(), Dev->Gop->Width(),
                  Dev->Gop->Height(), Rgb);
  }
  Emit("\nWrote " + O.OutDir + ": report.json, report.html, " + std::to_string(Dev->Frames.size()) +
       " frame PNGs" + (Dev->LastScreen.empty() ? "" : ", screenshot.png") +
       (O.WriteTrace ? ", trace.jsonl, timeline.json" : "") + "\n");
  Emit("Open " + fs::absolute(fs::path(O.OutDir) / "report.html").string() + " in a browser.\n");
}

} // namespace boardsim
