// The simulator's PNG files, read back with libpng: what is written is what was given,
// compressed, and input that cannot make or be a PNG gives a failure, not a crash.
#include "Simulator/Core/Png.h"

#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>

namespace {

// A frame like the boot logo's: a few flat colours in bands and a diagonal edge.
std::vector<uint32_t> LogoLike(uint32_t Width, uint32_t Height) {
  // Widened before the multiplication, so the product is not limited to 32 bits.
  std::vector<uint32_t> Pixels((size_t)Width * Height);
  for (uint32_t Y = 0; Y < Height; Y++) {
    for (uint32_t X = 0; X < Width; X++) {
      // The edge moves two pixels right per row, and the bands to its left change every 16 rows.
      // At Y = 10, X = 21 is 0x1F4E79 and X = 20 is 0xC00000; at Y = 16, X = 32 is 0xF2F2F2.
      Pixels[(size_t)Y * Width + X] = X > Y * 2 ? 0x1F4E79 : (Y / 16) % 2 ? 0xF2F2F2 : 0xC00000;
    }
  }
  return Pixels;
}

// Pixels that hardly compress, yet the same on every run: a linear congruential generator with a
// fixed seed, wrapping modulo 2^32. The shift by 8 leaves the top byte zero, so a decoded pixel
// can equal the original; the first one is 0xCC6C55.
std::vector<uint32_t> Noise(uint32_t Width, uint32_t Height) {
  std::vector<uint32_t> Pixels((size_t)Width * Height);
  uint32_t Seed = 7;
  for (uint32_t &P : Pixels) {
    Seed = Seed * 1103515245u + 12345u;
    P = Seed >> 8;
  }
  return Pixels;
}

TEST(PngTest, PixelsComeBackAsWritten) {
  // Every pixel here has a zero top byte, as an exact comparison needs. The sizes include a single
  // pixel and rows of 9 and 291 sample bytes, which are not multiples of four.
  const struct {
    uint32_t Width, Height;
    std::vector<uint32_t> Pixels;
  } Cases[] = {{1, 1, {0x123456}},
               {3, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x808080}},
               {240, 96, LogoLike(240, 96)},
               {97, 31, Noise(97, 31)},
               {800, 600, LogoLike(800, 600)}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Width << " x " << C.Height);
    std::optional<sim::PngImage> Image = sim::DecodePng(sim::EncodePng(C.Width, C.Height, C.Pixels));
    ASSERT_TRUE(Image.has_value());
    EXPECT_EQ(Image->Width, C.Width);
    EXPECT_EQ(Image->Height, C.Height);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the pixel vectors.
    EXPECT_TRUE(Image->Pixels == C.Pixels);
  }
}

// A BLT pixel's Reserved byte is not a colour.
TEST(PngTest, TopByteOfAPixelWordIsIgnored) {
  std::optional<sim::PngImage> Image =
      sim::DecodePng(sim::EncodePng(2, 1, {0xFF123456, 0x80ABCDEF}));
  ASSERT_TRUE(Image.has_value());
  EXPECT_EQ(Image->Pixels, (std::vector<uint32_t>{0x123456, 0xABCDEF}));
}

// A 240 x 96 logo frame stored raw is 69 KB; flat colours compress to a small part.
TEST(PngTest, FramesAreCompressed) {
  // Three bytes a pixel make 69120 bytes, so the limit below is 3456.
  size_t Raw = 240 * 96 * 3;
  EXPECT_LT(sim::EncodePng(240, 96, LogoLike(240, 96)).size(), Raw / 20);
  // A black 800 x 600 screen (1.4 MB of samples).
  EXPECT_LT(sim::EncodePng(800, 600, std::vector<uint32_t>(800 * 600)).size(), 4000u);
}

TEST(PngTest, FileRoundTrip) {
  std::filesystem::path Path = std::filesystem::temp_directory_path() / "PngTest-frame.png";
  std::vector<uint32_t> Pixels = LogoLike(64, 40);
  ASSERT_TRUE(sim::WritePng(Path.string(), 64, 40, Pixels));
  std::optional<sim::PngImage> Image = sim::ReadPng(Path.string());
  // Removed before the checks, so a failed read does not leave the file behind.
  std::filesystem::remove(Path);
  ASSERT_TRUE(Image.has_value());
  EXPECT_TRUE(Image->Pixels == Pixels);
}

TEST(PngTest, WhatCannotBeWrittenGivesFailure) {
  EXPECT_TRUE(sim::EncodePng(0, 5, {}).empty());
  EXPECT_TRUE(sim::EncodePng(5, 0, {}).empty());
  EXPECT_TRUE(sim::EncodePng(4, 4, std::vector<uint32_t>(15)).empty()) << "one pixel short";
  // The pixels are valid here, so the failure has to come from opening the file; in the next call
  // the directory exists and the empty frame is what fails.
  EXPECT_FALSE(sim::WritePng("/nonexistent-dir/frame.png", 2, 2, std::vector<uint32_t>(4)));
  EXPECT_FALSE(sim::WritePng(
      (std::filesystem::temp_directory_path() / "PngTest-empty.png").string(), 0, 0, {}));
}

TEST(PngTest, WhatIsNotAPngGivesNothing) {
  // Noise keeps the image data large next to the headers, so the middle byte and the cut near the
  // end both fall inside it. The closing chunk takes 12 bytes and the data chunk's CRC 4, so
  // dropping 30 reaches into the data itself.
  std::vector<uint8_t> Good = sim::EncodePng(16, 16, Noise(16, 16));
  std::vector<uint8_t> Corrupt = Good;
  // Flipping all eight bits guarantees that the byte differs, whatever it was.
  Corrupt[Corrupt.size() / 2] ^= 0xFF; // a damaged compressed block (or its check)
  const struct {
    const char *Name;
    std::vector<uint8_t> Bytes;
  } Cases[] = {{"empty", {}},
               {"signature only", std::vector<uint8_t>(Good.begin(), Good.begin() + 8)},
               {"cut in the image data", std::vector<uint8_t>(Good.begin(), Good.end() - 30)},
               {"damaged data", Corrupt},
               {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_FALSE(sim::DecodePng(C.Bytes).has_value());
  }
  EXPECT_FALSE(sim::ReadPng("/nonexistent-dir/frame.png").has_value());
}

// PNGs that other tools write (palette, grey, 16-bit, alpha, interlaced) read as RGB.
TEST(PngTest, OtherColourTypesReadAsRgb) {
  struct Case {
    const char *Name;
    int ColourType, Depth, Interlace;
    std::vector<uint8_t> Row; // one row of two pixels in the file's layout
    std::vector<uint32_t> Expected;
  };
  // Alpha is dropped, not blended: the RGBA pixel 1, 2, 3 with alpha 0 still reads as 0x010203. A
  // 16-bit sample is stored high byte first and comes out as that byte, so 0xABCD gives 0xAB. The
  // palette row 1, 0 names the second entry first, hence 0x445566 before 0x112233.
  const Case Cases[] = {
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, {0x10, 0xF0}, {0x101010, 0xF0F0F0}},
      {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE, {0x20, 0, 0x30, 255},
       {0x202020, 0x303030}},
      {"RGBA", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, {1, 2, 3, 0, 4, 5, 6, 255},
       {0x010203, 0x040506}},
      {"RGB 16", PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_NONE,
       {0xAB, 0xCD, 0x12, 0x34, 0x56, 0x78, 0, 0, 0xFF, 0xFF, 0x80, 0}, {0xAB1256, 0x00FF80}},
      {"RGB interlaced", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7, {9, 8, 7, 6, 5, 4},
       {0x090807, 0x060504}},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE, {1, 0}, {0x445566, 0x112233}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Out;
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop Info = png_create_info_struct(Png);
    // The lambda captures nothing, since libpng takes a plain function pointer; it reaches Out
    // through the I/O pointer registered with it.
    png_set_write_fn(
        Png, &Out,
        [](png_structp P, png_bytep Data, png_size_t Length) {
          auto *V = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(P));
          V->insert(V->end(), Data, Data + Length);
        },
        nullptr);
    png_set_IHDR(Png, Info, 2, 1, C.Depth, C.ColourType, C.Interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color Palette[2] = {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}};
    // The palette belongs to the indexed case alone; the other colour types carry their samples
    // directly.
    if (C.ColourType == PNG_COLOR_TYPE_PALETTE) {
      png_set_PLTE(Png, Info, Palette, 2);
    }
    // libpng takes rows through non-const pointers and C is const, so the row is copied. The copy
    // and Rows must stay alive until png_write_png has run.
    std::vector<uint8_t> Row = C.Row;
    png_bytep Rows[1] = {Row.data()};
    png_set_rows(Png, Info, Rows);
    // The identity transform writes the bytes just as the case lists them, so Row has to be in the
    // file's own layout.
    png_write_png(Png, Info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&Png, &Info);
    std::optional<sim::PngImage> Image = sim::DecodePng(Out);
    ASSERT_TRUE(Image.has_value());
    EXPECT_EQ(Image->Pixels, C.Expected);
  }
}

} // namespace
