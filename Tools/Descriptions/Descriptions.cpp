/*
 * Turns the text descriptions of a flash board and its modules into a Board, and translates
 * dependency expressions between infix text and postfix opcodes. ParseBoardText goes first,
 * because it creates the module entries that AddModuleText later fills by name. CompileAll goes
 * last: an expression may name a module listed further down, whose GUID has to be known by then.
 * These steps stop at the first fault and describe it in Error. Compiling looks names up through
 * Board::Resolve, while DescribeDepex goes the other way through Board::GuidName.
 */
#include "Descriptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace fwdesc {
namespace {

// Returns a view into the caller's text, empty if there is only white space. The casts matter
// because std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.front()))) {
    Text.remove_prefix(1);
  }
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.back()))) {
    Text.remove_suffix(1);
  }
  return Text;
}

// One meaningful line of a description: its number, and its text without the comment.
struct Line {
  int Number;
  std::string_view Text;
};

// The views in the result point into Text, which must outlive them. Blank and comment-only lines
// are dropped but still counted, so Number matches what an editor shows. A '#' starts a comment
// anywhere in a line, so no value can contain one.
std::vector<Line> Lines(std::string_view Text) {
  std::vector<Line> Result;
  int Number = 0;
  while (!Text.empty()) {
    size_t End = Text.find('\n');
    std::string_view Raw = Text.substr(0, End);
    // A last line without a newline gives npos; End + 1 would then wrap to 0 and read the text
    // again forever, hence the separate case.
    Text = End == std::string_view::npos ? std::string_view{} : Text.substr(End + 1);
    Number++;
    Raw = Trim(Raw.substr(0, Raw.find('#')));
    if (!Raw.empty()) {
      Result.push_back({Number, Raw});
    }
  }
  return Result;
}

// Splits at the first '=', so a value may contain more of them. An empty key or value counts as
// failure, which spares callers a test for empty values.
bool SplitKeyValue(std::string_view Text, std::string_view &Key, std::string_view &Value) {
  size_t Equals = Text.find('=');
  if (Equals == std::string_view::npos) {
    return false;
  }
  Key = Trim(Text.substr(0, Equals));
  Value = Trim(Text.substr(Equals + 1));
  return !Key.empty() && !Value.empty();
}

// Takes decimal, or hex after 0x, and the whole text must be digits: "0x20" gives 32, while "12K",
// "-1" and a bare "0x" are refused, as is a number beyond 64 bits.
std::optional<uint64_t> ParseNumber(std::string_view Text) {
  int Base = 10;
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Text.remove_prefix(2);
    Base = 16;
  }
  uint64_t Value = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, Base);
  if (Error != std::errc{} || End != Text.data() + Text.size()) {
    return std::nullopt;
  }
  return Value;
}

// The '-' lets a GUID written out in an expression come through as a single token.
bool IsNameChar(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) || C == '_' || C == '-';
}

// Recursive descent over the infix expression, emitting postfix opcodes.
class DepexCompiler {
public:
  DepexCompiler(std::string_view Text, const Board &Names, std::vector<Guid> *Guids)
      : Text(Text), Names(Names), Guids(Guids) {}

  // Runs once per object, since Position and Out are not reset. BEFORE, AFTER and SOR are
  // recognised only as the first token; elsewhere Factor rejects them. Whatever remains after the
  // expression, such as a surplus ')', is an error.
  std::optional<std::vector<uint8_t>> Compile(ModuleType Type, std::string &Error) {
    std::string_view First = Peek();
    if (First == "BEFORE" || First == "AFTER" || First == "SOR") {
      if (Type == ModuleType::Peim) {
        return Fail(Error, std::string(First) + " is for DXE drivers only");
      }
      Next();
      if (First == "SOR") {
        Out.push_back(depex::Sor);
        if (!Expression(0)) {
          return Fail(Error, Problem);
        }
      } else {
        Out.push_back(First == "BEFORE" ? depex::Before : depex::After);
        // BEFORE and AFTER take one name instead of an expression, and its GUID follows the opcode
        // directly, without a PUSH.
        if (!Name(Next())) {
          return Fail(Error, Problem);
        }
      }
    } else if (!Expression(0)) {
      return Fail(Error, Problem);
    }
    if (!Peek().empty()) {
      return Fail(Error, "unexpected '" + std::string(Peek()) + "'");
    }
    Out.push_back(depex::End);
    return Out;
  }

private:
  // Nesting beyond this is no expression a module needs; the bound keeps a malformed
  // description from exhausting the stack.
  static constexpr int kMaxDepth = 32;

  // Lets a caller set the message and return the empty result in one statement.
  std::optional<std::vector<uint8_t>> Fail(std::string &Error, const std::string &Why) {
    Error = "dependency expression '" + std::string(Text) + "': " + Why;
    return std::nullopt;
  }

  std::string_view Peek() {
    size_t Saved = Position;
    std::string_view Token = Next();
    Position = Saved;
    return Token;
  }

  // Returns a parenthesis, a run of name characters or one stray character, and an empty view at
  // the end of the text. Every other call moves Position forward, so loops over tokens finish.
  std::string_view Next() {
    while (Position < Text.size() && std::isspace(static_cast<unsigned char>(Text[Position]))) {
      Position++;
    }
    if (Position >= Text.size()) {
      return {};
    }
    size_t Start = Position;
    if (Text[Position] == '(' || Text[Position] == ')') {
      Position++;
    } else {
      while (Position < Text.size() && IsNameChar(Text[Position])) {
        Position++;
      }
      if (Position == Start) {
        Position++; // a stray character is its own (invalid) token
      }
    }
    return Text.substr(Start, Position - Start);
  }

  // Appends the 16 GUID bytes only; the caller has already emitted the opcode they belong to. The
  // GUID is also recorded in Guids when the caller asked for the list, repeats included.
  bool Name(std::string_view Token) {
    if (Token.empty() || !IsNameChar(Token.front())) {
      Problem = Token.empty() ? "a name is missing at the end" : "'" + std::string(Token) + "' is no name";
      return false;
    }
    std::optional<Guid> Value = Names.Resolve(Token);
    if (!Value) {
      Problem = "unknown name '" + std::string(Token) + "'";
      return false;
    }
    Out.insert(Out.end(), Value->begin(), Value->end());
    if (Guids != nullptr) {
      Guids->push_back(*Value);
    }
    return true;
  }

  // Left-associative chain of one operator over operands of the next tighter level.
  bool Chain(std::string_view Operator, uint8_t Opcode, bool (DepexCompiler::*Operand)(int), int Depth) {
    if (!(this->*Operand)(Depth)) {
      return false;
    }
    while (Peek() == Operator) {
      Next();
      if (!(this->*Operand)(Depth)) {
        return false;
      }
      // The opcode goes out once both operands are there, which makes the output postfix: "A OR B
      // AND C" becomes PUSH A, PUSH B, PUSH C, AND, OR, because Term consumes "B AND C" before OR
      // is emitted.
      Out.push_back(Opcode);
    }
    return true;
  }

  // Expression calls Term and Term calls Factor, so AND binds tighter than OR, and NOT tighter
  // than both. Depth passes through unchanged here; only NOT and parentheses in Factor raise it.
  bool Expression(int Depth) { return Chain("OR", depex::Or, &DepexCompiler::Term, Depth); }
  bool Term(int Depth) { return Chain("AND", depex::And, &DepexCompiler::Factor, Depth); }

  bool Factor(int Depth) {
    if (Depth > kMaxDepth) {
      Problem = "nested too deeply";
      return false;
    }
    std::string_view Token = Next();
    if (Token == "NOT") {
      // Recursing into Factor rather than Expression limits NOT to the next operand: "NOT A AND B"
      // gives PUSH A, NOT, PUSH B, AND.
      if (!Factor(Depth + 1)) {
        return false;
      }
      Out.push_back(depex::Not);
      return true;
    }
    if (Token == "(") {
      if (!Expression(Depth + 1)) {
        return false;
      }
      if (Next() != ")") {
        Problem = "')' is missing";
        return false;
      }
      return true;
    }
    if (Token == "TRUE" || Token == "FALSE") {
      Out.push_back(Token == "TRUE" ? depex::True : depex::False);
      return true;
    }
    // Without this test an operator in the wrong place would be looked up as a name and reported
    // as unknown.
    if (Token == "AND" || Token == "OR" || Token == ")" || Token == "BEFORE" || Token == "AFTER" ||
        Token == "SOR") {
      Problem = "'" + std::string(Token) + "' where an operand belongs";
      return false;
    }
    // An empty token also gets here, and Name reports it as a missing name. The PUSH already
    // emitted does no harm, since Compile returns no bytes after a failure.
    Out.push_back(depex::Push);
    return Name(Token);
  }

  std::string_view Text;
  // Held by reference, so the board must outlive the compiler.
  const Board &Names;
  std::vector<Guid> *Guids;
  // Offset of the first character not yet consumed; Next advances it and Peek restores it.
  size_t Position = 0;
  std::vector<uint8_t> Out;
  // Reason for the latest failure, set where it is found and put into the full message by Fail.
  std::string Problem;
};

// Compares against TypeName, so the spellings exist in one place. A new type has to be added both
// to this list and to that switch.
std::optional<ModuleType> ParseType(std::string_view Text) {
  for (ModuleType Type : {ModuleType::Peim, ModuleType::DxeDriver, ModuleType::SmmDriver}) {
    if (TypeName(Type) == Text) {
      return Type;
    }
  }
  return std::nullopt;
}

std::string At(std::string_view File, int Line) {
  return std::string(File) + ":" + std::to_string(Line) + ": ";
}

// Gives nullopt if the file cannot be opened; an empty file gives an empty string instead.
std::optional<std::string> ReadText(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return std::nullopt;
  }
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

} // namespace

// The first three groups are stored low byte first, the last two in the order written:
// 00112233-4455-6677-8899-AABBCCDDEEFF becomes 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF.
// Hex digits of either case are accepted, braces are not.
std::optional<Guid> ParseGuid(std::string_view Text) {
  // 8-4-4-4-12 hex digits.
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  if (Text.size() != 36) {
    return std::nullopt;
  }
  std::array<uint64_t, 5> Parts{};
  size_t Position = 0;
  for (size_t Index = 0; Index < 5; Index++) {
    if (Index > 0 && Text[Position++] != '-') {
      return std::nullopt;
    }
    std::string_view Digits = Text.substr(Position, kGroups[Index]);
    auto [End, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Parts[Index], 16);
    // Checking End makes each group consist of hex digits throughout; from_chars alone would stop
    // quietly at the first other character.
    if (Error != std::errc{} || End != Digits.data() + Digits.size()) {
      return std::nullopt;
    }
    Position += kGroups[Index];
  }
  Guid Value{};
  for (int Byte = 0; Byte < 4; Byte++) {
    Value[Byte] = static_cast<uint8_t>(Parts[0] >> (8 * Byte));
  }
  for (int Byte = 0; Byte < 2; Byte++) {
    Value[4 + Byte] = static_cast<uint8_t>(Parts[1] >> (8 * Byte));
    Value[6 + Byte] = static_cast<uint8_t>(Parts[2] >> (8 * Byte));
  }
  for (int Byte = 0; Byte < 2; Byte++) {
    Value[8 + Byte] = static_cast<uint8_t>(Parts[3] >> (8 * (1 - Byte)));
  }
  for (int Byte = 0; Byte < 6; Byte++) {
    Value[10 + Byte] = static_cast<uint8_t>(Parts[4] >> (8 * (5 - Byte)));
  }
  return Value;
}

// Undoes the byte order of ParseGuid and writes upper case. The buffer holds 36 characters and the
// terminating null.
std::string FormatGuid(const Guid &Value) {
  char Text[37];
  std::snprintf(Text, sizeof Text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                Value[3], Value[2], Value[1], Value[0], Value[5], Value[4], Value[7], Value[6], Value[8],
                Value[9], Value[10], Value[11], Value[12], Value[13], Value[14], Value[15]);
  return Text;
}

std::string_view TypeName(ModuleType Type) {
  switch (Type) {
  case ModuleType::Peim:
    return "PEIM";
  case ModuleType::DxeDriver:
    return "DXE_DRIVER";
  case ModuleType::SmmDriver:
    return "SMM_DRIVER";
  }
  return "?";
}

// The pointer refers to an entry inside this board, so it must not be kept once the module list
// changes.
const Module *Board::Find(std::string_view Name) const {
  auto It = std::find_if(Modules.begin(), Modules.end(), [&](const Module &M) { return M.Name == Name; });
  return It == Modules.end() ? nullptr : &*It;
}

const Module *Board::FindByGuid(const Guid &FileGuid) const {
  auto It = std::find_if(Modules.begin(), Modules.end(), [&](const Module &M) { return M.FileGuid == FileGuid; });
  return It == Modules.end() ? nullptr : &*It;
}

// Names from the [Guids] section win over module names, and a GUID known to neither is written out
// in full, so there is always some text to show.
std::string Board::GuidName(const Guid &Value) const {
  for (const auto &[Name, Known] : GuidNames) {
    if (Known == Value) {
      return Name;
    }
  }
  if (const Module *M = FindByGuid(Value)) {
    return M->Name;
  }
  return FormatGuid(Value);
}

// Looks in the same order as GuidName, so a [Guids] entry hides a module of the same name. A
// module resolves to its FileGuid, which is meaningful only after AddModuleText has stored it.
std::optional<Guid> Board::Resolve(std::string_view Name) const {
  for (const auto &[Known, Value] : GuidNames) {
    if (Known == Name) {
      return Value;
    }
  }
  if (const Module *M = Find(Name)) {
    return M->FileGuid;
  }
  return ParseGuid(Name);
}

std::optional<std::vector<uint8_t>> CompileDepex(std::string_view Text, ModuleType Type,
                                                 const Board &Names, std::string &Error,
                                                 std::vector<Guid> *Guids) {
  return DepexCompiler(Text, Names, Guids).Compile(Type, Error);
}

// Runs the opcodes on a stack of texts instead of truth values. PUSH A, PUSH B, AND, PUSH C, OR
// first yields "A AND B", marked as compound, then "(A AND B) OR C". Bytes that are cut short,
// hold an unknown opcode or leave the stack unbalanced give nullopt.
std::optional<std::string> DescribeDepex(const std::vector<uint8_t> &Bytes, const Board &Names) {
  // Each stack entry: the text and whether it is a bare operand (needs no parentheses).
  std::vector<std::pair<std::string, bool>> Stack;
  std::string Prefix;
  auto GuidAt = [&](size_t At) -> std::optional<std::string> {
    if (At + 16 > Bytes.size()) {
      return std::nullopt;
    }
    Guid Value{};
    std::copy_n(Bytes.begin() + static_cast<std::ptrdiff_t>(At), 16, Value.begin());
    return Names.GuidName(Value);
  };
  auto Wrap = [](const std::pair<std::string, bool> &Entry) {
    return Entry.second ? Entry.first : "(" + Entry.first + ")";
  };
  for (size_t At = 0; At < Bytes.size();) {
    uint8_t Op = Bytes[At++];
    switch (Op) {
    case depex::Before:
    case depex::After: {
      std::optional<std::string> Name = GuidAt(At);
      // At is already past the opcode, so 1 means it came first. The GUID then fills bytes 1 to 16
      // and END must be byte 17; its presence is tested before it is read.
      if (!Name || At != 1 || At + 16 >= Bytes.size() || Bytes[At + 16] != depex::End) {
        return std::nullopt;
      }
      return std::string(Op == depex::Before ? "BEFORE " : "AFTER ") + *Name;
    }
    case depex::Sor:
      if (At != 1) {
        return std::nullopt;
      }
      Prefix = "SOR ";
      break;
    case depex::Push: {
      std::optional<std::string> Name = GuidAt(At);
      if (!Name) {
        return std::nullopt;
      }
      Stack.emplace_back(*Name, true);
      At += 16;
      break;
    }
    case depex::True:
    case depex::False:
      Stack.emplace_back(Op == depex::True ? "TRUE" : "FALSE", true);
      break;
    case depex::Not:
      if (Stack.empty()) {
        return std::nullopt;
      }
      // Marked as bare because NOT binds tightest: "NOT A" can stand beside AND or OR without
      // parentheses.
      Stack.back() = {"NOT " + Wrap(Stack.back()), true};
      break;
    case depex::And:
    case depex::Or: {
      if (Stack.size() < 2) {
        return std::nullopt;
      }
      // The right operand was pushed last, so it comes off first; swapping the two would reverse
      // the text.
      auto Right = Stack.back();
      Stack.pop_back();
      Stack.back() = {Wrap(Stack.back()) + (Op == depex::And ? " AND " : " OR ") + Wrap(Right), false};
      break;
    }
    case depex::End:
      // END must be the last byte and exactly one result must remain, which also rejects an
      // expression with no operands.
      if (At != Bytes.size() || Stack.size() != 1) {
        return std::nullopt;
      }
      return Prefix + Stack.back().first;
    default:
      return std::nullopt;
    }
  }
  return std::nullopt; // no END
}

std::optional<Board> ParseBoardText(std::string_view Text, std::string &Error) {
  Board Result;
  std::string_view Section;
  bool Logo = false;
  // Each entry ties a [Flash] key to its place in Result. Seen records that the key appeared,
  // because the value cannot tell: an offset of 0 is legitimate.
  struct Field {
    std::string_view Key;
    uint64_t *Value;
    bool Seen;
  } Fields[] = {{"FlashBase", &Result.FlashBase, false},       {"FlashSize", &Result.FlashSize, false},
                {"NvramOffset", &Result.NvramOffset, false},   {"NvramSize", &Result.NvramSize, false},
                {"VolumeOffset", &Result.VolumeOffset, false}, {"VolumeSize", &Result.VolumeSize, false}};
  for (const Line &L : Lines(Text)) {
    std::string Where = At("Board/Board.desc", L.Number);
    if (L.Text.front() == '[') {
      Section = L.Text;
      if (Section != "[Flash]" && Section != "[Volume]" && Section != "[Guids]") {
        Error = Where + "unknown section " + std::string(Section);
        return std::nullopt;
      }
      continue;
    }
    if (Section == "[Volume]") {
      // The whole line is the name. Limiting its characters keeps it usable as one token in an
      // expression and as a plain folder and file name.
      if (!std::all_of(L.Text.begin(), L.Text.end(), IsNameChar) || Result.Find(L.Text) != nullptr) {
        Error = Where + "'" + std::string(L.Text) + "' is no module name, or listed twice";
        return std::nullopt;
      }
      // Only the name is known so far. EntryPoint stays empty until AddModuleText fills it, and
      // CompileAll relies on that to spot a module without a description.
      Result.Modules.push_back({});
      Result.Modules.back().Name = std::string(L.Text);
      continue;
    }
    std::string_view Key, Value;
    // An empty Section means that no header has come yet, so a setting above the first one is
    // refused.
    if (Section.empty() || !SplitKeyValue(L.Text, Key, Value)) {
      Error = Where + "expected 'Key = Value' in a section";
      return std::nullopt;
    }
    if (Section == "[Guids]") {
      std::optional<Guid> Parsed = ParseGuid(Value);
      if (!Parsed || !std::all_of(Key.begin(), Key.end(), IsNameChar)) {
        Error = Where + "expected 'NAME = GUID'";
        return std::nullopt;
      }
      Result.GuidNames.emplace_back(std::string(Key), *Parsed);
      continue;
    }
    if (Key == "LogoFileGuid") {
      std::optional<Guid> Parsed = ParseGuid(Value);
      if (!Parsed) {
        Error = Where + "LogoFileGuid is no GUID";
        return std::nullopt;
      }
      Result.LogoFileGuid = *Parsed;
      Logo = true;
      continue;
    }
    auto F = std::find_if(std::begin(Fields), std::end(Fields), [&](const Field &F) { return F.Key == Key; });
    std::optional<uint64_t> Number = ParseNumber(Value);
    // The end test must come before F->Seen, as F points at no entry for an unknown key.
    if (F == std::end(Fields) || !Number || F->Seen) {
      Error = Where + "unknown, repeated or malformed '" + std::string(Key) + "'";
      return std::nullopt;
    }
    *F->Value = *Number;
    F->Seen = true;
  }
  for (const Field &F : Fields) {
    if (!F.Seen) {
      Error = "Board/Board.desc: [Flash] has no " + std::string(F.Key);
      return std::nullopt;
    }
  }
  // The part must lie below 4 GiB and hold both areas, which must not overlap: an erase
  // of the NVRAM area may never reach the modules.
  bool Fits = Result.FlashSize > 0 && Result.FlashBase + Result.FlashSize <= (1ull << 32) &&
              Result.NvramSize > 0 && Result.VolumeSize > 0 &&
              Result.NvramOffset + Result.NvramSize <= Result.FlashSize &&
              Result.VolumeOffset + Result.VolumeSize <= Result.FlashSize &&
              (Result.NvramOffset + Result.NvramSize <= Result.VolumeOffset ||
               Result.VolumeOffset + Result.VolumeSize <= Result.NvramOffset);
  // Touching limits are allowed: a base of 0xFFE00000 with a size of 0x200000 ends exactly at 4
  // GiB and passes, as does a volume that starts right where the NVRAM area ends.
  if (!Fits || !Logo || Result.Modules.empty()) {
    Error = "Board/Board.desc: the flash areas do not fit the part or overlap, or the logo "
            "file or the module list is missing";
    return std::nullopt;
  }
  return Result;
}

// Stores values as the lines are read, so after a failure the module may be partly filled and the
// board should not be used.
bool AddModuleText(Board &Into, std::string_view Name, std::string_view Text, std::string &Error) {
  Module *M = nullptr;
  for (Module &Candidate : Into.Modules) {
    if (Candidate.Name == Name) {
      M = &Candidate;
    }
  }
  std::string File = std::string(Name) + "/" + std::string(Name) + ".desc";
  if (M == nullptr) {
    Error = File + ": the board does not list " + std::string(Name);
    return false;
  }
  std::vector<std::string_view> Seen;
  for (const Line &L : Lines(Text)) {
    std::string Where = At(File, L.Number);
    std::string_view Key, Value;
    if (!SplitKeyValue(L.Text, Key, Value) || std::find(Seen.begin(), Seen.end(), Key) != Seen.end()) {
      Error = Where + "expected 'Key = Value', each key once";
      return false;
    }
    Seen.push_back(Key);
    if (Key == "Name") {
      // The key repeats the folder name as a cross-check, which catches a description copied to
      // another module and left unedited.
      if (Value != Name) {
        Error = Where + "Name is " + std::string(Value) + ", the folder " + std::string(Name);
        return false;
      }
    } else if (Key == "FileGuid") {
      std::optional<Guid> Parsed = ParseGuid(Value);
      if (!Parsed) {
        Error = Where + "FileGuid is no GUID";
        return false;
      }
      M->FileGuid = *Parsed;
    } else if (Key == "Type") {
      std::optional<ModuleType> Type = ParseType(Value);
      if (!Type) {
        Error = Where + "Type is PEIM, DXE_DRIVER or SMM_DRIVER";
        return false;
      }
      M->Type = *Type;
    } else if (Key == "EntryPoint") {
      M->EntryPoint = std::string(Value);
    } else if (Key == "Depex") {
      M->DepexText = std::string(Value);
    } else {
      Error = Where + "unknown key '" + std::string(Key) + "'";
      return false;
    }
  }
  // All five keys are mandatory and cannot be empty, so a module without dependencies still has to
  // say so, for instance with Depex = TRUE.
  for (std::string_view Required : {"Name", "FileGuid", "Type", "EntryPoint", "Depex"}) {
    if (std::find(Seen.begin(), Seen.end(), Required) == Seen.end()) {
      Error = File + ": no " + std::string(Required);
      return false;
    }
  }
  return true;
}

bool CompileAll(Board &Into, std::string &Error) {
  for (Module &M : Into.Modules) {
    if (M.EntryPoint.empty()) {
      Error = M.Name + ": no description read";
      return false;
    }
    for (const Module &Other : Into.Modules) {
      // Compares addresses first, so that a module is not reported as clashing with itself.
      if (&Other != &M && Other.FileGuid == M.FileGuid) {
        Error = M.Name + " and " + Other.Name + " share a file GUID";
        return false;
      }
    }
    if (M.FileGuid == Into.LogoFileGuid) {
      Error = M.Name + " has the logo file's GUID";
      return false;
    }
    // Compiling appends to this list, so without clearing it a second run would record each GUID
    // twice.
    M.DepexGuids.clear();
    std::optional<std::vector<uint8_t>> Bytes = CompileDepex(M.DepexText, M.Type, Into, Error, &M.DepexGuids);
    if (!Bytes) {
      // Error already holds the compiler's message, and the module name goes in front of it
      // because that message names only the expression.
      Error = M.Name + ": " + Error;
      return false;
    }
    M.Depex = std::move(*Bytes);
  }
  return true;
}

std::optional<Board> ReadBoard(const std::filesystem::path &SourceDir, std::string &Error) {
  std::optional<std::string> BoardText = ReadText(SourceDir / "Board" / "Board.desc");
  if (!BoardText) {
    Error = (SourceDir / "Board" / "Board.desc").string() + ": cannot read";
    return std::nullopt;
  }
  // Module texts are fetched by name through the callback, from the same Name/Name.desc path that
  // AddModuleText quotes in its errors. A file that cannot be opened reaches ParseBoard as
  // nullopt.
  return ParseBoard(*BoardText,
                    [&](std::string_view Name) { return ReadText(SourceDir / Name / (std::string(Name) + ".desc")); },
                    Error);
}

} // namespace fwdesc
