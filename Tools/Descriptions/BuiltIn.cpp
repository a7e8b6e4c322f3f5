#include "Descriptions.h"

#include <cstdio>
#include <cstdlib>

namespace fwdesc {
namespace {
#include "DescriptionsBuiltIn.inc"
} // namespace

const Board &BuiltInBoard() {
  static const Board Parsed = [] {
    std::string Error;
    std::optional<Board> Result = ParseBoard(
        kBoardText,
        [](std::string_view Name) -> std::optional<std::string> {
          for (const auto &[Module, Text] : kModuleTexts) {
            if (Module == Name) {
              return std::string(Text);
            }
          }
          return std::nullopt;
        },
        Error);
    if (!Result) {
      // The build wrote these texts from the tree it built; a fault here is the tree's.
      std::fprintf(stderr, "built-in board descriptions: %s\n", Error.c_str());
      std::abort();
    }
    return *Result;
  }();
  return Parsed;
}

} // namespace fwdesc
