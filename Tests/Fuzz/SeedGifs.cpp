// Writes crafted seed GIFs (one per decoder behaviour worth reaching) into a folder,
// for the fuzzer's starting corpus beside the public corpus.
#include "Tests/Support/GifWriter.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace giftest;

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: SeedGifs DIR\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  // The stream is a temporary, so it closes at the end of the statement and the file is written
  // out before the next seed is built. A file of the same name is replaced.
  auto Save = [&](const char *Name, const std::vector<uint8_t> &Bytes) {
    std::ofstream(std::string(argv[1]) + "/" + Name, std::ios::binary)
        .write(reinterpret_cast<const char *>(Bytes.data()), (std::streamsize)Bytes.size());
  };
  {
    GifWriter Gif(16, 16, Palette(16));
    for (int Frame = 0; Frame < 3; Frame++) {
      // Only frame 1 passes a value; frames 0 and 2 pass nullopt, so one file holds both forms.
      Gif.GraphicControl(5, Frame == 1 ? std::optional<uint8_t>(3) : std::nullopt);
      Gif.Image(Pattern((uint16_t)Frame, 0, 8, 8, 16));
    }
    Save("animation.gif", Gif.Trailer().Bytes());
  }
  {
    GifWriter Gif(9, 11);
    ImageSpec S = Pattern(0, 0, 9, 11, 4);
    S.LocalTable = Palette(4);
    S.Interlaced = true;
    S.Lzw.SubBlockSizes = {1, 2, 3};
    // The second image starts at 2,2 and is 20 x 20, so it reaches 22 each way on a 9 x 11 screen
    // and has to be clipped.
    Gif.Comment({"seed"}).Image(S).Image(Pattern(2, 2, 20, 20, 4));
    Save("interlaced-local-clipped.gif", Gif.Trailer().Bytes());
  }
  {
    GifWriter Gif(64, 64, Palette(4));
    ImageSpec S = Pattern(0, 0, 64, 64, 4);
    S.Lzw.ClearWhenFull = false;
    S.Lzw.AfterEndCode = {1, 2, 3, 4};
    Gif.Image(S);
    ImageSpec NoClear = Pattern(0, 0, 64, 64, 3);
    NoClear.Lzw.LeadingClear = false;
    // With no end code in the data, the pixel count is what tells a decoder that the image is
    // complete.
    NoClear.Lzw.EndCode = false;
    Gif.Image(NoClear);
    Save("deferred-clear-no-end.gif", Gif.Trailer().Bytes());
  }
  return 0;
}
