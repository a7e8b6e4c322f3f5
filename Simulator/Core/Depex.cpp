/*
 * Turns the raw bytes of a dependency expression into a checked Program, then evaluates that
 * Program or prints it. Parse handles the forms that must stand first or alone and leaves the rest
 * to CheckBody, which follows only the stack depth. Evaluate and Describe walk the stored bytes
 * with real stacks but without bounds or operand checks, so they depend on a Program that Parse
 * accepted.
 */
#include "Depex.h"

#include <cstring>

namespace sim::depex {

namespace {

constexpr size_t kGuidSize = sizeof(EFI_GUID);

// Copies instead of casting because a GUID follows a one-byte opcode and may be misaligned. The
// caller must have made sure that 16 bytes are there.
EFI_GUID GuidAt(const uint8_t *Bytes) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes, kGuidSize);
  return Guid;
}

bool Fail(std::string &Error, size_t At, const std::string &What) {
  Error = What + " at byte " + std::to_string(At);
  return false;
}

// The postfix body from Start: operands before operators, END with one value left.
bool CheckBody(std::span<const uint8_t> Bytes, size_t Start, Program &P, std::string &Error) {
  size_t Depth = 0;
  for (size_t At = Start; At < Bytes.size();) {
    switch (Bytes[At]) {
    case Push:
      // At is below the size, so the subtraction cannot wrap. A PUSH at byte 0 needs 17 bytes in
      // all: 17 - 0 - 1 = 16 just passes.
      if (Bytes.size() - At - 1 < kGuidSize) {
        return Fail(Error, At, "PUSH without its whole GUID");
      }
      P.Guids.push_back(GuidAt(Bytes.data() + At + 1));
      Depth++;
      At += 1 + kGuidSize;
      // At is already past the GUID, so the shared At++ below must be skipped.
      continue;
    case True:
    case False:
      Depth++;
      break;
    case Not:
      if (Depth < 1) {
        return Fail(Error, At, "NOT without an operand");
      }
      break;
    case And:
    case Or:
      if (Depth < 2) {
        return Fail(Error, At, std::string(Bytes[At] == And ? "AND" : "OR") + " without two operands");
      }
      // Two operands go and one result comes back, a net loss of one; NOT leaves the depth as it
      // is.
      Depth--;
      break;
    case End:
      if (Depth != 1) {
        return Fail(Error, At, "END with " + std::to_string(Depth) + " values on the stack");
      }
      // Starting the copy at Start leaves out a leading SOR, which Program keeps as a flag.
      P.Expression.assign(Bytes.begin() + (std::ptrdiff_t)Start, Bytes.begin() + (std::ptrdiff_t)At + 1);
      return true;
    case Before:
    case After:
    case Sor:
      return Fail(Error, At, "BEFORE, AFTER or SOR inside an expression");
    default:
      return Fail(Error, At, "unknown opcode " + std::to_string(Bytes[At]));
    }
    At++;
  }
  return Fail(Error, Bytes.size(), "no END");
}

} // namespace

std::optional<Program> Parse(std::span<const uint8_t> Bytes, Grammar G, std::string &Error) {
  Program P;
  if (Bytes.empty()) {
    Fail(Error, 0, "empty expression");
    return std::nullopt;
  }
  size_t Start = 0;
  // Under the PEI grammar these opcodes fall through to CheckBody, which rejects them.
  if (G == Grammar::Dxe && (Bytes[0] == Before || Bytes[0] == After)) {
    // The whole expression: BEFORE/AFTER, the file name, END.
    if (Bytes.size() < 2 + kGuidSize || Bytes[1 + kGuidSize] != End) {
      Fail(Error, 0, "BEFORE or AFTER not followed by one file name and END");
      return std::nullopt;
    }
    (Bytes[0] == Before ? P.BeforeFile : P.AfterFile) = GuidAt(Bytes.data() + 1);
    return P;
  }
  if (G == Grammar::Dxe && Bytes[0] == Sor) {
    P.ScheduleOnRequest = true;
    Start = 1;
    if (Bytes.size() > 1 && Bytes[1] == End) {
      // A bare SOR END leaves no value, so CheckBody would refuse it; TRUE END stands in for it.
      P.Expression = {True, End}; // nothing else to wait for once scheduled
      return P;
    }
  }
  if (!CheckBody(Bytes, Start, P, Error)) {
    return std::nullopt;
  }
  return P;
}

bool Evaluate(const Program &P, const std::function<bool(const EFI_GUID &)> &Installed) {
  // With A installed and B not, PUSH A, PUSH B, NOT, AND gives [1], [1 0], [1 1], [1], so END
  // returns true.
  std::vector<bool> Stack;
  const std::vector<uint8_t> &E = P.Expression;
  // Parse has checked the shape: every operator finds its operands.
  for (size_t At = 0; At < E.size(); At++) {
    switch (E[At]) {
    case Push:
      Stack.push_back(Installed(GuidAt(E.data() + At + 1)));
      // Skips the GUID only; the loop's own At++ steps over the opcode.
      At += kGuidSize;
      break;
    case True:
    case False:
      Stack.push_back(E[At] == True);
      break;
    case Not:
      Stack.back() = !Stack.back();
      break;
    case And:
    case Or: {
      bool Right = Stack.back();
      Stack.pop_back();
      Stack.back() = E[At] == And ? (Stack.back() && Right) : (Stack.back() || Right);
      break;
    }
    case End:
      return !Stack.empty() && Stack.back();
    default:
      return false;
    }
  }
  // Reached with the empty Expression of a BEFORE or AFTER program, which therefore never holds by
  // itself.
  return false;
}

std::string Describe(const Program &P, const std::function<std::string(const EFI_GUID &)> &Name) {
  if (P.BeforeFile || P.AfterFile) {
    return (P.BeforeFile ? "BEFORE " + Name(*P.BeforeFile) : "AFTER " + Name(*P.AfterFile));
  }
  struct Term {
    std::string Text;
    // Set for AND and OR results, which get parentheses once they become operands: A B AND C OR
    // prints as "(A AND B) OR C".
    bool Compound;
  };
  std::vector<Term> Stack;
  auto Operand = [](const Term &T) { return T.Compound ? "(" + T.Text + ")" : T.Text; };
  const std::vector<uint8_t> &E = P.Expression;
  for (size_t At = 0; At < E.size() && E[At] != End; At++) {
    switch (E[At]) {
    case Push:
      Stack.push_back({Name(GuidAt(E.data() + At + 1)), false});
      At += kGuidSize;
      break;
    case True:
    case False:
      Stack.push_back({E[At] == True ? "TRUE" : "FALSE", false});
      break;
    case Not:
      Stack.back() = {"NOT " + Operand(Stack.back()), false};
      break;
    case And:
    case Or: {
      Term Right = Stack.back();
      Stack.pop_back();
      Stack.back() = {Operand(Stack.back()) + (E[At] == And ? " AND " : " OR ") + Operand(Right), true};
      break;
    }
    default:
      break;
    }
  }
  std::string Text = Stack.empty() ? "TRUE" : Stack.back().Text;
  return P.ScheduleOnRequest ? "SOR " + Text : Text;
}

} // namespace sim::depex
