// libFuzzer target for the boot logo decoder: the header and every frame of two
// passes, into a buffer with guard zones on both sides. Any write outside the
// logical screen, any read outside the input, and any runaway loop is a finding.
//
// The same target is linked with a plain replay driver (FuzzReplay.cpp), so the
// kept corpus runs under the sanitizer build without libFuzzer's runtime.
#include "AnimatedLogoDxe/Gif/GifDecoder.h"
#include "Tests/Gif/GifHarness.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kGuard = 1024; // pixels
constexpr uint32_t kSentinel = 0xA5C3E1F7u;
// Larger logical screens are not decoded. Either side can still reach 65535 (a
// 65535 x 1 screen), so strides and clipping at both extremes stay in reach, while
// the cost of a run, which grows with the pixels drawn, stays small.
constexpr size_t kMaxPixels = 1u << 16;

// One screen buffer for the life of the process: allocating and filling a fresh one
// per input cost more than most decodes. Only the guard zones need known content;
// stale pixels inside the screen are what the driver's reused buffer holds too.
uint32_t *ScreenWords() {
  static uint32_t *Words = nullptr;
  if (Words == nullptr) {
    Words = new uint32_t[kMaxPixels + 2 * kGuard];
    for (size_t Index = 0; Index < kGuard; Index++) {
      Words[Index] = kSentinel;
    }
    ASAN_POISON_MEMORY_REGION(Words, kGuard * sizeof(uint32_t));
  }
  return Words;
}

bool GuardsIntact(const uint32_t *Words, size_t Pixels) {
  for (size_t Index = 0; Index < kGuard; Index++) {
    if (Words[Index] != kSentinel || Words[kGuard + Pixels + Index] != kSentinel) {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  giftest::ResetDecoder();
  // Data is a buffer of exactly Size bytes (libFuzzer's copy, or the replay driver's),
  // so AddressSanitizer sees any read past its end.
  uint32_t *Words = ScreenWords();
  size_t Pixels = 0;
  for (int Pass = 0; Pass < 2; Pass++) {
    UINT32 Header = GifReadHeader(Data, (UINT32)Size);
    if (Header == GIF_HEADER_FAILED) {
      break;
    }
    Pixels = (size_t)(Header >> 16) * (Header & 0xFFFF);
    if (Pixels > kMaxPixels) {
      break;
    }
    uint32_t *After = Words + kGuard + Pixels;
    for (size_t Index = 0; Index < kGuard; Index++) {
      After[Index] = kSentinel;
    }
    ASAN_POISON_MEMORY_REGION(After, kGuard * sizeof(uint32_t));
    auto *Screen = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Words + kGuard);
    // Every call either ends the pass or consumes input, so a pass makes at most
    // about one call per input byte.
    for (size_t Call = 0; Call <= Size + 1; Call++) {
      UINT32 Result = GifDecodeNextFrame(Screen);
      if (Result == 0 || Result == GIF_FRAME_FAILED) {
        break;
      }
      if (Call == Size + 1) {
        std::abort(); // a pass that never ends
      }
    }
    ASAN_UNPOISON_MEMORY_REGION(Words, (2 * kGuard + Pixels) * sizeof(uint32_t));
    bool Intact = GuardsIntact(Words, Pixels);
    ASAN_POISON_MEMORY_REGION(Words, kGuard * sizeof(uint32_t));
    if (!Intact) {
      std::abort(); // a write outside the logical screen
    }
  }
  return 0;
}
