// Coverage of the shipping images: which instructions of each image ran, mapped to
// source lines through the debug images' line tables, written as an lcov tracefile.
//
// A recorder counts every instruction the emulated processors run, per image (an SMM
// driver's SMRAM copy counts for its image). Hits are kept per module as offsets in
// the shipping image; a run can save them (one file per runner) so that many runs, in
// many processes, add up to one map.
#pragma once

#include "Machine.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

class EfiRunner;

// Instruction offset in the shipping image -> times run, per module.
struct ModuleHits {
  std::string Path; // the shipping .efi
  std::map<uint32_t, uint64_t> Hits;
};
using CoverageHits = std::map<std::string, ModuleHits>;

class CoverageRecorder : public Machine::Observer {
public:
  explicit CoverageRecorder(EfiRunner &Runner);
  ~CoverageRecorder() override;
  CoverageRecorder(const CoverageRecorder &) = delete;
  CoverageRecorder &operator=(const CoverageRecorder &) = delete;

  void OnInstruction(Machine &Cpu, uint64_t Pc) override;
  CoverageHits Hits() const;

private:
  struct Counts {
    uint64_t Base = 0, Size = 0;
    std::string Module, Path;
    std::vector<uint64_t> PerByte; // by offset of an instruction's first byte
  };
  Counts *Find(uint64_t Pc);
  EfiRunner &Runner;
  std::vector<Counts> Images;
  Counts *Last = nullptr;
};

// Hits files: "module<TAB>shipping path<TAB>offset<TAB>count" lines.
void SaveHits(const CoverageHits &Hits, const std::string &File);
void AddHits(CoverageHits &Into, const std::string &File);

// Per module: the source lines of the shipping image's code, and those that ran.
struct ModuleCoverage {
  std::string Module;
  size_t Lines = 0, LinesRun = 0;        // every source line with code in the image
  size_t OwnLines = 0, OwnLinesRun = 0;  // those in the module's own folder
  std::vector<std::string> NotRun;       // "file:line" of the module's own lines never run
  bool DebugInfo = false;                // false: no debug image, nothing mapped
};

// Maps Hits to source lines (llvm-objdump reads the debug images' line tables),
// writes the lcov tracefile Lcov (when not empty) and returns the per-module figures
// in module order.
std::vector<ModuleCoverage> MapCoverage(const CoverageHits &Hits, const std::string &Lcov);

} // namespace emu
