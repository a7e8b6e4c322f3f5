// The decoder against giflib on crafted files that stress its string copies and
// code sequences. (Tests/GifCorpus runs the same comparison over whole corpora.)
#include "GifHarness.h"
#include "GifReference.h"

#include <gtest/gtest.h>

using namespace giftest;

#include "Tests/Support/GifWriter.h"

namespace {

// A long image whose strings recur both soon and far behind: tiles of a few shapes
// repeat at irregular distances, with a little noise.
std::vector<uint8_t> LongImageGif(bool ClearWhenFull, bool Interlaced) {
  const uint16_t Width = 640, Height = 300;
  ImageSpec Image;
  Image.Width = Width;
  Image.Height = Height;
  Image.Interlaced = Interlaced;
  Image.Lzw.ClearWhenFull = ClearWhenFull;
  uint32_t Seed = 12345;
  for (uint32_t Y = 0; Y < Height; Y++) {
    for (uint32_t X = 0; X < Width; X++) {
      uint32_t Tile = ((X / 24) * 7 + (Y / 10) * 3) % 5;
      Seed = Seed * 1103515245u + 12345u;
      uint8_t Noise = (Seed >> 16) % 97 == 0 ? 15 : 0;
      Image.Indices.push_back((uint8_t)(((X + Tile * Y) / (Tile + 1)) % 13 + Noise) & 15);
    }
  }
  return GifWriter(Width, Height, Palette(16)).Image(Image).Trailer().Bytes();
}

// Every screen of one pass against giflib's, the decoder state carried in.
void ExpectPassMatchesGiflib(const std::vector<uint8_t> &Gif) {
  std::optional<ReferenceFrames> Reference = GiflibFrames(Gif, GuardedScreen::kStart);
  ASSERT_TRUE(Reference.has_value());
  GuardedScreen Screen;
  PassResult Pass = RunPass(Gif, Screen);
  EXPECT_TRUE(Screen.GuardsIntact());
  ASSERT_EQ(Pass.Frames.size(), Reference->Screens.size());
  for (size_t Frame = 0; Frame < Pass.Frames.size(); Frame++) {
    EXPECT_TRUE(Pass.Frames[Frame] == Reference->Screens[Frame]) << "frame " << Frame;
  }
}

// The decoder's string copies must stay right across its internal buffer flushes,
// with a table cleared when full and with a full table kept (old entries then name
// output long gone from any buffer).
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
    ResetDecoder();
    ExpectPassMatchesGiflib(LongImageGif(C.ClearWhenFull, C.Interlaced));
  }
}

// The output positions the string copies are found by restart long before they could
// wrap (a logo left on screen for hours gets there). Started just below the restart,
// the pass that crosses it and the pass after it still show giflib's frames.
TEST(GifDifferentialTest, OutputPositionRestartKeepsFramesExact) {
  const UINT32 Starts[] = {GIF_OUTPUT_POSITION_LIMIT - 100000, GIF_OUTPUT_POSITION_LIMIT - 1,
                           GIF_OUTPUT_POSITION_LIMIT};
  for (bool ClearWhenFull : {true, false}) {
    std::vector<uint8_t> Gif = LongImageGif(ClearWhenFull, false);
    for (UINT32 Start : Starts) {
      SCOPED_TRACE(testing::Message() << "clear when full " << ClearWhenFull << ", start "
                                      << Start);
      ResetDecoder();
      gGifLzw.OutputBase = Start;
      ExpectPassMatchesGiflib(Gif);
      EXPECT_LT(gGifLzw.OutputBase, Start) << "the count did not restart";
      ExpectPassMatchesGiflib(Gif);
    }
  }
}

// Code sequences encoders rarely write but may: each decoded as giflib decodes it.
TEST(GifDifferentialTest, UnusualCodeSequencesMatchGiflib) {
  const struct {
    const char *Name;
    std::vector<uint32_t> Codes; // minimum code size 2: clear 4, end 5; six pixels
  } Cases[] = {
      {"clear after clear", {4, 4, 1, 2, 6, 3, 3, 5}},
      {"clears in mid-image", {4, 1, 2, 4, 4, 3, 0, 7, 5}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    ImageSpec Image = Solid(0, 0, 6, 1, 0);
    std::vector<uint8_t> Data{2};
    std::vector<uint8_t> Blocks = SubBlocks(PackCodes(C.Codes, 2));
    Data.insert(Data.end(), Blocks.begin(), Blocks.end());
    Image.RawData = Data;
    ResetDecoder();
    ExpectPassMatchesGiflib(GifWriter(6, 1, Palette(4)).Image(Image).Trailer().Bytes());
  }
}

} // namespace
