/*
 * Keeps access records in arrival order and renders them in two forms. Append numbers and stores a
 * record, Where and Io hand out copies of those that match, and ToText and ToJsonLines walk the
 * whole list to build one string. Text lines come from FormatAccess, while free text in the JSON
 * goes through JsonString, which repairs the UTF-8 before it escapes.
 */
#include "Trace.h"
#include "Utf8.h"

#include <cstdio>

namespace sim {

const char *KindName(AccessKind Kind) {
  switch (Kind) {
  case AccessKind::Io:
    return "io";
  case AccessKind::Pci:
    return "pci";
  case AccessKind::Mmio:
    return "mmio";
  case AccessKind::Smbus:
    return "smbus";
  case AccessKind::Cpu:
    return "cpu";
  }
  return "?";
}

const char *DirectionName(Direction Dir) { return Dir == Direction::Read ? "read" : "write"; }

void Trace::Append(Access A) {
  // Whatever Seq the caller set is replaced by the index the record is about to take, so Seq
  // matches the position in Entries and restarts at 0 after Clear.
  A.Seq = Entries.size();
  Entries.push_back(std::move(A));
}

std::vector<Access> Trace::Where(const std::function<bool(const Access &)> &Match) const {
  std::vector<Access> Out;
  for (const Access &A : Entries) {
    if (Match(A)) {
      Out.push_back(A);
    }
  }
  return Out;
}

std::vector<Access> Trace::Io() const {
  return Where([](const Access &A) { return A.Kind == AccessKind::Io || A.Kind == AccessKind::Pci; });
}

std::string FormatAccess(const Access &A) {
  char Line[256];
  // The width of ten includes the prefix, so address 0x70 prints as 0x00000070. Detail and Image
  // have no length limit, so they are appended to the string below and not printed into this
  // buffer.
  std::snprintf(Line, sizeof Line, "%6llu %-5s %-5s %-3s %#010llx w%-2u %#llx", (unsigned long long)A.Seq,
                KindName(A.Kind), DirectionName(A.Dir), A.Smm ? "smm" : "", (unsigned long long)A.Address,
                A.Width, (unsigned long long)A.Value);
  std::string Out = Line;
  if (A.Kind == AccessKind::Smbus) {
    Out += " cmd=" + std::to_string(A.Command);
  }
  if (!A.Detail.empty()) {
    Out += " " + A.Detail;
  }
  if (!A.Image.empty()) {
    Out += " [" + A.Image + "]";
  }
  return Out;
}

std::string Trace::ToText() const {
  std::string Out;
  for (const Access &A : Entries) {
    Out += FormatAccess(A);
    Out += '\n';
  }
  return Out;
}

namespace {
std::string JsonString(const std::string &S) {
  std::string Out = "\"";
  for (char C : ValidUtf8(S)) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if ((unsigned char)C < 0x20) {
      char Esc[8];
      std::snprintf(Esc, sizeof Esc, "\\u%04x", (unsigned)(unsigned char)C);
      Out += Esc;
    } else {
      Out += C;
    }
  }
  return Out + "\"";
}
} // namespace

std::string Trace::ToJsonLines() const {
  std::string Out;
  for (const Access &A : Entries) {
    Out += "{\"seq\":" + std::to_string(A.Seq) + ",\"phase\":" + JsonString(A.Phase) +
           ",\"module\":" + JsonString(A.Image) + ",\"smm\":" + (A.Smm ? "true" : "false") +
           ",\"kind\":\"" + KindName(A.Kind) + "\",\"op\":\"" + DirectionName(A.Dir) +
           "\",\"addr\":" + std::to_string(A.Address) + ",\"width\":" + std::to_string(A.Width) +
           ",\"value\":" + std::to_string(A.Value);
    if (A.Kind == AccessKind::Smbus) {
      Out += ",\"command\":" + std::to_string(A.Command);
    }
    if (!A.Detail.empty()) {
      Out += ",\"detail\":" + JsonString(A.Detail);
    }
    Out += "}\n";
  }
  return Out;
}

} // namespace sim
