// Dependency expressions as a PI dispatcher reads them from a PEI_DEPEX or DXE_DEPEX
// section: a postfix program of one-byte opcodes (PUSH carries a GUID) ending in END.
// A PEIM's grammar has PUSH, AND, OR, NOT, TRUE, FALSE and END; a DXE driver's adds a
// whole expression of BEFORE or AFTER a file name, and a leading SOR (the driver runs
// only once something asks the dispatcher to schedule it).
#pragma once

#include "Library/FirmwareServices/Uefi.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::depex {

enum Opcode : uint8_t {
  Before = 0x00,
  After = 0x01,
  Push = 0x02,
  And = 0x03,
  Or = 0x04,
  Not = 0x05,
  True = 0x06,
  False = 0x07,
  End = 0x08,
  Sor = 0x09,
};

enum class Grammar { Pei, Dxe };

// What a dispatcher needs to know of an expression before it evaluates anything.
struct Program {
  std::optional<EFI_GUID> BeforeFile, AfterFile; // a whole BEFORE/AFTER expression
  bool ScheduleOnRequest = false;                // a leading SOR
  std::vector<uint8_t> Expression;               // the rest, END included (empty for BEFORE/AFTER)
  std::vector<EFI_GUID> Guids;                   // the GUIDs it pushes, in order
};

// Checks the whole expression against the grammar without evaluating it: every PUSH
// has its GUID, every operator its operands, END leaves exactly one value, and
// nothing is read past Bytes. Error names the byte offset of the first fault.
std::optional<Program> Parse(std::span<const uint8_t> Bytes, Grammar G, std::string &Error);

// Evaluates a parsed expression (not BEFORE/AFTER) with Installed telling whether a
// GUID's PPI or protocol is there.
bool Evaluate(const Program &P, const std::function<bool(const EFI_GUID &)> &Installed);

// The expression in infix, GUIDs by Name ("A AND (B OR NOT C)").
std::string Describe(const Program &P, const std::function<std::string(const EFI_GUID &)> &Name);

} // namespace sim::depex
