// Coverage of the shipping images: which instructions of each image ran and which way
// each jump went, mapped to source lines, functions and branches through the debug
// images' DWARF, written as an lcov tracefile.
//
// A recorder counts every instruction the emulated processors run, per image (an SMM
// driver's SMRAM copy counts for its image), and for each instruction whether the next
// one the same processor ran was the one after it (it fell through) or another (it
// jumped): for a conditional jump those are its not-taken and taken counts. Counts are
// kept per module by offset in the shipping image; a run can save them (one file per
// runner) so that many runs, in many processes, add up to one map.
#pragma once

#include "Machine.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class EfiRunner;

// One instruction of a shipping image: how often it ran, and how often the processor
// went on with the instruction after it or elsewhere (a run that ended on it, by a
// fault or a return to the board, counts neither).
struct InstructionHits {
  uint64_t Runs = 0, FellThrough = 0, Jumped = 0;
};
// Instruction offset in the shipping image -> its counts, per module.
struct ModuleHits {
  std::string Path; // the shipping .efi
  std::map<uint32_t, InstructionHits> Hits;
};
using CoverageHits = std::map<std::string, ModuleHits>;
void AddHits(CoverageHits &Into, const CoverageHits &From);

class CoverageRecorder : public Machine::Observer {
public:
  explicit CoverageRecorder(EfiRunner &Runner);
  ~CoverageRecorder() override;
  CoverageRecorder(const CoverageRecorder &) = delete;
  CoverageRecorder &operator=(const CoverageRecorder &) = delete;

  void OnInstruction(Machine &Cpu, uint64_t Pc) override;
  Machine::FaultAction OnFault(Machine &Cpu, const std::string &Line) override;
  CoverageHits Hits() const;

private:
  struct Counts {
    uint64_t Base = 0, Size = 0;
    std::string Module, Path;
    // By offset of an instruction's first byte.
    std::vector<uint64_t> Runs, FellThrough, Jumped;
  };
  // The instruction each processor ran last, until the next one says where it went.
  struct Previous {
    const Machine *Cpu = nullptr;
    Counts *Image = nullptr;
    uint64_t Offset = 0, Next = 0; // Next: the address right after it
  };
  Counts *Find(uint64_t Pc);
  Previous &PreviousOf(const Machine &Cpu);
  EfiRunner &Runner;
  std::vector<std::unique_ptr<Counts>> Images;
  Counts *Last = nullptr;
  std::array<Previous, 4> Processors;
};

// Hits files: "module<TAB>shipping path<TAB>offset<TAB>runs<TAB>fell through<TAB>jumped"
// lines.
void SaveHits(const CoverageHits &Hits, const std::string &File);
void AddHits(CoverageHits &Into, const std::string &File);

// Per module: the source lines, functions and conditional branches of the shipping
// image's code (its own sources and the library linked into it), and those that ran.
struct ModuleCoverage {
  std::string Module;
  size_t Lines = 0, LinesRun = 0;        // every source line with code in the image
  size_t OwnLines = 0, OwnLinesRun = 0;  // those in the module's own folder
  size_t Functions = 0, FunctionsRun = 0;
  // Two per conditional jump (taken, not taken), and those that happened at least once.
  size_t Branches = 0, BranchesTaken = 0;
  std::vector<std::string> NotRun;       // "file:line" of the module's own lines never run
  bool DebugInfo = false;                // false: no debug image, nothing mapped
  bool Ran = false;                      // any instruction of the image ran
};

// Maps Hits to source lines, functions and branches (through the debug images'
// DWARF), writes the lcov tracefile Lcov (when not empty) and returns the per-module
// figures in module order. Images lists shipping images to show even when none of
// their code ran (module name = file name without .efi).
std::vector<ModuleCoverage> MapCoverage(const CoverageHits &Hits, const std::string &Lcov,
                                        const std::vector<std::string> &Images = {});

} // namespace emu
