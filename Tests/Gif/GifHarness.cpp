/*
 * Gives the tests a decoder in a known state, a screen that reveals stray writes, and a loop that
 * plays one pass. The screen is the middle of a larger word array, with sentinel words on both
 * sides. RunPass copies it after each call, so a test can inspect every intermediate frame.
 */
#include "GifHarness.h"

#include <cstring>

namespace giftest {

void ResetDecoder() {
  std::memset(&gGifLzw, 0, sizeof gGifLzw);
  std::memset(&gGifFrame, 0, sizeof gGifFrame);
  std::memset(&gGifState, 0, sizeof gGifState);
  // Has to follow the memset: 0 is a valid palette index, and -1 stands for no transparency.
  gGifState.TransparentIndex = -1;
  gGifState.ActivePalette = gGifState.GlobalPalette;
  gGifState.GlobalPaletteActive = 1;
}

uint32_t PixelWord(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P) {
  return (uint32_t)P.Blue | (uint32_t)P.Green << 8 | (uint32_t)P.Red << 16 |
         (uint32_t)P.Reserved << 24;
}

uint32_t PixelWord(uint8_t R, uint8_t G, uint8_t B) {
  return (uint32_t)B | (uint32_t)G << 8 | (uint32_t)R << 16;
}

void GuardedScreen::Resize(uint32_t Width, uint32_t Height) {
  W = Width;
  H = Height;
  Words.assign(kGuard * 2 + (size_t)W * H, kSentinel);
  std::fill(Words.begin() + kGuard, Words.end() - kGuard, kStart);
}

std::vector<uint32_t> GuardedScreen::Screen() const {
  return std::vector<uint32_t>(Words.begin() + kGuard, Words.end() - kGuard);
}

bool GuardedScreen::GuardsIntact() const {
  if (Words.empty()) {
    return true;
  }
  for (size_t Index = 0; Index < kGuard; Index++) {
    // One index walks both zones, the front one forwards and the back one from the last word
    // inwards.
    if (Words[Index] != kSentinel || Words[Words.size() - 1 - Index] != kSentinel) {
      return false;
    }
  }
  return true;
}

PassResult RunPass(const std::vector<uint8_t> &Gif, GuardedScreen &Screen, size_t MaxCalls) {
  PassResult Pass;
  Pass.Header = GifReadHeader(Gif.data(), (UINT32)Gif.size());
  if (Pass.Header == GIF_HEADER_FAILED) {
    return Pass;
  }
  uint32_t Width = Pass.Header >> 16, Height = Pass.Header & 0xFFFF;
  // A screen of the right size keeps its pixels, so passes build on each other.
  if (Screen.Width() != Width || Screen.Height() != Height) {
    Screen.Resize(Width, Height);
  }
  for (size_t Call = 0; Call < MaxCalls; Call++) {
    uint32_t Result = GifDecodeNextFrame(Screen.Pixels());
    Pass.Results.push_back(Result);
    Pass.Frames.push_back(Screen.Screen());
    if (Result == 0 || Result == GIF_FRAME_FAILED) {
      break;
    }
  }
  return Pass;
}

} // namespace giftest
