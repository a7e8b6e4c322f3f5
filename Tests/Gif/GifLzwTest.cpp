// The LZW decoder: code widths, sub-block boundaries, the table bound, the stream
// cursor after an image, and the mends for data that plain LZW reading gets wrong.
#include "GifHarness.h"
#include "Tests/Support/GifWriter.h"

#include <gtest/gtest.h>

#include <random>

using namespace giftest;

namespace {

class GifLzwTest : public ::testing::Test {
protected:
  void SetUp() override { ResetDecoder(); }
  void TearDown() override { EXPECT_TRUE(Screen.GuardsIntact()) << "write outside the buffer"; }

  // Decodes raw image data (minimum code size + sub-blocks) into a Width x Height
  // frame at (0, 0) of an equally sized screen, and returns the LZW result.
  INT32 DecodeData(const std::vector<uint8_t> &Data, uint32_t Width, uint32_t Height) {
    Bytes = Data;
    gGifState.StreamPos = Bytes.data();
    gGifState.StreamLeft = (UINT32)Bytes.size();
    gGifState.ScreenWidth = gGifState.Stride = Width;
    gGifState.ScreenHeight = Height;
    for (uint32_t Index = 0; Index < 256; Index++) {
      gGifState.GlobalPalette[Index] = {(UINT8)Index, 0, 0, 0};
    }
    gGifState.ActivePalette = gGifState.GlobalPalette;
    if (Screen.Width() != Width || Screen.Height() != Height) {
      Screen.Resize(Width, Height);
    }
    gGifState.PixelBuffer = Screen.Pixels();
    GifBeginFrame(0, 0, (UINT16)Width, (UINT16)Height, FALSE);
    return GifLzwDecode();
  }
  // Indices written so far (the blue byte), kStart's blue byte where nothing was.
  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> Out;
    for (uint32_t Word : Screen.Screen()) {
      Out.push_back((uint8_t)Word);
    }
    return Out;
  }
  size_t Consumed() const { return (size_t)(gGifState.StreamPos - Bytes.data()); }

  static std::vector<uint8_t> Data(int MinCodeSize, const std::vector<uint8_t> &Packed,
                                   std::vector<size_t> Sizes = {}, bool Terminate = true) {
    std::vector<uint8_t> Out{(uint8_t)MinCodeSize};
    std::vector<uint8_t> Blocks = SubBlocks(Packed, std::move(Sizes), Terminate);
    Out.insert(Out.end(), Blocks.begin(), Blocks.end());
    return Out;
  }
  static std::vector<uint8_t> Noise(size_t Count, uint32_t Colours, uint32_t Seed) {
    std::mt19937 Random(Seed);
    std::vector<uint8_t> Out(Count);
    for (uint8_t &Index : Out) {
      // Runs of equal indices make long strings as well as short ones.
      Index = (uint8_t)((Random() % 4 == 0) ? Random() % Colours : (&Index == Out.data() ? 0 : *(&Index - 1)));
    }
    return Out;
  }

  std::vector<uint8_t> Bytes;
  GuardedScreen Screen;
};

TEST_F(GifLzwTest, MinimumCodeSizeOutside2To9IsRefused) {
  for (int Size : {0, 1, 10, 12}) {
    EXPECT_EQ(DecodeData({(uint8_t)Size, 1, 0, 0}, 1, 1), GIF_LZW_BAD_CODE_SIZE) << Size;
    EXPECT_EQ(Consumed(), 1u) << "only the size byte is taken";
  }
  for (int Size : {2, 9}) {
    std::vector<uint8_t> Pixels = {1, 3, 2, 0};
    EXPECT_EQ(DecodeData(Data(Size, LzwEncode(Pixels, Size)), 4, 1), GIF_LZW_END) << Size;
    EXPECT_EQ(Written(), Pixels);
  }
}

TEST_F(GifLzwTest, SubBlockSizesDoNotChangeThePicture) {
  std::vector<uint8_t> Pixels = Noise(64 * 64, 16, 1);
  std::vector<uint8_t> Packed = LzwEncode(Pixels, 4);
  const std::vector<size_t> Layouts[] = {{255}, {1}, {1, 2, 3, 254}, {7}, {64}, {61, 1, 200}};
  for (const auto &Sizes : Layouts) {
    ResetDecoder();
    std::vector<uint8_t> Stream = Data(4, Packed, Sizes);
    Stream.push_back(0x3B);
    ASSERT_EQ(DecodeData(Stream, 64, 64), GIF_LZW_END);
    EXPECT_EQ(Written(), Pixels);
    // The cursor stands on the next block, whichever layout.
    EXPECT_EQ(Consumed(), Stream.size() - 1) << Sizes.size();
  }
}

TEST_F(GifLzwTest, WidthGrowsUpTo12AndStaysWithoutAClear) {
  // 600 x 400 noise over 4 colours with min code size 2: the table fills long before
  // the end. Once full, the encoder either clears or goes on with the full table.
  std::vector<uint8_t> Pixels = Noise(600 * 400, 4, 2);
  for (bool ClearWhenFull : {true, false}) {
    ResetDecoder();
    LzwOptions Options;
    Options.ClearWhenFull = ClearWhenFull;
    ASSERT_EQ(DecodeData(Data(2, LzwEncode(Pixels, 2, Options)), 600, 400), GIF_LZW_END);
    EXPECT_EQ(Written(), Pixels);
    EXPECT_LE(gGifLzw.NextFree, 4096u);
    if (!ClearWhenFull) {
      EXPECT_EQ(gGifLzw.NextFree, 4096u);
      EXPECT_EQ(gGifLzw.CodeWidth, 12);
    }
  }
}

TEST_F(GifLzwTest, CodeBeingDefinedIsThePreviousStringPlusItsFirstByte) {
  // min size 2: clear=4, end=5. Codes: clear, 1, 6 (= "1" + "1"), 7 (= "11" + "1"), end.
  std::vector<uint8_t> Packed = PackCodes({4, 1, 6, 7, 5}, 2);
  ASSERT_EQ(DecodeData(Data(2, Packed), 6, 1), GIF_LZW_END);
  EXPECT_EQ(Written(), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1}));
}

TEST_F(GifLzwTest, ClearInMidImageRestartsTheWidthAndWritesOnePixel) {
  // Enough codes to reach width 4, then clear: the next code is 3 bits again.
  std::vector<uint32_t> Codes = {4, 0, 1, 2, 3, 0, 1, 4, 2, 3, 5};
  ASSERT_EQ(DecodeData(Data(2, PackCodes(Codes, 2)), 8, 1), GIF_LZW_END);
  EXPECT_EQ(Written(), (std::vector<uint8_t>{0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST_F(GifLzwTest, ClearRightAfterAClearIsAnotherClear) {
  // min size 2: clear=4, end=5. Encoders may repeat a clear; the repeat restarts the
  // table again and is no pixel (giflib reads it so too), so nothing after it shifts.
  const struct {
    const char *Name;
    std::vector<uint32_t> Codes;
    std::vector<uint8_t> Pixels;
  } Cases[] = {
      {"two at the start", {4, 4, 1, 2, 6, 5}, {1, 2, 1, 2}},
      {"three in mid-image", {4, 1, 2, 4, 4, 4, 3, 0, 5}, {1, 2, 3, 0}},
  };
  for (const auto &C : Cases) {
    ResetDecoder();
    ASSERT_EQ(DecodeData(Data(2, PackCodes(C.Codes, 2)), (uint32_t)C.Pixels.size(), 1),
              GIF_LZW_END)
        << C.Name;
    EXPECT_EQ(Written(), C.Pixels) << C.Name;
  }
}

TEST_F(GifLzwTest, MinimumCodeSize9WritesLiteralsAbove255AsTheirLowByte) {
  // clear=512, end=513, 10-bit codes. 300 and 511 are literals 44 and 255; 514 is
  // "300 511"; 517 is being defined (the string of 256 and its own first byte).
  std::vector<uint32_t> Codes = {512, 300, 511, 514, 256, 517, 513};
  ASSERT_EQ(DecodeData(Data(9, PackCodes(Codes, 9)), 7, 1), GIF_LZW_END);
  EXPECT_EQ(Written(), (std::vector<uint8_t>{44, 255, 44, 255, 0, 0, 0}));
}

TEST_F(GifLzwTest, ClearThenEndWritesNothing) {
  EXPECT_EQ(DecodeData(Data(2, PackCodes({4, 5}, 2)), 2, 1), GIF_LZW_END);
  EXPECT_EQ(Written(), std::vector<uint8_t>(2, (uint8_t)GuardedScreen::kStart));
}

TEST_F(GifLzwTest, DataCutInASubBlockEndsThisAndEveryLaterImage) {
  std::vector<uint8_t> Pixels = Noise(40 * 40, 8, 3);
  std::vector<uint8_t> Stream = Data(3, LzwEncode(Pixels, 3));
  std::vector<uint8_t> Cut(Stream.begin(), Stream.begin() + (long)Stream.size() / 2);
  EXPECT_EQ(DecodeData(Cut, 40, 40), GIF_LZW_DATA_ENDED);
  EXPECT_EQ(gGifLzw.DataExhausted, 1u);
  EXPECT_EQ(gGifState.StreamLeft, 0u);
  // Whole, valid data afterwards: still refused (the flag is never cleared) ...
  EXPECT_EQ(DecodeData(Stream, 40, 40), GIF_LZW_DATA_ENDED);
  // ... except data whose first code is the end code.
  EXPECT_EQ(DecodeData(Data(3, PackCodes({9}, 3)), 40, 40), GIF_LZW_END);
}

TEST_F(GifLzwTest, NoByteForTheMinimumCodeSize) {
  EXPECT_EQ(DecodeData({}, 1, 1), GIF_LZW_DATA_ENDED);
  EXPECT_EQ(gGifLzw.DataExhausted, 0u);
}

TEST_F(GifLzwTest, CursorStopsAfterTheTerminatorWhateverFollowsTheEndCode) {
  std::vector<uint8_t> Pixels = Noise(30 * 30, 16, 4);
  struct Case {
    const char *Name;
    std::vector<uint8_t> AfterEndCode;
    std::vector<size_t> Sizes;
  };
  std::vector<uint8_t> Packed = LzwEncode(Pixels, 4);
  // A layout whose data ends exactly where a window fill ends: 64 bytes from the
  // first fill, then 61 per fill (three are kept), so 64 + 61k data bytes.
  size_t Exact = 64;
  while (Exact < Packed.size()) {
    Exact += 61;
  }
  // Sub-blocks that end right after the end code's byte, then blocks of 20.
  std::vector<size_t> EndThenMore(Packed.size() / 255, 255);
  EndThenMore.push_back(Packed.size() % 255);
  EndThenMore.push_back(20);
  const Case Cases[] = {
      {"plain", {}, {}},
      {"bytes after the end code", std::vector<uint8_t>(300, 0xAB), {}},
      {"sub-blocks after the end code", std::vector<uint8_t>(40, 0xCD), EndThenMore},
      {"data ends where a window fill ends", std::vector<uint8_t>(Exact - Packed.size(), 0), {}},
  };
  for (const Case &C : Cases) {
    ResetDecoder();
    LzwOptions Options;
    Options.AfterEndCode = C.AfterEndCode;
    std::vector<uint8_t> Stream = Data(4, LzwEncode(Pixels, 4, Options),
                                       C.Sizes.empty() ? std::vector<size_t>{} : C.Sizes);
    Stream.push_back(0x3B);
    ASSERT_EQ(DecodeData(Stream, 30, 30), GIF_LZW_END) << C.Name;
    EXPECT_EQ(Written(), Pixels) << C.Name;
    EXPECT_EQ(Consumed(), Stream.size() - 1) << C.Name;
  }
}

TEST_F(GifLzwTest, TrailingDataDoesNotBreakTheRestOfTheAnimation) {
  GifWriter Gif(4, 1, Palette(4));
  ImageSpec A = Solid(0, 0, 2, 1, 1), B = Solid(2, 0, 2, 1, 2);
  A.Lzw.AfterEndCode = std::vector<uint8_t>(70, 0x21);
  A.Lzw.SubBlockSizes = {3};
  Gif.GraphicControl(1).Image(A).GraphicControl(1).Image(B).Trailer();
  for (int Round = 0; Round < 2; Round++) {
    PassResult P = RunPass(Gif.Bytes(), Screen);
    EXPECT_EQ(P.Results, (std::vector<uint32_t>{100, 100, 0}));
  }
  Rgb C2 = Palette(4)[2];
  EXPECT_EQ(Screen.At(3, 0), PixelWord(C2.R, C2.G, C2.B));
}

TEST_F(GifLzwTest, FirstCodeWithoutClearStartsAFreshTable) {
  // Image 1 leaves a table and PrevCode behind; image 2 starts without a clear code.
  // It must decode as if it had one.
  std::vector<uint8_t> One = Noise(16 * 16, 4, 5), Two = Noise(16 * 16, 4, 6);
  LzwOptions NoClear;
  NoClear.LeadingClear = false;
  ASSERT_EQ(DecodeData(Data(2, LzwEncode(One, 2)), 16, 16), GIF_LZW_END);
  ASSERT_EQ(DecodeData(Data(2, LzwEncode(Two, 2, NoClear)), 16, 16), GIF_LZW_END);
  EXPECT_EQ(Written(), Two);
  EXPECT_TRUE(gGifState.Findings & GIF_FINDING_NO_LEADING_CLEAR);
  // And a first code above the literals is written as its low byte, like after a clear.
  ASSERT_EQ(DecodeData(Data(2, PackCodes({7, 2, 5}, 2)), 2, 1), GIF_LZW_END);
  EXPECT_EQ(Written(), (std::vector<uint8_t>{7, 2}));
}

TEST_F(GifLzwTest, DataUsedUpWithoutEndCodeEndsTheImage) {
  // Codes without an end code, then the terminator: the window still holds bytes from
  // earlier fills, which must not be read as codes. With every row delivered the
  // picture is whole; with rows missing the image has failed.
  std::vector<uint8_t> Pixels = Noise(50 * 50, 8, 7);
  LzwOptions NoEnd;
  NoEnd.EndCode = false;
  for (uint32_t Rows : {50u, 49u}) {
    ResetDecoder();
    std::vector<uint8_t> Delivered(Pixels.begin(), Pixels.begin() + 50 * Rows);
    std::vector<uint8_t> Stream = Data(3, LzwEncode(Delivered, 3, NoEnd));
    Stream.push_back(0x3B);
    EXPECT_EQ(DecodeData(Stream, 50, 50), Rows == 50 ? GIF_LZW_END : GIF_LZW_DATA_ENDED);
    std::vector<uint8_t> Screen = Written();
    EXPECT_TRUE(std::equal(Delivered.begin(), Delivered.end(), Screen.begin()));
    EXPECT_EQ(Consumed(), Stream.size() - 1);
    EXPECT_EQ(gGifLzw.DataExhausted, 0u) << "the stream did not run out";
    EXPECT_TRUE(gGifState.Findings & GIF_FINDING_NO_END_CODE);
  }
}

TEST_F(GifLzwTest, PrefixCycleEndsTheImage) {
  // Entries 7 and 8 left by an earlier image point at each other; code 7 right after
  // a clear is written as itself, so entry 6 becomes (7, 0), and code 6 then unwinds
  // 6 -> 7 -> 8 -> 6 -> ...
  gGifLzw.StringTable[8].Prefix = 6;
  gGifLzw.StringTable[7].Prefix = 8;
  std::vector<uint8_t> Stream = Data(2, PackCodes({4, 7, 0, 6, 5}, 2));
  EXPECT_EQ(DecodeData(Stream, 64, 64), GIF_LZW_DATA_ENDED);
  EXPECT_TRUE(gGifState.Findings & GIF_FINDING_BAD_STRING);
  EXPECT_EQ(gGifLzw.DataExhausted, 0u);
}

TEST_F(GifLzwTest, CodeCrossingASubBlockBoundaryIsReadWhole) {
  // 1-byte sub-blocks: every code of width 9 crosses a boundary.
  std::vector<uint8_t> Pixels = Noise(300, 256, 8);
  std::vector<uint8_t> Stream = Data(8, LzwEncode(Pixels, 8), {1});
  ASSERT_EQ(DecodeData(Stream, 300, 1), GIF_LZW_END);
  EXPECT_EQ(Written(), Pixels);
}

} // namespace
