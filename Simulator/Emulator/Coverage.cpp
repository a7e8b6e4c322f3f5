#include "Coverage.h"

#include "DebugImage.h"
#include "EfiRunner.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#ifndef FW_LLVM_OBJDUMP
#define FW_LLVM_OBJDUMP "llvm-objdump"
#endif

namespace emu {

namespace fs = std::filesystem;

namespace {

std::string ModuleOf(const std::string &ImageName) {
  size_t Copy = ImageName.find('(');
  return Copy == std::string::npos ? ImageName : ImageName.substr(0, Copy);
}

// Source line of every instruction of a debug image, by its RVA there, from
// `llvm-objdump -d -l`: a "; FILE:LINE" line names the source of the instructions
// that follow it, up to the next one or the next function.
std::map<uint32_t, std::pair<std::string, unsigned>> LineTable(const std::string &DebugPath) {
  std::map<uint32_t, std::pair<std::string, unsigned>> Table;
  std::string Command = std::string(FW_LLVM_OBJDUMP) + " -d -l --no-show-raw-insn '" + DebugPath + "' 2>/dev/null";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return Table;
  }
  // The debug image names its sources relative to the build folder (images/..).
  fs::path Build = fs::path(DebugPath).parent_path().parent_path().parent_path();
  std::string File;
  unsigned Line = 0;
  char Buffer[4096];
  while (std::fgets(Buffer, sizeof Buffer, Pipe) != nullptr) {
    std::string Text(Buffer);
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) {
      Text.pop_back();
    }
    if (Text.rfind("; ", 0) == 0) {
      size_t Colon = Text.rfind(':');
      char *End = nullptr;
      unsigned long Number = Colon == std::string::npos ? 0 : std::strtoul(Text.c_str() + Colon + 1, &End, 10);
      if (Number != 0 && End != nullptr && *End == '\0') {
        fs::path Source = Text.substr(2, Colon - 2);
        File = (Source.is_absolute() ? Source : Build / Source).lexically_normal().string();
        Line = (unsigned)Number;
      }
      continue;
    }
    if (!Text.empty() && Text[0] != ' ') {
      File.clear(); // a new function: its source comes with its first line
      continue;
    }
    char *End = nullptr;
    unsigned long long Address = std::strtoull(Text.c_str(), &End, 16);
    if (End != Text.c_str() && *End == ':' && !File.empty()) {
      Table[(uint32_t)Address] = {File, Line};
    }
  }
  pclose(Pipe);
  return Table;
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
  for (Counts &C : Images) {
    if (Pc >= C.Base && Pc - C.Base < C.Size) {
      return &C;
    }
  }
  const EfiRunner::Image *I = Runner.ImageAt(Pc);
  if (I == nullptr) {
    return nullptr;
  }
  Last = nullptr; // the vector may move
  Images.push_back({I->Base, I->Size, ModuleOf(I->Name), I->Path, std::vector<uint64_t>(I->Size)});
  return &Images.back();
}

void CoverageRecorder::OnInstruction(Machine &Cpu, uint64_t Pc) {
  (void)Cpu;
  if (Last == nullptr || Pc < Last->Base || Pc - Last->Base >= Last->Size) {
    Last = Find(Pc);
    if (Last == nullptr) {
      return;
    }
  }
  Last->PerByte[Pc - Last->Base]++;
}

CoverageHits CoverageRecorder::Hits() const {
  CoverageHits Out;
  for (const Counts &C : Images) {
    ModuleHits &M = Out[C.Module];
    M.Path = C.Path;
    for (size_t Offset = 0; Offset < C.PerByte.size(); Offset++) {
      if (C.PerByte[Offset] != 0) {
        M.Hits[(uint32_t)Offset] += C.PerByte[Offset];
      }
    }
  }
  return Out;
}

void SaveHits(const CoverageHits &Hits, const std::string &File) {
  std::ofstream Out(File);
  for (const auto &[Module, M] : Hits) {
    for (const auto &[Offset, Count] : M.Hits) {
      Out << Module << '\t' << M.Path << '\t' << Offset << '\t' << Count << '\n';
    }
  }
  if (!Out) {
    throw std::runtime_error("cannot write coverage hits " + File);
  }
}

void AddHits(CoverageHits &Into, const std::string &File) {
  std::ifstream In(File);
  std::string Line;
  while (std::getline(In, Line)) {
    std::istringstream Fields(Line);
    std::string Module, Path;
    uint64_t Offset = 0, Count = 0;
    if (std::getline(Fields, Module, '\t') && std::getline(Fields, Path, '\t') && Fields >> Offset >> Count) {
      ModuleHits &M = Into[Module];
      M.Path = Path;
      M.Hits[(uint32_t)Offset] += Count;
    }
  }
}

std::vector<ModuleCoverage> MapCoverage(const CoverageHits &Hits, const std::string &Lcov) {
  // file -> line -> times run (the most any of its instructions ran; 0: never)
  std::map<std::string, std::map<unsigned, uint64_t>> Lines;
  std::vector<ModuleCoverage> Out;
  for (const auto &[Module, M] : Hits) {
    ModuleCoverage C;
    C.Module = Module;
    const DebugImage &D = FindDebugImage(M.Path);
    if (D.Path.empty()) {
      Out.push_back(C);
      continue;
    }
    C.DebugInfo = true;
    std::map<std::pair<std::string, unsigned>, uint64_t> Image;
    for (const auto &[Rva, Where] : LineTable(D.Path)) {
      auto Hit = M.Hits.find((uint32_t)((int64_t)Rva - D.Delta));
      uint64_t &Count = Image[Where];
      Count = std::max(Count, Hit == M.Hits.end() ? 0 : Hit->second);
    }
    // The module's own sources are in the folder named as the module.
    const std::string Own = "/" + Module + "/";
    for (const auto &[Where, Count] : Image) {
      bool Mine = Where.first.find(Own) != std::string::npos;
      C.Lines++;
      C.LinesRun += Count != 0;
      C.OwnLines += Mine;
      C.OwnLinesRun += Mine && Count != 0;
      if (Mine && Count == 0) {
        C.NotRun.push_back(fs::path(Where.first).filename().string() + ":" + std::to_string(Where.second));
      }
      uint64_t &Total = Lines[Where.first][Where.second];
      Total = std::max(Total, Count);
    }
    Out.push_back(C);
  }
  if (!Lcov.empty()) {
    std::ofstream File(Lcov);
    File << "TN:shipping_images\n";
    for (const auto &[Source, PerLine] : Lines) {
      size_t Run = 0;
      File << "SF:" << Source << "\n";
      for (const auto &[Line, Count] : PerLine) {
        File << "DA:" << Line << "," << Count << "\n";
        Run += Count != 0;
      }
      File << "LF:" << PerLine.size() << "\nLH:" << Run << "\nend_of_record\n";
    }
    if (!File) {
      throw std::runtime_error("cannot write " + Lcov);
    }
  }
  return Out;
}

} // namespace emu
