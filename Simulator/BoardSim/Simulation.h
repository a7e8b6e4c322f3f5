// One simulated power-on of the board from a scenario: the RTC-loss boot when the
// scenario asks for it, PEI, DXE, ready-to-boot, SMIs, sleep entries and an S3 resume,
// with a readable report of what every module did.
#pragma once

#include "RunModel.h"
#include "Scenario.h"

#include "Library/FirmwareServices/PeiServices.h"
#include "Simulator/Core/Board.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class PeiCore;
struct NotDispatched;
}
namespace emu {
class EfiRunner;
class GdbServer;
}

namespace boardsim {

struct Options {
  std::string OutDir = "boardsim-out";
  bool WriteFiles = true; // frames, report.json, report.html (and the traces with WriteTrace)
  bool WriteTrace = false; // trace.jsonl and timeline.json
  bool Echo = true;       // print the report on stdout as it is made
  bool EfiImages = false; // run the shipping UEFI images on the emulated processor
  // With EfiImages: the flash image the board boots from (empty: the build's).
  std::string FlashImage;
  std::string Gdb;        // with EfiImages: serve gdb on HOST:PORT
  std::string Break;      // Module:Function where the gdb session starts (else the first instruction)
  std::string Coverage;   // with EfiImages: the lcov tracefile of the lines the images ran
  // With EfiImages: a PI PEI core image (IA32 PE32) that runs every boot's PEI in place
  // of ours, the emulator playing SEC for it; empty: our own PEI core.
  std::string PeiCore;
  // With EfiImages: instructions one call of an image may run (0: the emulator's default).
  uint64_t InstructionBudget = 0;
  // A run in which an emulated image faulted still exits 0 (runs that inject faults).
  bool AcceptImageFaults = false;
  // With Gdb: gdb may write the flash part and SMRAM too, not only RAM.
  bool GdbWritesFlashAndSmram = false;
};

// Run()'s exit status when an emulated image faulted (unless AcceptImageFaults).
constexpr int kImageFaultExit = 3;

class Simulation {
public:
  Simulation(Scenario S, Options O);
  ~Simulation();
  // False in a build without the emulator (Unicorn was not there): EfiImages then
  // cannot run.
  static bool CanRunEfiImages();
  Simulation(const Simulation &) = delete;
  Simulation &operator=(const Simulation &) = delete;

  // Runs every phase; returns 0, kImageFaultExit when an emulated image faulted (the
  // report is written all the same), or 1 when the simulation itself failed (a
  // module's failure is reported, not fatal, as on a firmware core).
  int Run();

  // The run as data; report.json, report.html and the text are views of it.
  const RunModel &Model() const { return M; }
  const nlohmann::json &Report() const { return Json; }
  const std::string &Text() const { return Out; }
  sim::Board &GetBoard() { return *Board; }
  // The flash image this build makes ($FW_FLASH_IMAGE overrides it).
  static std::string DefaultFlashImage();
  const std::vector<ModuleOutcome> &Outcomes() const { return M.Modules; }

private:
  struct Devices;

  void Emit(const std::string &Text);
  void Outcome(const std::string &Module, const std::string &Phase, uint64_t Status, bool Ran,
               const std::string &Note = {});
  // Runs Fn and records the accesses it made as a span of the timeline.
  template <typename F>
  auto Spanned(const std::string &Name, const std::string &Category, const std::string &Track, F &&Fn);
  void BuildBoard();
  void LoadFirmware();
  void LoadFlashImage();
  void RecordNotDispatched(const std::vector<sim::NotDispatched> &Waiting, const std::string &Phase);
  // Runs the PEI modules; false when the boot ended in a reset.
  bool RunPei(const std::string &Label, bool S3Resume);
  // Our PEI core's walk of the module volume in flash: runs each PEIM it starts with
  // Run (its index in the PEI files, its file handle; its name in Running meanwhile).
  void RunPeiFromVolume(sim::PeiCore &Pei, const std::string &Label,
                        const std::function<void(size_t, uint64_t)> &Run, std::string &Running);
  void NoteWalkProblems(const sim::PeiCore &Pei, size_t From);
  // PEI under the PI PEI core of O.PeiCore; false when the boot ended in a reset.
  bool RunReferencePei(const std::string &Label, bool S3Resume);
  // Calls the PEIMs' PPIs, found by Find, handing them Services.
  void RunPeiConsumer(const std::function<const void *(const EFI_GUID &)> &Find, CONST EFI_PEI_SERVICES **Services);
  void RunDxe();
  void EnumeratePci();
  void RunDxeConsumer();
  void RunReadyToBoot();
  void RunSmis();
  void RunSleep();
  void RunS3Resume();
  void RecordPlatformState(const std::string &When);
  void RecordNvram(const std::string &Phase);
  std::vector<StorageFunctionState> StorageRegisters();
  void RecordFirstPass();
  void RecordAccessCounts();
  void WriteFiles();
  void ShutDown();
  void RecordEmulatedImages();

  Scenario S;
  Options O;
  std::unique_ptr<sim::Board> Board;
  std::unique_ptr<Devices> Dev;
  // The emulator's parts are defined only where the emulator is built.
  struct RunnerDeleter {
    void operator()(emu::EfiRunner *R) const;
    void operator()(emu::GdbServer *G) const;
  };
  std::unique_ptr<emu::EfiRunner, RunnerDeleter> Runner;   // only with EfiImages
  std::unique_ptr<emu::GdbServer, RunnerDeleter> Debugger; // only with Gdb
  RunModel M;
  nlohmann::json Json;
  std::string Out;
};

} // namespace boardsim
