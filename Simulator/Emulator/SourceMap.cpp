/*
 * Ties the instructions of an image to source lines, and functions to the code of their copies, by
 * running LLVM's command-line tools on the debug image and parsing the text they print.
 * ReadSourceMap is the way in and keeps one result per path. Read takes the line table first,
 * because the disassembly looks its addresses up there, and then turns the debugging entries into
 * functions and copies. Addresses stay the debug image's until Shipping moves them by Debug.Delta
 * on their way into the map. When a tool fails, the read stops there with Error set.
 */
#include "SourceMap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#ifndef FW_LLVM_OBJDUMP
#define FW_LLVM_OBJDUMP "llvm-objdump"
#endif
#ifndef FW_LLVM_DWARFDUMP
#define FW_LLVM_DWARFDUMP "llvm-dwarfdump"
#endif

namespace emu {

namespace fs = std::filesystem;

namespace {

// Calls Each with every line a command prints; false when it could not be started or
// failed.
bool EachLine(const std::string &Command, const std::function<void(const std::string &)> &Each) {
  // The shell runs the command and its error output is dropped, so a failure shows only in the
  // exit status.
  FILE *Pipe = popen((Command + " 2>/dev/null").c_str(), "r");
  if (Pipe == nullptr) {
    return false;
  }
  std::string Text;
  char Buffer[4096];
  while (std::fgets(Buffer, sizeof Buffer, Pipe) != nullptr) {
    Text += Buffer;
    if (Text.back() != '\n') {
      continue; // a line longer than the buffer: read on
    }
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) {
      Text.pop_back();
    }
    Each(Text);
    Text.clear();
  }
  // A missing tool still gives a pipe, since the shell itself starts; its nonzero status surfaces
  // here. Each has already seen the lines by then, so a caller must check the result before using
  // what it gathered.
  return pclose(Pipe) == 0;
}

std::string Quoted(const std::string &Path) { return "'" + Path + "'"; }

// The text between the first pair of double quotes in Text.
std::string InQuotes(const std::string &Text) {
  size_t Open = Text.find('"');
  size_t Close = Open == std::string::npos ? std::string::npos : Text.find('"', Open + 1);
  return Close == std::string::npos ? std::string() : Text.substr(Open + 1, Close - Open - 1);
}

// Reads a number after blanks and opening brackets, hexadecimal with 0x and decimal otherwise:
// from just past the bracket of "file_names[  1]:" it gives 1. Text without a digit there gives
// nothing, which callers can tell from a real 0.
std::optional<uint64_t> Number(const std::string &Text, size_t At = 0) {
  while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\t' || Text[At] == '(' || Text[At] == '[')) {
    At++;
  }
  const char *Start = Text.c_str() + At;
  char *End = nullptr;
  unsigned long long Value = std::strtoull(Start, &End, 0);
  if (End == Start) {
    return std::nullopt;
  }
  return Value;
}

// The compiler names sources relative to where it ran (the build folder, which holds
// images/efi-debug/) unless the name is absolute.
std::string SourcePath(const fs::path &Build, const fs::path &Name) {
  return (Name.is_absolute() ? Name : Build / Name).lexically_normal().string();
}

// [begin, end) of the image's code -> index into Lines, or -1 for line 0.
using LineRanges = std::map<uint32_t, std::pair<uint32_t, int>>;

// The line table, row by row: a row's (file, line) holds from its address to the next
// row's; a sequence the linker dropped (its code discarded) starts at address 0.
LineRanges ReadLineTable(const std::string &DebugPath, const fs::path &Build, uint32_t Lowest,
                         const std::function<int(const std::string &, unsigned)> &LineIndex, bool &Ok) {
  LineRanges Ranges;
  // Both are keyed by the numbers of the current table and are emptied when the next one starts,
  // as the numbering begins again there.
  std::map<uint64_t, std::string> Directories, Files;
  uint64_t CurrentFile = 0;
  struct Row {
    uint64_t Address;
    unsigned Line;
    uint64_t File;
  };
  std::vector<Row> Sequence;
  bool InFileEntry = false;
  uint64_t EntryDirectory = 0;
  std::string EntryName;
  // A file entry spreads over several lines, so it is stored only when something else follows:
  // another entry, the first row or a new table. It must be stored before a row's file number is
  // looked up.
  auto EndFileEntry = [&] {
    if (InFileEntry) {
      fs::path Name(EntryName);
      if (!Name.is_absolute()) {
        auto Dir = Directories.find(EntryDirectory);
        Name = Dir == Directories.end() ? Name : fs::path(Dir->second) / Name;
      }
      Files[CurrentFile] = SourcePath(Build, Name);
      InFileEntry = false;
    }
  };
  Ok = EachLine(std::string(FW_LLVM_DWARFDUMP) + " --debug-line " + Quoted(DebugPath), [&](const std::string &Text) {
    if (Text.rfind("debug_line[", 0) == 0) {
      EndFileEntry();
      Directories.clear();
      Files.clear();
      Sequence.clear();
      return;
    }
    if (Text.rfind("include_directories[", 0) == 0) {
      if (std::optional<uint64_t> Index = Number(Text, Text.find('[') + 1)) {
        Directories[*Index] = InQuotes(Text);
      }
      return;
    }
    if (Text.rfind("file_names[", 0) == 0) {
      EndFileEntry();
      if (std::optional<uint64_t> Index = Number(Text, Text.find('[') + 1)) {
        CurrentFile = *Index;
        InFileEntry = true;
        EntryDirectory = 0;
        EntryName.clear();
      }
      return;
    }
    size_t Key = Text.find_first_not_of(' ');
    if (InFileEntry && Key != std::string::npos && Text.compare(Key, 5, "name:") == 0) {
      EntryName = InQuotes(Text);
      return;
    }
    if (InFileEntry && Key != std::string::npos && Text.compare(Key, 10, "dir_index:") == 0) {
      EntryDirectory = Number(Text, Key + 10).value_or(0);
      return;
    }
    if (Text.rfind("0x", 0) != 0) {
      return;
    }
    EndFileEntry();
    // Address Line Column File ISA Discriminator Flags
    char *End = nullptr;
    uint64_t Address = std::strtoull(Text.c_str(), &End, 16);
    unsigned long Line = std::strtoul(End, &End, 10);
    std::strtoul(End, &End, 10); // column
    uint64_t File = std::strtoull(End, &End, 10);
    Sequence.push_back({Address, (unsigned)Line, File});
    // Rows wait until their sequence ends, because a row's range is known only from the address of
    // the row after it.
    if (Text.find("end_sequence") == std::string::npos) {
      return;
    }
    if (Sequence.front().Address != 0 && Sequence.front().Address >= Lowest) {
      // The last row only closes the range before it and gets none of its own.
      for (size_t Index = 0; Index + 1 < Sequence.size(); Index++) {
        const Row &R = Sequence[Index];
        uint64_t Next = Sequence[Index + 1].Address;
        if (Next <= R.Address) {
          continue;
        }
        auto Source = Files.find(R.File);
        // LineIndex adds lines it has not met, so it is called only for a range that is kept and
        // has a known file.
        int Where = R.Line == 0 || Source == Files.end() ? -1 : LineIndex(Source->second, R.Line);
        Ranges[(uint32_t)R.Address] = {(uint32_t)Next, Where};
      }
    }
    Sequence.clear();
  });
  return Ranges;
}

// One debugging information entry of llvm-dwarfdump's listing: the attributes the
// functions need.
struct Entry {
  std::string Tag, Name, File;
  unsigned Line = 0;
  uint64_t Origin = 0; // DW_AT_abstract_origin or DW_AT_specification
  // Unset differs from 0 here: a Low of 0 marks discarded code. High is an end address, not a
  // length.
  std::optional<uint64_t> Low, High;
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  bool Dead = false; // in code the linker discarded
};

std::map<uint64_t, Entry> ReadEntries(const std::string &DebugPath, const fs::path &Build, bool &Ok) {
  std::map<uint64_t, Entry> Entries;
  std::vector<std::pair<size_t, bool>> Open; // indent and deadness of the enclosing entries
  // Points into Entries, whose nodes stay put as others are inserted. It is null before the first
  // entry and after a NULL one, so stray lines are ignored.
  Entry *Current = nullptr;
  std::string Attribute;
  Ok = EachLine(std::string(FW_LLVM_DWARFDUMP) + " --debug-info " + Quoted(DebugPath), [&](const std::string &Text) {
    if (Text.rfind("0x", 0) == 0 && Text.find(':') != std::string::npos) {
      size_t Colon = Text.find(':');
      size_t Indent = Text.find_first_not_of(' ', Colon + 1);
      if (Indent == std::string::npos) {
        return;
      }
      // Leaves only the ancestors open: with indents 13, 15 and 17 open, a new entry at 15 closes
      // 17 and 15 and has 13 as its parent.
      while (!Open.empty() && Open.back().first >= Indent) {
        Open.pop_back();
      }
      if (Text.compare(Indent, 4, "NULL") == 0) {
        Current = nullptr;
        return;
      }
      uint64_t Offset = std::strtoull(Text.c_str(), nullptr, 16);
      Current = &Entries[Offset];
      Current->Tag = Text.substr(Indent);
      Current->Dead = !Open.empty() && Open.back().second;
      Open.emplace_back(Indent, Current->Dead);
      Attribute.clear();
      return;
    }
    if (Current == nullptr) {
      return;
    }
    size_t Start = Text.find_first_not_of(' ');
    if (Start == std::string::npos) {
      return;
    }
    if (Text.compare(Start, 6, "DW_AT_") == 0) {
      size_t Space = Text.find_first_of(" \t", Start);
      // Remembered across lines, because the pairs of DW_AT_ranges follow on lines of their own.
      Attribute = Text.substr(Start, Space - Start);
      size_t Value = Text.find('(', Space);
      if (Value == std::string::npos) {
        return;
      }
      if (Attribute == "DW_AT_name") {
        Current->Name = InQuotes(Text.substr(Value));
      } else if (Attribute == "DW_AT_decl_file") {
        Current->File = SourcePath(Build, InQuotes(Text.substr(Value)));
      } else if (Attribute == "DW_AT_decl_line") {
        Current->Line = (unsigned)Number(Text, Value + 1).value_or(0);
      } else if (Attribute == "DW_AT_abstract_origin" || Attribute == "DW_AT_specification") {
        Current->Origin = Number(Text, Value + 1).value_or(0);
      } else if (Attribute == "DW_AT_low_pc") {
        Current->Low = Number(Text, Value + 1);
      } else if (Attribute == "DW_AT_high_pc") {
        Current->High = Number(Text, Value + 1);
      }
      // A compile unit is exempt: one with scattered code has a low_pc of 0 as the base of its
      // ranges.
      if (Attribute == "DW_AT_low_pc" && Current->Low == uint64_t(0) && Current->Tag != "DW_TAG_compile_unit") {
        // The linker gives code it discarded address 0: so are its inlined copies.
        Current->Dead = true;
        // The top of Open is this entry's own, and its children are listed after its attributes,
        // so they inherit the mark.
        Open.back().second = true;
      }
      return;
    }
    if (Attribute == "DW_AT_ranges" && Text.compare(Start, 3, "[0x") == 0) {
      std::optional<uint64_t> Begin = Number(Text, Start + 1);
      // Without a comma, npos + 1 wraps to 0 and End reads the first number again; the test for
      // End above Begin then rejects the pair.
      std::optional<uint64_t> End = Number(Text, Text.find(',', Start) + 1);
      if (Begin == uint64_t(0) && Current->Tag != "DW_TAG_compile_unit") {
        Current->Dead = true;
        Open.back().second = true;
      } else if (Begin && End && *End > *Begin) {
        Current->Ranges.emplace_back(*Begin, *End);
      }
    }
  });
  return Entries;
}

bool StartsWith(const std::string &Text, const char *Prefix) { return Text.rfind(Prefix, 0) == 0; }

SourceMap Read(const DebugImage &Debug) {
  SourceMap Map;
  // Three steps up from the file: /w/build/images/efi-debug/X.efi gives /w/build.
  fs::path Build = fs::path(Debug.Path).parent_path().parent_path().parent_path();
  std::map<std::pair<std::string, unsigned>, int> LineIndexOf;
  auto LineIndex = [&](const std::string &File, unsigned Line) {
    // The current size is the index a new line will get; for a known pair emplace keeps the old
    // index and nothing is added.
    auto [It, New] = LineIndexOf.emplace(std::make_pair(File, Line), (int)Map.Lines.size());
    if (New) {
      Map.Lines.push_back({File, Line});
    }
    return It->second;
  };
  // With a Delta of 0x40, 0x1240 in the debug image is 0x1200 in the shipping image.
  auto Shipping = [&](uint64_t Rva) { return (uint32_t)((int64_t)Rva - Debug.Delta); };

  bool Ok = false;
  LineRanges Ranges = ReadLineTable(Debug.Path, Build, Debug.LowestRva, LineIndex, Ok);
  if (!Ok) {
    Map.Error = "llvm-dwarfdump cannot read the line table of " + Debug.Path;
    return Map;
  }
  // The instructions: "  ADDRESS:  MNEMONIC OPERANDS" lines of the code sections.
  static const std::set<std::string> kPrefixes = {"rep",  "repe", "repz", "repne", "repnz", "lock", "notrack", "bnd",
                                                  "data16", "data32", "addr32", "cs", "ds", "es", "ss", "fs", "gs"};
  Ok = EachLine(std::string(FW_LLVM_OBJDUMP) + " -d --no-show-raw-insn " + Quoted(Debug.Path), [&](const std::string &Text) {
    if (Text.empty() || Text[0] != ' ') {
      return;
    }
    char *End = nullptr;
    uint64_t Address = std::strtoull(Text.c_str(), &End, 16);
    if (End == Text.c_str() || *End != ':') {
      return;
    }
    size_t At = (size_t)(End + 1 - Text.c_str());
    std::string Mnemonic;
    // Steps over prefixes to the instruction proper, so "lock cmpxchg" yields cmpxchg. A prefix
    // alone on its line stays as the mnemonic.
    for (;;) {
      At = Text.find_first_not_of(" \t", At);
      if (At == std::string::npos) {
        break;
      }
      size_t Stop = Text.find_first_of(" \t", At);
      Mnemonic = Text.substr(At, Stop == std::string::npos ? std::string::npos : Stop - At);
      At = Stop;
      if (kPrefixes.count(Mnemonic) == 0 || At == std::string::npos) {
        break;
      }
    }
    if (Mnemonic.empty()) {
      return;
    }
    SourceMap::Instruction I;
    I.Offset = Shipping(Address);
    I.Conditional = (Mnemonic[0] == 'j' && !StartsWith(Mnemonic, "jmp")) || StartsWith(Mnemonic, "loop");
    // The candidate is the last range starting at or below the address, and its end must still lie
    // beyond it. With a range from 0x1000 to 0x1008, 0x1004 finds it, while 0x1009 falls in a gap
    // and keeps -1. The lookup uses the debug image's address, as Ranges does.
    auto Range = Ranges.upper_bound((uint32_t)Address);
    if (Range != Ranges.begin() && (uint32_t)Address < std::prev(Range)->second.first) {
      I.Line = std::prev(Range)->second.second;
    }
    Map.Instructions.push_back(I);
  });
  if (!Ok) {
    Map.Error = "llvm-objdump cannot disassemble " + Debug.Path;
    return Map;
  }

  std::map<uint64_t, Entry> Entries = ReadEntries(Debug.Path, Build, Ok);
  if (!Ok) {
    Map.Error = "llvm-dwarfdump cannot read the debugging information of " + Debug.Path;
    return Map;
  }
  std::map<std::tuple<std::string, unsigned, std::string>, size_t> FunctionIndex;
  for (const auto &[Offset, E] : Entries) {
    bool Inlined = E.Tag == "DW_TAG_inlined_subroutine";
    if ((!Inlined && E.Tag != "DW_TAG_subprogram") || E.Dead) {
      continue;
    }
    std::vector<std::pair<uint64_t, uint64_t>> Code = E.Ranges;
    if (E.Low && E.High && *E.High > *E.Low) {
      Code.emplace_back(*E.Low, *E.High);
    }
    // A declaration or an abstract entry has no code of its own and drops out here; it serves only
    // as an Origin for others.
    if (Code.empty() || Code.front().first < Debug.LowestRva) {
      continue;
    }
    // Its name and declaration: its own, or those of the entry it is a copy or the
    // definition of.
    std::string Name = E.Name, File = E.File;
    unsigned Line = E.Line;
    uint64_t Origin = E.Origin;
    // An inlined copy may lead to an abstract entry and that to a declaration, so the chain is
    // followed until name and file are both known. The limit of four also ends a chain that loops.
    for (int Depth = 0; Depth < 4 && Origin != 0 && (Name.empty() || File.empty()); Depth++) {
      auto It = Entries.find(Origin);
      if (It == Entries.end()) {
        break;
      }
      Name = Name.empty() ? It->second.Name : Name;
      if (File.empty()) {
        // File and line move together, so the line belongs to the file it is paired with.
        File = It->second.File, Line = It->second.Line;
      }
      Origin = It->second.Origin;
    }
    if (Name.empty() || File.empty()) {
      continue;
    }
    // Copies found in different units share one function when file, line and name agree.
    auto [It, New] = FunctionIndex.emplace(std::make_tuple(File, Line, Name), Map.Functions.size());
    if (New) {
      Map.Functions.push_back({Name, File, Line});
    }
    SourceMap::Copy C;
    C.Function = It->second;
    C.Inlined = Inlined;
    uint64_t Lowest = Code.front().first;
    for (const auto &Range : Code) {
      Lowest = std::min(Lowest, Range.first);
    }
    // Without a Low the lowest piece stands in: ranges starting at 0x2000 and 0x1000 give 0x1000,
    // before the shift.
    C.Entry = Shipping(E.Low.value_or(Lowest));
    for (const auto &[Begin, End] : Code) {
      C.Ranges.emplace_back(Shipping(Begin), Shipping(End));
    }
    Map.Copies.push_back(std::move(C));
  }
  return Map;
}

} // namespace

const SourceMap &ReadSourceMap(const DebugImage &Debug) {
  // References handed out stay valid, as map nodes do not move. The path alone is the key, so a
  // later call with the same path gets the first result, even one that holds only an Error.
  static std::map<std::string, SourceMap> Known;
  auto It = Known.find(Debug.Path);
  if (It == Known.end()) {
    It = Known.emplace(Debug.Path, Read(Debug)).first;
  }
  return It->second;
}

} // namespace emu
