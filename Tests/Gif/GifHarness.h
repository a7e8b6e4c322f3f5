// Runs the module's decoder over a GIF held in memory, as the driver would: the
// header, then frame after frame of each pass, into a buffer with guard zones on
// both sides that must stay untouched.
#pragma once

#include "AnimatedLogoDxe/Gif/GifDecoder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace giftest {

// Puts the decoder back into its state right after the driver was loaded.
void ResetDecoder();

// A pixel as the buffer holds it: Blue | Green << 8 | Red << 16 | Reserved << 24.
uint32_t PixelWord(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P);
uint32_t PixelWord(uint8_t R, uint8_t G, uint8_t B);

class GuardedScreen {
public:
  static constexpr std::size_t kGuard = 4096; // pixels on each side
  static constexpr uint32_t kSentinel = 0xA5C3E1F7u;
  static constexpr uint32_t kStart = 0x11223344u; // initial screen content

  void Resize(uint32_t Width, uint32_t Height);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels() { return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(&Words[kGuard]); }
  uint32_t At(uint32_t X, uint32_t Y) const { return Words[kGuard + (std::size_t)Y * W + X]; }
  std::vector<uint32_t> Screen() const;
  bool GuardsIntact() const;
  uint32_t Width() const { return W; }
  uint32_t Height() const { return H; }

private:
  std::vector<uint32_t> Words;
  uint32_t W = 0, H = 0;
};

struct PassResult {
  uint32_t Header = GIF_HEADER_FAILED;
  std::vector<uint32_t> Results;          // every GifDecodeNextFrame result of the pass
  std::vector<std::vector<uint32_t>> Frames; // the screen after each call
};

// One pass: GifReadHeader, then GifDecodeNextFrame until 0 or a failure (at most
// MaxCalls calls). The screen is sized from the first header and kept across passes.
PassResult RunPass(const std::vector<uint8_t> &Gif, GuardedScreen &Screen, std::size_t MaxCalls = 100000);

} // namespace giftest
