// What the fuzz targets that drive shipping images on a board booted once share: the
// emulated instructions' coverage counters, the finding line, the input reader, and
// the board with its checkpoint. With FW_SNAPSHOT_FUZZ_HOST the host images run
// instead of the shipping .efi images (the same target, for comparing speed).
#pragma once

#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/ImageLoader.h"
#ifndef FW_SNAPSHOT_FUZZ_HOST
#include "Simulator/Emulator/EfiRunner.h"
#endif

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef FW_FUZZ_COVERAGE
extern "C" void __sanitizer_cov_trace_cmp4(uint32_t Left, uint32_t Right);
extern "C" void __sanitizer_cov_trace_cmp8(uint64_t Left, uint64_t Right);
#endif

namespace snapfuzz {

#ifdef FW_FUZZ_COVERAGE
// The emulated instructions' coverage, read by libFuzzer beside the host code's.
__attribute__((section("__libfuzzer_extra_counters"))) inline uint8_t GuestCoverage[1 << 16];

// The emulated code's comparisons, given to libFuzzer as the host code's are: their
// operands go to its table of recent comparisons (the mutations put one operand where
// the input holds the other) and, with -use_value_profile=1, how close the operands
// are counts as coverage. libFuzzer tells comparisons apart by the address they are
// reported from: one small function per slot, chosen by the emulated instruction's
// address, gives the images' comparisons 1,024 places of their own.
template <unsigned Slot> __attribute__((noinline)) void CompareAt(uint64_t Left, uint64_t Right) {
  asm volatile("" ::"i"(Slot)); // instances stay apart
  if (((Left | Right) >> 32) == 0) {
    __sanitizer_cov_trace_cmp4((uint32_t)Left, (uint32_t)Right);
  } else {
    __sanitizer_cov_trace_cmp8(Left, Right);
  }
}
template <unsigned... Slots>
constexpr std::array<void (*)(uint64_t, uint64_t), sizeof...(Slots)> CompareSites(std::integer_sequence<unsigned, Slots...>) {
  return {&CompareAt<Slots>...};
}
inline constexpr auto kCompareSites = CompareSites(std::make_integer_sequence<unsigned, 1024>{});
inline void GuestCompare(uint64_t Pc, uint64_t Left, uint64_t Right) {
  kCompareSites[(Pc ^ (Pc >> 10)) & (kCompareSites.size() - 1)](Left, Right);
}
#endif

// A violation: one line saying which, then the abort libFuzzer expects of a finding.
[[noreturn]] inline void Finding(const char *Target, const std::string &What) {
  std::fprintf(stderr, "%s fuzz finding: %s\n", Target, What.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", (unsigned long long)Value);
  return Text;
}

// The input, read front to back; bytes past its end read as 0.
struct Input {
  const uint8_t *Data;
  size_t Size, At = 0;
  bool Done() const { return At >= Size; }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  uint64_t Bytes(unsigned Count) {
    uint64_t Value = 0;
    for (unsigned Index = 0; Index < Count; Index++) {
      Value |= (uint64_t)Byte() << (8 * Index);
    }
    return Value;
  }
};

// The board, the firmware core and the emulator; a target adds its devices and cores,
// starts the emulator after them, and takes the checkpoint every input rolls back to
// (the emulator's changed pages, the core, the processor, the trace).
struct BoardBench {
  sim::Board Board;
  sim::DxeCore Core{Board};
#ifndef FW_SNAPSHOT_FUZZ_HOST
  std::optional<emu::EfiRunner> Runner;
  emu::EfiRunner::Checkpoint RunnerStart;
#endif
  sim::DxeCore::Checkpoint CoreStart;
  sim::CpuState CpuStart;

  void StartEmulator() {
#ifndef FW_SNAPSHOT_FUZZ_HOST
    Runner.emplace(Board);
#ifdef FW_FUZZ_COVERAGE
    Runner->SetCoverage(GuestCoverage, sizeof GuestCoverage);
    Runner->SetCompareSink(GuestCompare);
#endif
#endif
  }

  void TakeCheckpoint() {
#ifndef FW_SNAPSHOT_FUZZ_HOST
    RunnerStart = Runner->Save();
#endif
    CoreStart = Core.Save();
    CpuStart = Board.Cpu();
  }

  void RollbackBoard() {
    Core.Rollback(CoreStart);
#ifndef FW_SNAPSHOT_FUZZ_HOST
    Runner->Rollback(RunnerStart);
#endif
    Board.Cpu() = CpuStart;
    Board.GetTrace().Clear();
    Board.Faults().ResetCounts();
  }

  // What the emulator stopped images for since the checkpoint.
  std::vector<std::string> Faults() const {
#ifdef FW_SNAPSHOT_FUZZ_HOST
    return {};
#else
    return Runner->Faults();
#endif
  }

  // The shipping images come from $FW_EFI_IMAGE_DIR; else from images/efi beside this
  // program, where a fuzzing engine's build ships them with the target (its machines
  // run the target from wherever they unpack the build); else from this build.
  static std::string ImageFile(const std::string &Module) {
#ifdef FW_SNAPSHOT_FUZZ_HOST
    return sim::ImageLoader::ImageFile("FW_IMAGE_DIR", FW_HOST_IMAGE_DIR, Module, ".so");
#else
    if (std::getenv("FW_EFI_IMAGE_DIR") == nullptr) {
      std::error_code Error;
      std::filesystem::path Beside =
          std::filesystem::read_symlink("/proc/self/exe", Error).parent_path() / "images" / "efi";
      if (!Error && std::filesystem::is_directory(Beside)) {
        return (Beside / (Module + ".efi")).string();
      }
    }
    return emu::EfiRunner::ImagePath(Module);
#endif
  }
};

} // namespace snapfuzz
