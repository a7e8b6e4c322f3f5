// libFuzzer target for the boot logo decoder: the header and every frame of two
// passes, into a buffer with guard zones on both sides. Any write outside the
// logical screen, any read outside the input, and any runaway loop is a finding.
#include "AnimatedLogoDxe/Gif/GifDecoder.h"
#include "Tests/Gif/GifHarness.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kGuard = 1024;
constexpr uint32_t kSentinel = 0xA5C3E1F7u;
// Larger screens are refused as the driver's pool would refuse them on a real board;
// it keeps each run short.
constexpr size_t kMaxPixels = 1u << 19;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  giftest::ResetDecoder();
  // The input in a buffer of its own size, so ASan sees any read past its end.
  std::vector<uint8_t> Input(Data, Data + Size);
  std::vector<uint32_t> Words;
  for (int Pass = 0; Pass < 2; Pass++) {
    UINT32 Header = GifReadHeader(Input.data(), (UINT32)Input.size());
    if (Header == GIF_HEADER_FAILED) {
      return 0;
    }
    size_t Pixels = (size_t)(Header >> 16) * (Header & 0xFFFF);
    if (Pixels > kMaxPixels) {
      return 0;
    }
    if (Words.size() != Pixels + 2 * kGuard) {
      Words.assign(Pixels + 2 * kGuard, kSentinel);
    }
    auto *Screen = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Words.data() + kGuard);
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
    for (size_t Index = 0; Index < kGuard; Index++) {
      if (Words[Index] != kSentinel || Words[Words.size() - 1 - Index] != kSentinel) {
        std::abort(); // a write outside the logical screen
      }
    }
  }
  return 0;
}
