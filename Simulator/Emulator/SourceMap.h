// What a debug image's DWARF says about its shipping image's code: the instructions
// (llvm-objdump), the source line of each (the line table, llvm-dwarfdump
// --debug-line) and the functions with the code of each copy, out of line or inlined
// (llvm-dwarfdump --debug-info). Offsets are the shipping image's.
#pragma once

#include "DebugImage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace emu {

struct SourceMap {
  struct Line {
    std::string File; // absolute, normalised
    unsigned Number = 0;
  };
  struct Instruction {
    uint32_t Offset = 0;
    // Into Lines; -1 where the line table says line 0 (code of no one line: the
    // compiler's merges and moves) or covers nothing.
    int Line = -1;
    bool Conditional = false; // a conditional jump (jcc, jcxz, loop)
  };
  struct Function {
    std::string Name, File;
    unsigned Line = 0; // of its declaration
  };
  // One copy of a function's code: the function itself, or one place it was inlined.
  struct Copy {
    size_t Function = 0; // into Functions
    bool Inlined = false;
    uint32_t Entry = 0;  // where it begins (out of line: what a call runs first)
    std::vector<std::pair<uint32_t, uint32_t>> Ranges; // [begin, end)
  };
  std::vector<Line> Lines;               // each distinct line with code, once
  std::vector<Instruction> Instructions; // by offset
  std::vector<Function> Functions;       // each function with code, once
  std::vector<Copy> Copies;
  std::string Error;                     // why nothing could be read
};

// Reads the map of the shipping image whose debug image is Debug (once per path).
const SourceMap &ReadSourceMap(const DebugImage &Debug);

} // namespace emu
