// Writes boardsim's built-in boot logo: a small animated GIF made with the project's
// own GIF writer, so the default scenario needs no file from outside.
//   usage: boardsim-logogen OUT.gif
#include "Tests/Support/GifWriter.h"

#include <cstdio>
#include <fstream>

using giftest::GifWriter;
using giftest::ImageSpec;
using giftest::Rgb;

namespace {

constexpr uint16_t kWidth = 240, kHeight = 96;

// A palette running from dark blue through cyan to white, plus a few fixed colours.
std::vector<Rgb> LogoPalette() {
  std::vector<Rgb> Table(32);
  for (int Index = 0; Index < 24; Index++) {
    Table[Index] = {(uint8_t)(Index * 10), (uint8_t)(40 + Index * 9), (uint8_t)(90 + Index * 6)};
  }
  Table[24] = {0, 0, 0};       // background
  Table[25] = {255, 255, 255}; // letters
  Table[26] = {255, 160, 0};   // accent
  return Table;
}

// Block letters "FW" drawn as rectangles.
bool Letter(int X, int Y) {
  auto In = [&](int L, int T, int W, int H) { return X >= L && X < L + W && Y >= T && Y < T + H; };
  return In(30, 20, 10, 56) || In(30, 20, 40, 10) || In(30, 44, 30, 10) ||          // F
         In(86, 20, 10, 56) || In(86, 66, 60, 10) || In(111, 36, 10, 40) ||           // W
         In(136, 20, 10, 56);
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: boardsim-logogen OUT.gif\n");
    return 2;
  }
  GifWriter Gif(kWidth, kHeight, LogoPalette());
  Gif.Application("NETSCAPE2.0", {1, 0, 0});

  // Frame 1: the whole screen, a gradient behind the letters.
  ImageSpec Full;
  Full.Width = kWidth;
  Full.Height = kHeight;
  for (int Y = 0; Y < kHeight; Y++) {
    for (int X = 0; X < kWidth; X++) {
      Full.Indices.push_back(Letter(X, Y) ? 25 : (uint8_t)((X / 10) % 24));
    }
  }
  Gif.GraphicControl(10).Image(Full);

  // Frames 2..9: an accent bar sweeping under the letters, drawn as a small frame
  // with transparent pixels, interlaced every other frame.
  for (int Step = 0; Step < 8; Step++) {
    ImageSpec Bar;
    Bar.Left = (uint16_t)(20 + Step * 20);
    Bar.Top = 80;
    Bar.Width = 40;
    Bar.Height = 10;
    Bar.Interlaced = (Step % 2) == 1;
    for (int Y = 0; Y < Bar.Height; Y++) {
      for (int X = 0; X < Bar.Width; X++) {
        Bar.Indices.push_back((X + Y) % 5 == 0 ? 31 : 26);
      }
    }
    Gif.GraphicControl(10, 31).Image(Bar);
  }
  Gif.Trailer();

  std::ofstream Out(Argv[1], std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Gif.Bytes().data()), (std::streamsize)Gif.Size());
  return Out ? 0 : 1;
}
