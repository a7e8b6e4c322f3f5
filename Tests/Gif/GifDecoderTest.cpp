// The GIF decoder on crafted files: block structure, LZW, pixel placement, and every
// bound that keeps a hostile logo from writing outside the buffer or running forever.
#include "GifHarness.h"
#include "Tests/Support/GifWriter.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace giftest;

namespace {

// Tests here build a small GIF in memory with GifWriter, decode it through Pass into Screen, and
// compare the captured frames with what Drawn computes pixel by pixel from the same ImageSpec. The
// decoder keeps its state in globals, so SetUp resets it before each test, and loops over
// independent files often reset it again. Some tests skip the reset on purpose, to see what one
// pass hands to the next. A few drive GifReadHeader and GifDecodeNextFrame by hand, header first,
// because RunPass stops at the first failure. TearDown checks the guard zones around the pixels.
class GifDecoderTest : public ::testing::Test {
protected:
  void SetUp() override { ResetDecoder(); }
  void TearDown() override { EXPECT_TRUE(Screen.GuardsIntact()) << "write outside the buffer"; }

  // Screen is resized only when the header's size differs from its own, so a second pass in one
  // test draws over the pixels of the first.
  PassResult Pass(const std::vector<uint8_t> &Gif) { return RunPass(Gif, Screen); }

  // The screen expected after drawing Spec (opaque unless Transparent) over Before,
  // through Table.
  std::vector<uint32_t> Drawn(std::vector<uint32_t> Before, uint32_t Width, uint32_t Height,
                              const ImageSpec &Spec, const std::vector<Rgb> &Table,
                              int Transparent = -1) {
    for (uint32_t Y = 0; Y < Spec.Height; Y++) {
      for (uint32_t X = 0; X < Spec.Width; X++) {
        // Clipping is decided per pixel in 32 bits: with Left 3 and Width 4 on a screen 5 wide, X
        // 0 and 1 land on columns 3 and 4, while X 2 and 3 are skipped.
        uint32_t Sx = Spec.Left + X, Sy = Spec.Top + Y;
        uint8_t Index = Spec.Indices[(size_t)Y * Spec.Width + X];
        // Index is compared as an int, so the default of -1 equals no index and every pixel on the
        // screen is drawn.
        if (Sx < Width && Sy < Height && Index != Transparent) {
          Rgb C = Table[Index];
          Before[(size_t)Sy * Width + Sx] = PixelWord(C.R, C.G, C.B);
        }
      }
    }
    // Before came in by value, so calls can be nested: the inner call draws the earlier image, the
    // outer one the image on top.
    return Before;
  }
  std::vector<uint32_t> Blank(uint32_t Width, uint32_t Height) {
    // The same content that Resize gives a new screen. kStart has a nonzero top byte and PixelWord
    // of three colours a zero one, so an untouched pixel can't pass for a drawn one.
    return std::vector<uint32_t>((size_t)Width * Height, GuardedScreen::kStart);
  }

  GuardedScreen Screen;
};

// --- stream cursor --------------------------------------------------------------

TEST_F(GifDecoderTest, TakesBytesInOrderAndFailsWithoutMovingWhenEmpty) {
  const UINT8 Bytes[3] = {7, 8, 9};
  gGifState.StreamPos = Bytes;
  gGifState.StreamLeft = 3;
  UINT8 Byte = 0;
  for (UINT8 Expected : Bytes) {
    ASSERT_TRUE(GifTakeByte(&Byte));
    EXPECT_EQ(Byte, Expected);
  }
  // An empty stream has to keep failing: the pointer stays one past the last byte and the count
  // stays 0 instead of wrapping round.
  for (int Again = 0; Again < 3; Again++) {
    EXPECT_FALSE(GifTakeByte(&Byte));
    EXPECT_EQ(gGifState.StreamPos, Bytes + 3);
    EXPECT_EQ(gGifState.StreamLeft, 0u);
  }
}

// --- header ---------------------------------------------------------------------

TEST_F(GifDecoderTest, HeaderGivesScreenSizeForBothVersions) {
  for (const char *Signature : {"GIF87a", "GIF89a"}) {
    GifWriter Gif(300, 7, Palette(4), Signature);
    // Width is in the upper 16 bits and height in the lower: 300 x 7 comes back as 0x012C0007.
    EXPECT_EQ(GifReadHeader(Gif.Bytes().data(), (UINT32)Gif.Size()), (300u << 16) | 7u);
    EXPECT_EQ(gGifState.Stride, 300u);
    EXPECT_EQ(gGifState.GlobalPaletteSize, 4u);
    EXPECT_EQ(gGifState.ActivePalette, gGifState.GlobalPalette);
    EXPECT_EQ(gGifState.GlobalPaletteActive, 1u);
  }
}

TEST_F(GifDecoderTest, UnusableHeadersFail) {
  std::vector<uint8_t> Good = GifWriter(4, 4, Palette(256)).Bytes();
  std::vector<uint8_t> FifthByte = Good;
  // Index 4 is the second digit of the version, so the signature becomes GIF88a.
  FifthByte[4] = '8';
  // 13 bytes of header and 256 * 3 of table make 781; one byte less cuts the last entry.
  std::vector<uint8_t> TableCut(Good.begin(), Good.end() - 1);
  // One byte short of the signature and logical screen descriptor, which take 13.
  std::vector<uint8_t> TwelveBytes(Good.begin(), Good.begin() + 12);
  for (const auto &Bytes : {FifthByte, TableCut, TwelveBytes}) {
    EXPECT_EQ(GifReadHeader(Bytes.data(), (UINT32)Bytes.size()), GIF_HEADER_FAILED);
  }
}

TEST_F(GifDecoderTest, GlobalTableSizeBitsGiveTwoTo256Entries) {
  for (uint8_t Bits : {0, 3, 7}) {
    // Bits 0, 3 and 7 give tables of 2, 16 and 256 entries.
    std::vector<uint8_t> Bytes = GifWriter(1, 1, Palette(2u << Bits)).Trailer().Bytes();
    ASSERT_NE(GifReadHeader(Bytes.data(), (UINT32)Bytes.size()), GIF_HEADER_FAILED);
    EXPECT_EQ(gGifState.GlobalPaletteSize, 2u << Bits);
    uint32_t Last = (2u << Bits) - 1;
    Rgb C = Palette(256)[Last];
    EXPECT_EQ(PixelWord(gGifState.GlobalPalette[Last]), PixelWord(C.R, C.G, C.B));
    // The next call starts at the first block: the trailer.
    EXPECT_EQ(GifDecodeNextFrame(nullptr), 0u);
  }
}

// --- block structure --------------------------------------------------------------

TEST_F(GifDecoderTest, WithoutExtensionsOneCallDrawsEveryImage) {
  GifWriter Gif(8, 4, Palette(4));
  ImageSpec A = Pattern(0, 0, 4, 4, 4), B = Pattern(4, 0, 4, 4, 3);
  Gif.Image(A).Image(B).Trailer();
  PassResult P = Pass(Gif.Bytes());
  // A single result of 0 means that both images were drawn and the trailer reached in the same
  // call.
  ASSERT_EQ(P.Results, std::vector<uint32_t>{0});
  EXPECT_EQ(P.Frames[0], Drawn(Drawn(Blank(8, 4), 8, 4, A, Palette(4)), 8, 4, B, Palette(4)));
}

TEST_F(GifDecoderTest, DelaysBecomeMillisecondsOfAtLeast100) {
  // The file counts in hundredths of a second: 11 becomes 110 ms, 1 would be 10 ms and is raised
  // to 100, and 65535 gives 655350, which needs more than 16 bits.
  const std::pair<uint16_t, uint32_t> Cases[] = {
      {1, 100}, {10, 100}, {11, 110}, {65535, 655350}};
  for (auto [Delay, Expected] : Cases) {
    ResetDecoder();
    GifWriter Gif(2, 2, Palette(4));
    Gif.GraphicControl(Delay).Image(Solid(0, 0, 2, 2, 1)).Trailer();
    PassResult P = Pass(Gif.Bytes());
    EXPECT_EQ(P.Results, (std::vector<uint32_t>{Expected, 0})) << "delay " << Delay;
  }
}

TEST_F(GifDecoderTest, ZeroDelayDoesNotStopAndEachDelayStopsBeforeItsImage) {
  GifWriter Gif(2, 1, Palette(4));
  Gif.GraphicControl(0).Image(Solid(0, 0, 1, 1, 1));
  Gif.GraphicControl(5).Image(Solid(1, 0, 1, 1, 2)).Trailer();
  PassResult P = Pass(Gif.Bytes());
  ASSERT_EQ(P.Results, (std::vector<uint32_t>{100, 0}));
  Rgb C1 = Palette(4)[1], C2 = Palette(4)[2];
  // The first call stops at the second graphic control, so its frame has the first image's pixel
  // and the other is still untouched.
  EXPECT_EQ(P.Frames[0], (std::vector<uint32_t>{PixelWord(C1.R, C1.G, C1.B), GuardedScreen::kStart}));
  EXPECT_EQ(P.Frames[1][1], PixelWord(C2.R, C2.G, C2.B));
}

TEST_F(GifDecoderTest, GraphicControlAlwaysTakesSixBytes) {
  GifWriter Gif(2, 2, Palette(4));
  // The block declares 5 data bytes where the format has 4. Getting the same results as from a
  // regular block shows that the declared size does not move the cursor.
  Gif.GraphicControl(3, std::nullopt, /*BlockSize=*/5).Image(Solid(0, 0, 2, 2, 3)).Trailer();
  EXPECT_EQ(Pass(Gif.Bytes()).Results, (std::vector<uint32_t>{100, 0}));
}

TEST_F(GifDecoderTest, OtherExtensionsAreSkippedWhole) {
  GifWriter Gif(2, 2, Palette(4));
  Gif.Comment({"first", std::string(255, 'x'), "a"}).Application("NETSCAPE2.0", {1, 0, 0});
  // Introducer, label, one sub-block of three bytes and the terminator. It is shorter than a real
  // plain text block, which doesn't matter to a skip that goes by sub-block lengths.
  Gif.Raw({0x21, 0x01, 3, 1, 2, 3, 0}); // plain text
  ImageSpec S = Solid(0, 0, 2, 2, 2);
  Gif.Image(S).Trailer();
  PassResult P = Pass(Gif.Bytes());
  EXPECT_EQ(P.Results, std::vector<uint32_t>{0});
  EXPECT_EQ(P.Frames[0], Drawn(Blank(2, 2), 2, 2, S, Palette(4)));
}

TEST_F(GifDecoderTest, StrayByteFailsThatCallAndTheNextGoesOnAfterIt) {
  GifWriter Gif(2, 2, Palette(4));
  Gif.Raw({0x00}).Image(Solid(0, 0, 2, 2, 1)).Trailer();
  ASSERT_NE(GifReadHeader(Gif.Bytes().data(), (UINT32)Gif.Size()), GIF_HEADER_FAILED);
  // Without RunPass nothing has sized the screen yet, and Pixels needs a buffer that reaches past
  // the first guard zone.
  Screen.Resize(2, 2);
  // 0x00 starts no block. The call fails but has consumed the byte, so the next one begins at the
  // image and reaches the trailer.
  EXPECT_EQ(GifDecodeNextFrame(Screen.Pixels()), GIF_FRAME_FAILED);
  EXPECT_TRUE(gGifState.Findings & GIF_FINDING_STRAY_BYTE);
  EXPECT_EQ(GifDecodeNextFrame(Screen.Pixels()), 0u);
}

TEST_F(GifDecoderTest, StreamEndingAnywhereInTheBlocksFails) {
  GifWriter Gif(4, 4, Palette(4));
  Gif.GraphicControl(0, 1).Comment({"abc"});
  ImageSpec Local = Pattern(0, 0, 4, 4, 4);
  Local.LocalTable = Palette(4);
  Gif.Image(Local).Trailer();
  // 13 bytes of header and 4 table entries of 3 bytes. A shorter cut would fail in GifReadHeader
  // and leave Results empty.
  const size_t HeaderEnd = 13 + 12;
  // Every cut inside the blocks: no trailer, so never 0, and never a write outside.
  for (size_t Length = HeaderEnd; Length < Gif.Size(); Length++) {
    ResetDecoder();
    PassResult P = Pass(Gif.Truncated(Length));
    ASSERT_FALSE(P.Results.empty());
    EXPECT_EQ(P.Results.back(), GIF_FRAME_FAILED) << "cut at " << Length;
    // Every later call of the pass fails as well.
    EXPECT_EQ(GifDecodeNextFrame(Screen.Pixels()), GIF_FRAME_FAILED);
  }
}

TEST_F(GifDecoderTest, MissingTrailerFailsAfterTheLastImage) {
  GifWriter Gif(2, 2, Palette(4));
  ImageSpec S = Solid(0, 0, 2, 2, 3);
  Gif.Image(S);
  PassResult P = Pass(Gif.Bytes());
  EXPECT_EQ(P.Results, std::vector<uint32_t>{GIF_FRAME_FAILED});
  // The image is drawn before the missing trailer is noticed, so the failing call still leaves the
  // whole picture.
  EXPECT_EQ(P.Frames[0], Drawn(Blank(2, 2), 2, 2, S, Palette(4)));
  EXPECT_TRUE(gGifState.Findings & GIF_FINDING_NO_TRAILER);
  EXPECT_EQ(gGifLzw.DataExhausted, 0u) << "the image itself was complete";
}

// --- colour tables ------------------------------------------------------------------

TEST_F(GifDecoderTest, ImageWithoutLocalTableUsesGlobalElseEarlierLocal) {
  std::vector<Rgb> Local(4, Rgb{200, 100, 50});
  for (bool WithGlobal : {true, false}) {
    ResetDecoder();
    GifWriter Gif(2, 1, WithGlobal ? Palette(4) : std::vector<Rgb>{});
    ImageSpec First = Solid(0, 0, 1, 1, 1);
    First.LocalTable = Local;
    Gif.Image(First).Image(Solid(1, 0, 1, 1, 1)).Trailer();
    PassResult P = Pass(Gif.Bytes());
    ASSERT_EQ(P.Results, std::vector<uint32_t>{0});
    // The second image brings no table. With a global table it takes entry 1 from there; without
    // one, the first image's local table is still active, and the finding records that.
    Rgb Expected = WithGlobal ? Palette(4)[1] : Local[1];
    EXPECT_EQ(P.Frames[0][1], PixelWord(Expected.R, Expected.G, Expected.B));
    EXPECT_EQ((gGifState.Findings & GIF_FINDING_STALE_LOCAL_TABLE) != 0, !WithGlobal);
  }
}

TEST_F(GifDecoderTest, PixelsTakeBlueGreenRedFromTheTableAndReservedZero) {
  GifWriter Gif(256, 1, Palette(256));
  ImageSpec S = Solid(0, 0, 256, 1, 0);
  // Pixel X gets index X, so each of the 256 entries is looked up once.
  std::iota(S.Indices.begin(), S.Indices.end(), 0);
  Gif.Image(S).Trailer();
  PassResult P = Pass(Gif.Bytes());
  for (uint32_t X = 0; X < 256; X++) {
    Rgb C = Palette(256)[X];
    // PixelWord leaves the top byte 0 here, so the comparison covers Reserved too.
    EXPECT_EQ(P.Frames[0][X], PixelWord(C.R, C.G, C.B)) << X;
  }
}

// --- transparency -------------------------------------------------------------------

TEST_F(GifDecoderTest, TransparentIndexAppliesToTheNextImageOnly) {
  GifWriter Gif(3, 1, Palette(8));
  ImageSpec Under = Solid(0, 0, 3, 1, 1);
  ImageSpec Holes = Solid(0, 0, 3, 1, 7);
  // The indices are now 7, 2, 7. Over 1, 1, 1 with 7 transparent this gives 1, 2, 1, and the last
  // image then puts an opaque 7 on the first pixel: 7, 2, 1.
  Holes.Indices[1] = 2;
  Gif.Image(Under).GraphicControl(0, 7).Image(Holes);
  // No graphic control: drawn opaque, index 7 included.
  Gif.Image(Solid(0, 0, 1, 1, 7)).Trailer();
  for (int Round = 0; Round < 2; Round++) { // and the same in the next pass
    PassResult P = Pass(Gif.Bytes());
    ASSERT_EQ(P.Results, std::vector<uint32_t>{0});
    Rgb C1 = Palette(8)[1], C2 = Palette(8)[2], C7 = Palette(8)[7];
    EXPECT_EQ(P.Frames[0], (std::vector<uint32_t>{PixelWord(C7.R, C7.G, C7.B),
                                                  PixelWord(C2.R, C2.G, C2.B),
                                                  PixelWord(C1.R, C1.G, C1.B)}))
        << "pass " << Round;
    EXPECT_EQ(gGifState.TransparentIndex, -1);
  }
}

TEST_F(GifDecoderTest, HeaderReadEndsATransparencyLeftByTheLastPass) {
  // The pass ends on a graphic control extension with no image after it; the next
  // pass's first image has no extension of its own and is drawn opaque.
  GifWriter Gif(1, 1, Palette(8));
  Gif.Image(Solid(0, 0, 1, 1, 7)).GraphicControl(0, 7).Trailer();
  ASSERT_EQ(Pass(Gif.Bytes()).Results, std::vector<uint32_t>{0});
  ASSERT_EQ(gGifState.TransparentIndex, 7) << "the case this test is about";
  // The screen is kept between passes and already shows colour 7. Without this wipe, a second pass
  // that wrongly skipped the pixel would still compare equal.
  Screen.Pixels()[0] = {};
  Rgb C7 = Palette(8)[7];
  EXPECT_EQ(Pass(Gif.Bytes()).Frames[0][0], PixelWord(C7.R, C7.G, C7.B));
}

TEST_F(GifDecoderTest, GraphicControlWithoutFlagMakesTheImageOpaque) {
  GifWriter Gif(1, 1, Palette(8));
  // The second graphic control carries no index and cancels the 7 set by the first. Had the 7
  // survived, the pixel would keep colour 1.
  Gif.Image(Solid(0, 0, 1, 1, 1)).GraphicControl(0, 7).GraphicControl(0).Image(Solid(0, 0, 1, 1, 7));
  Gif.Trailer();
  Rgb C7 = Palette(8)[7];
  EXPECT_EQ(Pass(Gif.Bytes()).Frames[0][0], PixelWord(C7.R, C7.G, C7.B));
}

TEST_F(GifDecoderTest, EveryIndexIsWrittenWhenNoneIsTransparent) {
  GifWriter Gif(256, 1, Palette(256));
  ImageSpec S = Solid(0, 0, 256, 1, 0);
  std::iota(S.Indices.begin(), S.Indices.end(), 0);
  Gif.GraphicControl(0).Image(S).Trailer();
  PassResult P = Pass(Gif.Bytes());
  for (uint32_t X = 0; X < 256; X++) {
    EXPECT_NE(P.Frames[0][X], GuardedScreen::kStart) << X;
  }
}

// --- pixel placement ------------------------------------------------------------------

TEST_F(GifDecoderTest, FrameSitsWhereTheDescriptorPutsIt) {
  GifWriter Gif(5, 3, Palette(4));
  ImageSpec S = Solid(1, 1, 3, 2, 2);
  Gif.Image(S).Trailer();
  std::vector<uint32_t> Frame = Pass(Gif.Bytes()).Frames[0];
  for (size_t Index = 0; Index < Frame.size(); Index++) {
    // On a screen 5 wide, columns 1 to 3 of row 1 are 6 to 8, and those of row 2 are 11 to 13.
    bool Inside = Index == 6 || Index == 7 || Index == 8 || Index == 11 || Index == 12 || Index == 13;
    EXPECT_EQ(Frame[Index] != GuardedScreen::kStart, Inside) << Index;
  }
}

TEST_F(GifDecoderTest, InterlacedRowsArriveInPassOrder) {
  // Each stored row has its own colour: its position in storage order. The screen
  // then shows which stored row landed on which screen row.
  const std::pair<uint16_t, std::vector<uint32_t>> Cases[] = {
      {1, {0}},
      {2, {0, 1}},
      {3, {0, 2, 1}},
      {4, {0, 2, 1, 3}},
      {8, {0, 4, 2, 6, 1, 3, 5, 7}},
      {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}}};
  // The passes take every 8th row from 0, every 8th from 4, every 4th from 2 and every 2nd from 1.
  // Height 10 gives 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9; at height 3 the second pass is
  // empty.
  for (const auto &[Height, Order] : Cases) {
    ResetDecoder();
    GifWriter Gif(2, Height, Palette(16));
    // Raw image data in storage order: stored row k has index k.
    std::vector<uint8_t> Stored;
    for (uint32_t K = 0; K < Height; K++) {
      Stored.insert(Stored.end(), 2, (uint8_t)K);
    }
    ImageSpec S = Solid(0, 0, 2, Height, 0);
    S.Interlaced = true;
    // The data is encoded here, led by its minimum code size of 4, so that the expected order does
    // not depend on how the writer interlaces.
    S.RawData = std::vector<uint8_t>{4};
    std::vector<uint8_t> Blocks = SubBlocks(LzwEncode(Stored, 4));
    S.RawData->insert(S.RawData->end(), Blocks.begin(), Blocks.end());
    Gif.Image(S).Trailer();
    std::vector<uint32_t> Frame = Pass(Gif.Bytes()).Frames[0];
    for (uint32_t K = 0; K < Height; K++) {
      Rgb C = Palette(16)[K];
      // Rows are 2 pixels wide, so Order[K] * 2 is the first pixel of the screen row where stored
      // row K belongs.
      EXPECT_EQ(Frame[Order[K] * 2], PixelWord(C.R, C.G, C.B)) << "height " << Height << " row " << K;
    }
  }
}

TEST_F(GifDecoderTest, WriterInterlacesAsTheDecoderReads) {
  GifWriter Gif(7, 13, Palette(16));
  ImageSpec S = Pattern(0, 0, 7, 13, 16);
  S.Interlaced = true;
  Gif.Image(S).Trailer();
  // S lists its indices in display order and Drawn ignores Interlaced, so the frames agree only if
  // the writer's reordering and the decoder's cancel out.
  EXPECT_EQ(Pass(Gif.Bytes()).Frames[0], Drawn(Blank(7, 13), 7, 13, S, Palette(16)));
}

TEST_F(GifDecoderTest, SecondImageLeavesTheFirstOutsideItsRectangle) {
  GifWriter Gif(6, 6, Palette(4));
  ImageSpec A = Solid(0, 0, 6, 6, 1), B = Solid(2, 2, 2, 2, 3);
  Gif.Image(A).Image(B).Trailer();
  EXPECT_EQ(Pass(Gif.Bytes()).Frames[0],
            Drawn(Drawn(Blank(6, 6), 6, 6, A, Palette(4)), 6, 6, B, Palette(4)));
}

// Frames reaching out of the logical screen are clipped to it; nothing spills into
// the next row or past the buffer.
TEST_F(GifDecoderTest, FramesAreClippedToTheLogicalScreen) {
  struct Case {
    uint16_t Left, Top, Width, Height;
    bool Interlaced;
  };
  // The screen is 5 x 4. Left 65535 plus 1 would wrap to column 0 in 16 bits, and 2 + 65535 to a
  // right edge of 1; {4, 0, 1, 1} just fits in the last column.
  const Case Cases[] = {{3, 0, 4, 2, false},     {0, 3, 2, 4, false},  {3, 3, 9, 9, true},
                        {65535, 65535, 3, 3, false}, {4, 0, 1, 1, false}, {0, 0, 300, 1, false},
                        {2, 1, 65535, 2, false}};
  for (const Case &C : Cases) {
    ResetDecoder();
    // Makes RunPass size the screen afresh for each case; otherwise pixels of the case before
    // would remain and the comparison with Blank would fail.
    Screen.Resize(0, 0);
    GifWriter Gif(5, 4, Palette(8));
    ImageSpec S = Pattern(C.Left, C.Top, C.Width, C.Height, 8);
    S.Interlaced = C.Interlaced;
    Gif.Image(S).Trailer();
    PassResult P = Pass(Gif.Bytes());
    ASSERT_EQ(P.Results, std::vector<uint32_t>{0});
    EXPECT_EQ(P.Frames[0], Drawn(Blank(5, 4), 5, 4, S, Palette(8)))
        << C.Left << "," << C.Top << " " << C.Width << "x" << C.Height;
    // Checked per case, because the next Resize refills the guard zones and TearDown sees only the
    // last one.
    EXPECT_TRUE(Screen.GuardsIntact());
  }
}

TEST_F(GifDecoderTest, EmptyFramesWriteNothing) {
  for (auto [Width, Height] : {std::pair<uint16_t, uint16_t>{0, 3}, {3, 0}, {0, 0}}) {
    ResetDecoder();
    GifWriter Gif(4, 4, Palette(4));
    ImageSpec S = Solid(0, 0, Width, Height, 1);
    // Pixels that such a frame has no room for.
    S.Indices.assign(12, 2);
    Gif.Image(S).Trailer();
    PassResult P = Pass(Gif.Bytes());
    EXPECT_EQ(P.Results, std::vector<uint32_t>{0});
    EXPECT_EQ(P.Frames[0], Blank(4, 4));
  }
}

TEST_F(GifDecoderTest, PixelsAfterTheLastRowAreDropped) {
  for (bool Interlaced : {false, true}) {
    ResetDecoder();
    // The screen is taller than the image's 2 rows, so surplus rows would show up below it instead
    // of being clipped away.
    GifWriter Gif(4, 8, Palette(4));
    ImageSpec S = Solid(0, 0, 4, 2, 1);
    S.Interlaced = Interlaced;
    std::vector<uint8_t> Stored(4 * 8, 2); // four times the image's pixels
    // Only the first pixel differs from the rest. If surplus pixels started over at the top row,
    // this 1 would turn into a 2.
    Stored[0] = 1;
    S.Indices = std::vector<uint8_t>(Stored.begin(), Stored.begin() + 8);
    ImageSpec TooMany = S;
    TooMany.RawData = std::vector<uint8_t>{2};
    std::vector<uint8_t> Blocks = SubBlocks(LzwEncode(Stored, 2));
    TooMany.RawData->insert(TooMany.RawData->end(), Blocks.begin(), Blocks.end());
    Gif.Image(TooMany).Trailer();
    PassResult P = Pass(Gif.Bytes());
    ASSERT_EQ(P.Results, std::vector<uint32_t>{0});
    ImageSpec Expected = S;
    if (Interlaced) { // two rows: stored order equals display order
      Expected.Interlaced = false;
    }
    EXPECT_EQ(P.Frames[0], Drawn(Blank(4, 8), 4, 8, Expected, Palette(4)));
    EXPECT_TRUE(gGifState.Findings & GIF_FINDING_EXCESS_PIXELS);
  }
}

} // namespace
