#include "Coverage.h"

#include "DebugImage.h"
#include "EfiRunner.h"
#include "SourceMap.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace emu {

namespace fs = std::filesystem;

namespace {

std::string ModuleOf(const std::string &ImageName) {
  size_t Copy = ImageName.find('(');
  return Copy == std::string::npos ? ImageName : ImageName.substr(0, Copy);
}

} // namespace

CoverageRecorder::CoverageRecorder(EfiRunner &Runner_) : Runner(Runner_) {
  for (Machine *Cpu : Runner.Processors()) {
    Cpu->AddObserver(this);
  }
}

CoverageRecorder::~CoverageRecorder() {
  for (Machine *Cpu : Runner.Processors()) {
    Cpu->RemoveObserver(this);
  }
}

CoverageRecorder::Counts *CoverageRecorder::Find(uint64_t Pc) {
  for (const std::unique_ptr<Counts> &C : Images) {
    if (Pc >= C->Base && Pc - C->Base < C->Size) {
      return C.get();
    }
  }
  const EfiRunner::Image *I = Runner.ImageAt(Pc);
  if (I == nullptr) {
    return nullptr;
  }
  auto C = std::make_unique<Counts>();
  C->Base = I->Base, C->Size = I->Size;
  C->Module = ModuleOf(I->Name), C->Path = I->Path;
  C->Runs.resize(I->Size), C->FellThrough.resize(I->Size), C->Jumped.resize(I->Size);
  Images.push_back(std::move(C));
  return Images.back().get();
}

CoverageRecorder::Previous &CoverageRecorder::PreviousOf(const Machine &Cpu) {
  for (Previous &P : Processors) {
    if (P.Cpu == &Cpu || P.Cpu == nullptr) {
      P.Cpu = &Cpu;
      return P;
    }
  }
  return Processors.back(); // more processors than the runner has: they share the last
}

void CoverageRecorder::OnInstruction(Machine &Cpu, uint64_t Pc) {
  Previous &P = PreviousOf(Cpu);
  if (P.Image != nullptr) {
    (Pc == P.Next ? P.Image->FellThrough : P.Image->Jumped)[P.Offset]++;
  }
  if (Last == nullptr || Pc < Last->Base || Pc - Last->Base >= Last->Size) {
    Last = Find(Pc);
  }
  P.Image = Last;
  if (Last == nullptr) {
    return;
  }
  P.Offset = Pc - Last->Base;
  P.Next = Pc + Cpu.InstructionSize();
  Last->Runs[P.Offset]++;
}

Machine::FaultAction CoverageRecorder::OnFault(Machine &Cpu, const std::string &Line) {
  (void)Line;
  // The faulting instruction went nowhere; the processor's next instruction starts
  // another call (or, when a debugger retries it, is counted again from nothing).
  PreviousOf(Cpu).Image = nullptr;
  return Machine::FaultAction::Deliver;
}

CoverageHits CoverageRecorder::Hits() const {
  CoverageHits Out;
  for (const std::unique_ptr<Counts> &C : Images) {
    ModuleHits &M = Out[C->Module];
    M.Path = C->Path;
    for (size_t Offset = 0; Offset < C->Runs.size(); Offset++) {
      if (C->Runs[Offset] != 0) {
        InstructionHits &H = M.Hits[(uint32_t)Offset];
        H.Runs += C->Runs[Offset];
        H.FellThrough += C->FellThrough[Offset];
        H.Jumped += C->Jumped[Offset];
      }
    }
  }
  return Out;
}

void AddHits(CoverageHits &Into, const CoverageHits &From) {
  for (const auto &[Module, M] : From) {
    ModuleHits &Sum = Into[Module];
    Sum.Path = M.Path;
    for (const auto &[Offset, H] : M.Hits) {
      InstructionHits &S = Sum.Hits[Offset];
      S.Runs += H.Runs, S.FellThrough += H.FellThrough, S.Jumped += H.Jumped;
    }
  }
}

void SaveHits(const CoverageHits &Hits, const std::string &File) {
  std::ofstream Out(File);
  for (const auto &[Module, M] : Hits) {
    for (const auto &[Offset, H] : M.Hits) {
      Out << Module << '\t' << M.Path << '\t' << Offset << '\t' << H.Runs << '\t' << H.FellThrough << '\t'
          << H.Jumped << '\n';
    }
  }
  if (!Out) {
    throw std::runtime_error("cannot write coverage hits " + File);
  }
}

void AddHits(CoverageHits &Into, const std::string &File) {
  std::ifstream In(File);
  if (!In) {
    throw std::runtime_error("cannot read coverage hits " + File);
  }
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string Module, Path;
    uint64_t Offset = 0;
    InstructionHits H;
    if (std::getline(Fields, Module, '\t') && std::getline(Fields, Path, '\t') &&
        Fields >> Offset >> H.Runs >> H.FellThrough >> H.Jumped) {
      ModuleHits &M = Into[Module];
      M.Path = Path;
      InstructionHits &Sum = M.Hits[(uint32_t)Offset];
      Sum.Runs += H.Runs, Sum.FellThrough += H.FellThrough, Sum.Jumped += H.Jumped;
    }
  }
}

namespace {

// One source file's records in the tracefile, added up over the images that hold code
// of it (a library source is in several).
struct FileRecord {
  std::map<unsigned, uint64_t> Lines;                                 // line -> times run
  std::map<std::pair<unsigned, std::string>, uint64_t> Functions;     // (line, name) -> times entered
  // line -> per conditional jump: times taken, not taken (none: the jump never ran)
  std::map<unsigned, std::vector<std::optional<std::pair<uint64_t, uint64_t>>>> Branches;
};

void WriteLcov(const std::map<std::string, FileRecord> &Files, const std::string &Path) {
  std::ofstream Out(Path);
  Out << "TN:shipping_images\n";
  for (const auto &[Source, R] : Files) {
    Out << "SF:" << Source << "\n";
    // lcov knows a function by its name within a file: overloads get their line.
    std::map<std::string, size_t> Named;
    for (const auto &Function : R.Functions) {
      Named[Function.first.second]++;
    }
    auto NameOf = [&](const std::pair<unsigned, std::string> &F) {
      return Named[F.second] > 1 ? F.second + ":" + std::to_string(F.first) : F.second;
    };
    size_t FunctionsRun = 0;
    for (const auto &[F, Count] : R.Functions) {
      Out << "FN:" << F.first << "," << NameOf(F) << "\n";
    }
    for (const auto &[F, Count] : R.Functions) {
      Out << "FNDA:" << Count << "," << NameOf(F) << "\n";
      FunctionsRun += Count != 0;
    }
    Out << "FNF:" << R.Functions.size() << "\nFNH:" << FunctionsRun << "\n";
    size_t Branches = 0, BranchesTaken = 0;
    for (const auto &[Line, Jumps] : R.Branches) {
      for (size_t Block = 0; Block < Jumps.size(); Block++) {
        const auto &J = Jumps[Block];
        Out << "BRDA:" << Line << "," << Block << ",0," << (J ? std::to_string(J->first) : "-") << "\n";
        Out << "BRDA:" << Line << "," << Block << ",1," << (J ? std::to_string(J->second) : "-") << "\n";
        Branches += 2;
        BranchesTaken += J ? (J->first != 0) + (J->second != 0) : 0;
      }
    }
    Out << "BRF:" << Branches << "\nBRH:" << BranchesTaken << "\n";
    size_t Run = 0;
    for (const auto &[Line, Count] : R.Lines) {
      Out << "DA:" << Line << "," << Count << "\n";
      Run += Count != 0;
    }
    Out << "LF:" << R.Lines.size() << "\nLH:" << Run << "\nend_of_record\n";
  }
  if (!Out) {
    throw std::runtime_error("cannot write " + Path);
  }
}

} // namespace

std::vector<ModuleCoverage> MapCoverage(const CoverageHits &Hits, const std::string &Lcov,
                                        const std::vector<std::string> &Images) {
  std::map<std::string, ModuleHits> Modules(Hits.begin(), Hits.end());
  for (const std::string &Image : Images) {
    std::string Module = fs::path(Image).stem().string();
    if (Modules.count(Module) == 0) {
      Modules[Module].Path = Image;
    }
  }
  std::map<std::string, FileRecord> Files;
  std::vector<ModuleCoverage> Out;
  for (const auto &[Module, Image] : Modules) {
    const ModuleHits &M = Image;
    ModuleCoverage C;
    C.Module = Module;
    C.Ran = !M.Hits.empty();
    const DebugImage &D = FindDebugImage(M.Path);
    const SourceMap *Map = D.Path.empty() ? nullptr : &ReadSourceMap(D);
    if (Map == nullptr || !Map->Error.empty()) {
      if (Map != nullptr) {
        std::fprintf(stderr, "coverage: %s\n", Map->Error.c_str());
      }
      Out.push_back(C);
      continue;
    }
    C.DebugInfo = true;
    auto HitsAt = [&](uint32_t Offset) {
      auto It = M.Hits.find(Offset);
      return It == M.Hits.end() ? InstructionHits{} : It->second;
    };
    // Lines: a line ran as often as its busiest instruction.
    std::vector<std::optional<uint64_t>> LineRuns(Map->Lines.size());
    std::vector<uint64_t> Runs(Map->Instructions.size());
    for (size_t Index = 0; Index < Map->Instructions.size(); Index++) {
      const SourceMap::Instruction &I = Map->Instructions[Index];
      InstructionHits H = HitsAt(I.Offset);
      Runs[Index] = H.Runs;
      if (I.Line >= 0) {
        std::optional<uint64_t> &L = LineRuns[(size_t)I.Line];
        L = std::max(L.value_or(0), H.Runs);
      }
      if (!I.Conditional) {
        continue;
      }
      // lcov shows a branch at a line: a jump of no line (line 0, a test the compiler
      // made of several lines, as a switch's test of its case set) is shown at the
      // line of the code before it (the switch); it counts for no line's runs.
      int Line = I.Line;
      for (size_t Before = Index; Line < 0 && Before-- > 0;) {
        Line = Map->Instructions[Before].Line;
      }
      C.Branches += 2;
      C.BranchesTaken += (H.Jumped != 0) + (H.FellThrough != 0);
      if (Line >= 0) {
        const SourceMap::Line &Where = Map->Lines[(size_t)Line];
        Files[Where.File].Branches[Where.Number].push_back(
            H.Runs == 0 ? std::nullopt : std::optional(std::make_pair(H.Jumped, H.FellThrough)));
      }
    }
    // The module's own sources are in the folder named as the module.
    const std::string Own = "/" + Module + "/";
    for (size_t Index = 0; Index < Map->Lines.size(); Index++) {
      if (!LineRuns[Index]) {
        continue; // no instruction starts in its rows
      }
      const SourceMap::Line &Where = Map->Lines[Index];
      uint64_t Count = *LineRuns[Index];
      bool Mine = Where.File.find(Own) != std::string::npos;
      C.Lines++;
      C.LinesRun += Count != 0;
      C.OwnLines += Mine;
      C.OwnLinesRun += Mine && Count != 0;
      if (Mine && Count == 0) {
        C.NotRun.push_back(fs::path(Where.File).filename().string() + ":" + std::to_string(Where.Number));
      }
      Files[Where.File].Lines[Where.Number] += Count;
    }
    // Functions: entered as often as the entry ran. An inlined copy is entered where
    // its code begins, as the caller's code runs on into it; a copy whose first
    // instruction never ran but others did (the compiler moved code in front) counts
    // as often as its busiest instruction, so a copy that ran never shows 0.
    std::vector<uint64_t> Entered(Map->Functions.size());
    for (const SourceMap::Copy &Copy : Map->Copies) {
      uint64_t Count = HitsAt(Copy.Entry).Runs;
      for (const auto &[Begin, End] : Copy.Inlined && Count == 0 ? Copy.Ranges : decltype(Copy.Ranges){}) {
        auto First = std::lower_bound(Map->Instructions.begin(), Map->Instructions.end(), Begin,
                                      [](const SourceMap::Instruction &I, uint32_t At) { return I.Offset < At; });
        for (auto It = First; It != Map->Instructions.end() && It->Offset < End; ++It) {
          Count = std::max(Count, Runs[(size_t)(It - Map->Instructions.begin())]);
        }
      }
      Entered[Copy.Function] += Count;
    }
    for (size_t Index = 0; Index < Map->Functions.size(); Index++) {
      const SourceMap::Function &F = Map->Functions[Index];
      C.Functions++;
      C.FunctionsRun += Entered[Index] != 0;
      Files[F.File].Functions[{F.Line, F.Name}] += Entered[Index];
    }
    Out.push_back(C);
  }
  if (!Lcov.empty()) {
    WriteLcov(Files, Lcov);
  }
  return Out;
}

} // namespace emu
