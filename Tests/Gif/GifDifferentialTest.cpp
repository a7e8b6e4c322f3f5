// The decoder against giflib on crafted files that stress its string copies and
// code sequences. (Tests/GifCorpus runs the same comparison over whole corpora.)
#include "GifHarness.h"
#include "GifReference.h"

#include <gtest/gtest.h>

using namespace giftest;

#include "Tests/Support/GifWriter.h"

namespace {

// Large images whose strings recur far apart: the decoder's string copies must stay
// right across its internal buffer flushes, with a table cleared when full and with
// a full table kept (old entries then name output long gone from any buffer).
TEST(GifDifferentialTest, LongImagesMatchGiflibAcrossBufferFlushes) {
  const struct {
    const char *Name;
    bool ClearWhenFull;
    bool Interlaced;
  } Cases[] = {{"cleared when full", true, false},
               {"deferred clear", false, false},
               {"deferred clear, interlaced", false, true}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const uint16_t Width = 640, Height = 300;
    ImageSpec Image;
    Image.Width = Width;
    Image.Height = Height;
    Image.Interlaced = C.Interlaced;
    Image.Lzw.ClearWhenFull = C.ClearWhenFull;
    // Tiles of a few shapes repeat at irregular distances, so long strings come back
    // both soon and far behind.
    uint32_t Seed = 12345;
    for (uint32_t Y = 0; Y < Height; Y++) {
      for (uint32_t X = 0; X < Width; X++) {
        uint32_t Tile = ((X / 24) * 7 + (Y / 10) * 3) % 5;
        Seed = Seed * 1103515245u + 12345u;
        uint8_t Noise = (Seed >> 16) % 97 == 0 ? 15 : 0;
        Image.Indices.push_back((uint8_t)(((X + Tile * Y) / (Tile + 1)) % 13 + Noise) & 15);
      }
    }
    std::vector<uint8_t> Gif = GifWriter(Width, Height, Palette(16)).Image(Image).Trailer().Bytes();
    std::optional<ReferenceFrames> Reference = GiflibFrames(Gif, GuardedScreen::kStart);
    ASSERT_TRUE(Reference.has_value());
    ResetDecoder();
    GuardedScreen Screen;
    PassResult Pass = RunPass(Gif, Screen);
    EXPECT_TRUE(Screen.GuardsIntact());
    ASSERT_EQ(Pass.Frames.size(), Reference->Screens.size());
    EXPECT_TRUE(Pass.Frames.back() == Reference->Screens.back());
  }
}

} // namespace
