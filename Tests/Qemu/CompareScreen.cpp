// CompareScreen SCREEN.ppm FRAME.png X Y
// Compares a QEMU screendump (binary PPM) with a frame image placed at (X, Y):
// every pixel of the frame must equal the screen's. Exit 0 equal, 1 different,
// 2 unreadable input.
#include "Simulator/Core/Png.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Image {
  int Width = 0, Height = 0;
  std::vector<unsigned char> Rgb; // three bytes a pixel, rows top down
};

// Accepts binary PPM with 8-bit samples. A header that does not parse as magic, width, height and
// maximum, such as one with a comment line, is refused.
bool ReadPpm(const char *Path, Image &Out) {
  std::ifstream In(Path, std::ios::binary);
  std::string Magic;
  int MaxValue = 0;
  In >> Magic >> Out.Width >> Out.Height >> MaxValue;
  In.get(); // the single white space before the samples
  if (!In || Magic != "P6" || MaxValue != 255 || Out.Width <= 0 || Out.Height <= 0) {
    return false;
  }
  Out.Rgb.resize(static_cast<std::size_t>(Out.Width) * Out.Height * 3);
  In.read(reinterpret_cast<char *>(Out.Rgb.data()), static_cast<std::streamsize>(Out.Rgb.size()));
  // A file shorter than its header promises sets the stream's fail state, so a truncated
  // screendump counts as unreadable.
  return static_cast<bool>(In);
}

// Brings the PNG into the same layout as the PPM. A pixel holds red in bits 16 to 23, green in 8
// to 15 and blue in 0 to 7; the top byte is dropped, so alpha plays no part in the comparison.
bool ReadPng(const char *Path, Image &Out) {
  std::optional<sim::PngImage> Png = sim::ReadPng(Path);
  if (!Png) {
    return false;
  }
  Out.Width = (int)Png->Width;
  Out.Height = (int)Png->Height;
  Out.Rgb.clear();
  for (uint32_t P : Png->Pixels) {
    Out.Rgb.insert(Out.Rgb.end(), {(unsigned char)(P >> 16), (unsigned char)(P >> 8),
                                   (unsigned char)P});
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: CompareScreen SCREEN.ppm FRAME.png X Y\n";
    return 2;
  }
  Image Screen, Frame;
  if (!ReadPpm(argv[1], Screen) || !ReadPng(argv[2], Frame)) {
    std::cerr << "CompareScreen: cannot read " << argv[1] << " or " << argv[2] << "\n";
    return 2;
  }
  int X = std::atoi(argv[3]), Y = std::atoi(argv[4]);
  // A frame that overhangs the right or bottom edge is reported as different (1), not as bad input
  // (2). The check also keeps the screen index below inside its rows.
  if (X + Frame.Width > Screen.Width || Y + Frame.Height > Screen.Height) {
    std::cerr << "CompareScreen: the frame does not fit the " << Screen.Width << " x "
              << Screen.Height << " screen\n";
    return 1;
  }
  long Different = 0;
  for (int Row = 0; Row < Frame.Height; Row++) {
    for (int Column = 0; Column < Frame.Width; Column++) {
      // Both images are row-major with three bytes a pixel, but each has its own row length: with
      // an 800-wide screen, frame pixel (2, 1) at X = 10, Y = 20 is screen pixel 21 * 800 + 12.
      const unsigned char *F = &Frame.Rgb[(static_cast<std::size_t>(Row) * Frame.Width + Column) * 3];
      const unsigned char *S =
          &Screen.Rgb[(static_cast<std::size_t>(Y + Row) * Screen.Width + X + Column) * 3];
      if (F[0] != S[0] || F[1] != S[1] || F[2] != S[2]) {
        // Prints the first mismatch alone, while the count goes on for the closing line.
        if (Different++ == 0) {
          std::printf("first difference at frame (%d, %d): screen %02X%02X%02X, frame %02X%02X%02X\n",
                      Column, Row, S[0], S[1], S[2], F[0], F[1], F[2]);
        }
      }
    }
  }
  std::printf("%d x %d frame at (%d, %d) on the %d x %d screen: %ld pixels differ\n", Frame.Width,
              Frame.Height, X, Y, Screen.Width, Screen.Height, Different);
  return Different == 0 ? 0 : 1;
}
