/*
 * Converts between 0x00RRGGBB pixel words and PNG bytes held in memory, with libpng doing the
 * coding. Both directions go through a packed buffer of three bytes per pixel and a list of row
 * pointers into it. Callbacks replace libpng's own I/O, so the file functions only move whole byte
 * vectors to and from disk. Each coder creates its libpng structs, then arms setjmp, and only
 * after that makes the calls that read or write the image.
 */
#include "Png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

// libpng reports errors by longjmp to the setjmp of the call that met them. Every
// object with a destructor is made before that setjmp, so the jump skips none.
void WriteToVector(png_structp Png, png_bytep Data, png_size_t Length) {
  auto *Out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(Png));
  Out->insert(Out->end(), Data, Data + Length);
}

// A null flush callback would make libpng use its default one, which takes the I/O pointer for a
// FILE; here it points to a vector.
void NoFlush(png_structp) {}

struct MemoryReader {
  const std::vector<uint8_t> *Data;
  size_t Position;
};

void ReadFromVector(png_structp Png, png_bytep Data, png_size_t Length) {
  auto *R = static_cast<MemoryReader *>(png_get_io_ptr(Png));
  // Subtracting cannot wrap, because Position only advances after this test and so never passes
  // the size. With 100 bytes and Position 96, a request for 8 finds 4 left and fails; png_error
  // does not return.
  if (R->Data->size() - R->Position < Length) {
    png_error(Png, "the PNG ends early");
  }
  std::memcpy(Data, R->Data->data() + R->Position, Length);
  R->Position += Length;
}

// Warnings (an unknown chunk, a gamma oddity) change nothing we use; stay quiet.
void IgnoreWarning(png_structp, png_const_charp) {}

} // namespace

std::vector<uint8_t> EncodePng(uint32_t Width, uint32_t Height, const std::vector<uint32_t> &Pixels) {
  std::vector<uint8_t> Out;
  // Dividing avoids a product that could overflow, and the test for a zero Width must come first.
  // A 4 x 3 image needs 12 words: 11 / 4 is 2 and is refused, 12 / 4 is 3 and passes. Surplus
  // words are ignored.
  if (Width == 0 || Height == 0 || Pixels.size() / Width < Height) {
    return Out;
  }
  std::vector<uint8_t> Rgb((size_t)Width * Height * 3);
  for (size_t Index = 0; Index < (size_t)Width * Height; Index++) {
    // The bytes go out in R, G, B order: 0x00123456 becomes 12 34 56.
    Rgb[Index * 3] = (uint8_t)(Pixels[Index] >> 16);
    Rgb[Index * 3 + 1] = (uint8_t)(Pixels[Index] >> 8);
    Rgb[Index * 3 + 2] = (uint8_t)Pixels[Index];
  }
  std::vector<png_bytep> Rows(Height);
  for (uint32_t Y = 0; Y < Height; Y++) {
    Rows[Y] = Rgb.data() + (size_t)Y * Width * 3;
  }
  png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnoreWarning);
  png_infop Info = Png ? png_create_info_struct(Png) : nullptr;
  if (Info == nullptr) {
    png_destroy_write_struct(&Png, nullptr);
    return Out;
  }
  if (setjmp(png_jmpbuf(Png))) {
    png_destroy_write_struct(&Png, &Info);
    // Partial output is dropped because an empty vector is how callers such as WritePng recognise
    // failure.
    Out.clear();
    return Out;
  }
  png_set_write_fn(Png, &Out, WriteToVector, NoFlush);
  png_set_IHDR(Png, Info, Width, Height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(Png, Info, Rows.data());
  png_write_png(Png, Info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&Png, &Info);
  return Out;
}

bool WritePng(const std::string &Path, uint32_t Width, uint32_t Height,
              const std::vector<uint32_t> &Pixels) {
  std::vector<uint8_t> Png = EncodePng(Width, Height, Pixels);
  if (Png.empty()) {
    return false;
  }
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Png.data()), (std::streamsize)Png.size());
  return (bool)Out;
}

std::optional<PngImage> DecodePng(const std::vector<uint8_t> &Data) {
  // The size test comes first since png_sig_cmp reads 8 bytes. The reader still starts at 0, as
  // libpng reads the signature again itself.
  if (Data.size() < 8 || png_sig_cmp(Data.data(), 0, 8) != 0) {
    return std::nullopt;
  }
  MemoryReader Reader{&Data, 0};
  PngImage Image;
  std::vector<uint8_t> Rgb;
  std::vector<png_bytep> Rows;
  png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnoreWarning);
  png_infop Info = Png ? png_create_info_struct(Png) : nullptr;
  if (Info == nullptr) {
    png_destroy_read_struct(&Png, nullptr, nullptr);
    return std::nullopt;
  }
  if (setjmp(png_jmpbuf(Png))) {
    png_destroy_read_struct(&Png, &Info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(Png, &Reader, ReadFromVector);
  png_read_info(Png, Info);
  // Whatever the file holds, as 8-bit RGB: palettes and low depths expanded, 16-bit
  // samples cut to 8, grey widened, alpha dropped.
  png_set_expand(Png);
  png_set_strip_16(Png);
  png_set_gray_to_rgb(Png);
  png_set_strip_alpha(Png);
  png_set_interlace_handling(Png);
  // Makes Info describe the rows after the conversions, so it must follow all of them. The buffer
  // below relies on the result being three bytes per pixel.
  png_read_update_info(Png, Info);
  Image.Width = png_get_image_width(Png, Info);
  Image.Height = png_get_image_height(Png, Info);
  Rgb.resize((size_t)Image.Width * Image.Height * 3);
  Rows.resize(Image.Height);
  for (uint32_t Y = 0; Y < Image.Height; Y++) {
    Rows[Y] = Rgb.data() + (size_t)Y * Image.Width * 3;
  }
  png_read_image(Png, Rows.data());
  png_read_end(Png, nullptr);
  png_destroy_read_struct(&Png, &Info, nullptr);
  Image.Pixels.resize((size_t)Image.Width * Image.Height);
  for (size_t Index = 0; Index < Image.Pixels.size(); Index++) {
    Image.Pixels[Index] = (uint32_t)Rgb[Index * 3] << 16 | (uint32_t)Rgb[Index * 3 + 1] << 8 |
                          Rgb[Index * 3 + 2];
  }
  return Image;
}

std::optional<PngImage> ReadPng(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return std::nullopt;
  }
  // An empty or short file needs no test here: DecodePng refuses it by its size.
  return DecodePng(std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {}));
}

} // namespace sim
