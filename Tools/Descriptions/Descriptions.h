// The board's declarative descriptions: Board/Board.desc (the flash part, the files of the
// module volume in order, the names of the interfaces a dependency may wait for) and one
// <Module>/<Module>.desc per module (file GUID, type, entry point, dependency expression).
//
// A module file is "Key = Value" lines; a board file has [Flash], [Volume] and [Guids]
// sections. '#' starts a comment. A dependency expression is written infix and compiled
// to the PI opcodes (postfix, ending with END):
//   expr   := term { OR term }          term := factor { AND factor }
//   factor := NOT factor | ( expr ) | TRUE | FALSE | NAME
//   DXE drivers only: the whole expression may be BEFORE NAME or AFTER NAME, or begin
//   with SOR.
// NAME is a [Guids] name, a module name (its file GUID) or a literal GUID.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fwdesc {

// A GUID in its in-memory byte order (Data1..3 little-endian), as a volume holds it.
using Guid = std::array<uint8_t, 16>;

// Parses "8C8CE578-8A3D-4F1C-9935-896185C32DD3"; nullopt when malformed.
std::optional<Guid> ParseGuid(std::string_view Text);
std::string FormatGuid(const Guid &Value);

enum class ModuleType { Peim, DxeDriver, SmmDriver };
// The spelling in a description: PEIM, DXE_DRIVER, SMM_DRIVER.
std::string_view TypeName(ModuleType Type);

// The dependency-expression opcodes a PI dispatcher evaluates.
namespace depex {
inline constexpr uint8_t Before = 0x00, After = 0x01, Push = 0x02, And = 0x03, Or = 0x04,
                         Not = 0x05, True = 0x06, False = 0x07, End = 0x08, Sor = 0x09;
} // namespace depex

struct Module {
  std::string Name;
  Guid FileGuid{};
  ModuleType Type = ModuleType::Peim;
  std::string EntryPoint;
  std::string DepexText;
  std::vector<uint8_t> Depex;   // PI opcodes, ending with End
  std::vector<Guid> DepexGuids; // every GUID the expression names, in order
};

struct Board {
  uint64_t FlashBase = 0, FlashSize = 0;
  uint64_t NvramOffset = 0, NvramSize = 0;
  uint64_t VolumeOffset = 0, VolumeSize = 0;
  Guid LogoFileGuid{};
  std::vector<Module> Modules; // in volume order
  std::vector<std::pair<std::string, Guid>> GuidNames;

  const Module *Find(std::string_view Name) const;
  const Module *FindByGuid(const Guid &FileGuid) const;
  // A [Guids] name, else a module's name, else the formatted GUID.
  std::string GuidName(const Guid &Value) const;
  // A [Guids] name, a module name or a literal GUID.
  std::optional<Guid> Resolve(std::string_view Name) const;
};

// Compiles Text for a module of Type; names resolve through Names (its [Guids] and its
// modules). On failure returns nullopt with the offending token in Error.
std::optional<std::vector<uint8_t>> CompileDepex(std::string_view Text, ModuleType Type,
                                                 const Board &Names, std::string &Error,
                                                 std::vector<Guid> *Guids = nullptr);

// The reverse, for reports: "PUSH <name> PUSH <name> AND END" becomes "A AND B"; nullopt
// when Bytes is not a well-formed expression.
std::optional<std::string> DescribeDepex(const std::vector<uint8_t> &Bytes, const Board &Names);

// Reads Board/Board.desc under SourceDir and the description of every module it lists
// (<SourceDir>/<Name>/<Name>.desc). Error names the file and line of the first fault.
std::optional<Board> ReadBoard(const std::filesystem::path &SourceDir, std::string &Error);

// The same from texts: ModuleText(Name) gives a module's description, nullopt if absent.
template <typename Lookup>
std::optional<Board> ParseBoard(std::string_view BoardText, const Lookup &ModuleText,
                                std::string &Error);

// The descriptions of the tree this program was built from, built in at compile time.
const Board &BuiltInBoard();

// Parsing pieces, for ParseBoard.
std::optional<Board> ParseBoardText(std::string_view Text, std::string &Error);
bool AddModuleText(Board &Into, std::string_view Name, std::string_view Text, std::string &Error);
bool CompileAll(Board &Into, std::string &Error);

template <typename Lookup>
std::optional<Board> ParseBoard(std::string_view BoardText, const Lookup &ModuleText,
                                std::string &Error) {
  std::optional<Board> Result = ParseBoardText(BoardText, Error);
  if (!Result) {
    return std::nullopt;
  }
  for (Module &M : Result->Modules) {
    std::optional<std::string> Text = ModuleText(M.Name);
    if (!Text) {
      Error = M.Name + ": no description " + M.Name + "/" + M.Name + ".desc";
      return std::nullopt;
    }
    if (!AddModuleText(*Result, M.Name, *Text, Error)) {
      return std::nullopt;
    }
  }
  if (!CompileAll(*Result, Error)) {
    return std::nullopt;
  }
  return Result;
}

} // namespace fwdesc
