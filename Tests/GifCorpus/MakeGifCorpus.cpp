// Writes the generated GIF corpus: one file per thing the boot logo decoder handles,
// made by the tests' own GIF writer, so the differential check against giflib and the
// logotool run have a corpus in every checkout. MANIFEST.tsv says what each file
// covers and what the check expects of it:
//   match        giflib decodes it, and every screen our decoder shows during a pass
//                is the one giflib's images give
//   same-as:F    giflib does not take it (beyond the GIF format), but our screens are
//                those of file F, which holds the same pixels in a form giflib reads
//   fails        the pass ends with the failure result; nothing lands outside the
//                screen buffer
// Usage: MakeGifCorpus DIR
#include "Tests/Support/GifWriter.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace giftest;

namespace {

struct Entry {
  std::string Name, Expect, Covers;
};

class Corpus {
public:
  explicit Corpus(std::filesystem::path Dir) : Dir(std::move(Dir)) {}
  void Add(const std::string &Name, const std::vector<uint8_t> &Bytes, const std::string &Expect,
           const std::string &Covers) {
    std::ofstream(Dir / Name, std::ios::binary)
        .write(reinterpret_cast<const char *>(Bytes.data()), (std::streamsize)Bytes.size());
    Entries.push_back({Name, Expect, Covers});
  }
  bool WriteManifest() const {
    std::ofstream Out(Dir / "MANIFEST.tsv");
    Out << "# Generated GIF corpus. Columns: file\texpect\tcovers\n";
    for (const Entry &E : Entries) {
      Out << E.Name << '\t' << E.Expect << '\t' << E.Covers << '\n';
    }
    return (bool)Out;
  }

private:
  std::filesystem::path Dir;
  std::vector<Entry> Entries;
};

// Pixel (x, y) of a busy pattern over Colours colours: diagonal bands with a few
// irregular runs, so strings of many lengths recur.
ImageSpec Busy(uint16_t Left, uint16_t Top, uint16_t Width, uint16_t Height, uint32_t Colours,
               uint32_t Seed = 1) {
  ImageSpec Spec = Solid(Left, Top, Width, Height, 0);
  for (uint32_t Y = 0; Y < Height; Y++) {
    for (uint32_t X = 0; X < Width; X++) {
      Seed = Seed * 1103515245u + 12345u;
      uint32_t Band = (X / 5 + Y / 3) % Colours;
      Spec.Indices[(size_t)Y * Width + X] =
          (uint8_t)((Seed >> 16) % 11 == 0 ? (Seed >> 20) % Colours : Band);
    }
  }
  return Spec;
}

std::vector<Rgb> Reversed(size_t Count) {
  std::vector<Rgb> Table = Palette(Count);
  for (Rgb &C : Table) {
    C = {(uint8_t)(255 - C.R), C.B, C.G};
  }
  return Table;
}

// Image data given as codes: minimum code size byte, then sub-blocks.
std::vector<uint8_t> CodedData(const std::vector<uint32_t> &Codes, int MinCodeSize) {
  std::vector<uint8_t> Data{(uint8_t)MinCodeSize};
  std::vector<uint8_t> Blocks = SubBlocks(PackCodes(Codes, MinCodeSize));
  Data.insert(Data.end(), Blocks.begin(), Blocks.end());
  return Data;
}

void MinimumCodeSizes(Corpus &C) {
  for (int Size = 2; Size <= 8; Size++) {
    const uint32_t Colours = 1u << Size;
    ImageSpec Image = Busy(0, 0, 64, 48, Colours, (uint32_t)Size);
    Image.MinCodeSize = Size;
    C.Add("mincode-" + std::to_string(Size) + ".gif",
          GifWriter(64, 48, Palette(Colours)).Image(Image).Trailer().Bytes(), "match",
          "minimum code size " + std::to_string(Size) + ", global table of " +
              std::to_string(Colours));
  }
  // Size 9 is beyond the format (giflib refuses it) but the decoder takes it; the same
  // pixels at size 8 are the reference.
  ImageSpec Image = Busy(0, 0, 64, 48, 256, 8);
  Image.MinCodeSize = 9;
  C.Add("mincode-9.gif", GifWriter(64, 48, Palette(256)).Image(Image).Trailer().Bytes(),
        "same-as:mincode-8.gif", "minimum code size 9: 10-bit codes from the start");
  // Literal codes above 255 at size 9 stand for their low byte.
  ImageSpec High = Solid(0, 0, 6, 1, 0);
  High.RawData = CodedData({512, 256 + 1, 2, 256 + 3, 4, 256 + 255, 5, 513}, 9);
  C.Add("mincode-9-high-literals.gif",
        GifWriter(6, 1, Palette(256)).Image(High).Trailer().Bytes(),
        "same-as:mincode-8-low-literals.gif", "minimum code size 9, literals 256..511");
  ImageSpec Low = Solid(0, 0, 6, 1, 0);
  Low.Indices = {1, 2, 3, 4, 255, 5};
  Low.MinCodeSize = 8;
  C.Add("mincode-8-low-literals.gif",
        GifWriter(6, 1, Palette(256)).Image(Low).Trailer().Bytes(), "match",
        "reference for mincode-9-high-literals");
  for (int Size : {0, 1, 10, 12}) {
    ImageSpec Bad = Solid(0, 0, 4, 4, 1);
    Bad.RawData = std::vector<uint8_t>{(uint8_t)Size, 2, 0x00, 0x00, 0};
    C.Add("mincode-" + std::to_string(Size) + "-refused.gif",
          GifWriter(4, 4, Palette(4)).Image(Bad).Trailer().Bytes(), "fails",
          "minimum code size " + std::to_string(Size) + " refused");
  }
}

void Interlace(Corpus &C) {
  // Every height up to 10 (where passes 2 to 4 start, are passed over or hold one
  // row), then a few taller ones, each a frame of its own.
  GifWriter Gif(48, 48, Palette(16));
  uint16_t Left = 0;
  for (uint16_t Height : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 33, 48}) {
    ImageSpec Image = Busy(Left, 0, (uint16_t)(7 + Height % 5), Height, 16, Height);
    Image.Interlaced = true;
    Gif.GraphicControl(10).Image(Image);
    Left = (uint16_t)((Left + 9) % 40);
  }
  C.Add("interlaced-heights.gif", Gif.Trailer().Bytes(), "match",
        "interlaced images 1..10, 17, 33 and 48 rows high, one frame each");

  ImageSpec Local = Busy(3, 5, 40, 37, 64, 7);
  Local.Interlaced = true;
  Local.LocalTable = Reversed(64);
  Local.Lzw.SubBlockSizes = {17, 200};
  C.Add("interlaced-local-table.gif",
        GifWriter(48, 48, Palette(4)).Image(Local).Trailer().Bytes(), "match",
        "interlaced image with a local table, offset in the screen");
}

void ColourTables(Corpus &C) {
  {
    GifWriter Gif(32, 32, Palette(16));
    ImageSpec First = Busy(0, 0, 32, 32, 8, 1);
    First.LocalTable = Reversed(8);
    ImageSpec Third = Busy(8, 8, 16, 16, 200, 3);
    Third.LocalTable = Reversed(256);
    Gif.GraphicControl(10).Image(First).GraphicControl(10).Image(Busy(4, 4, 20, 20, 16, 2));
    Gif.GraphicControl(10).Image(Third).GraphicControl(10).Image(Busy(0, 16, 32, 16, 16, 4));
    C.Add("local-tables.gif", Gif.Trailer().Bytes(), "match",
          "local tables of 8 and 256 entries between images on the global table");
  }
  {
    GifWriter Gif(32, 32);
    ImageSpec First = Busy(0, 0, 32, 32, 16, 5);
    First.LocalTable = Reversed(16);
    ImageSpec Third = Busy(0, 0, 16, 32, 4, 7);
    Third.LocalTable = Palette(4);
    Gif.GraphicControl(10).Image(First).GraphicControl(10).Image(Busy(8, 8, 16, 16, 16, 6));
    Gif.GraphicControl(10).Image(Third).GraphicControl(10).Image(Busy(16, 0, 16, 32, 4, 8));
    C.Add("local-tables-no-global.gif", Gif.Trailer().Bytes(), "match",
          "no global table: an image without a local table uses the last local one");
  }
  {
    ImageSpec Image = Busy(0, 0, 16, 16, 4, 9);
    Image.LocalTable = Palette(4);
    Image.LocalSizeBits = 7; // 256 entries declared, four used
    C.Add("local-table-declared-256.gif",
          GifWriter(16, 16, Palette(2)).Image(Image).Trailer().Bytes(), "match",
          "a local table declared with 256 entries");
  }
  C.Add("no-colour-table.gif", GifWriter(16, 16).Image(Busy(0, 0, 16, 16, 4)).Trailer().Bytes(),
        "match", "no colour table at all: every pixel from the zero-filled table");
}

void Transparency(Corpus &C) {
  GifWriter Gif(40, 30, Palette(16));
  Gif.GraphicControl(10).Image(Busy(0, 0, 40, 30, 16, 1));
  // From here on every image carries its own transparency, so the index in force is
  // the one of its own graphic control extension in both decoders.
  const uint8_t Indices[] = {3, 0, 15, 7, 7};
  for (size_t Frame = 0; Frame < sizeof Indices; Frame++) {
    ImageSpec Image = Busy((uint16_t)(Frame * 5), (uint16_t)(Frame * 3), 20, 15, 16,
                           (uint32_t)Frame + 2);
    if (Frame == 3) {
      Image.LocalTable = Reversed(16);
      Image.Interlaced = true;
    }
    Gif.GraphicControl(10, Indices[Frame]).Image(Image);
  }
  C.Add("transparency.gif", Gif.Trailer().Bytes(), "match",
        "transparent indices 3, 0, 15 and 7 over earlier frames, with a local table and "
        "interlace");
}

void FramesAndExtensions(Corpus &C) {
  {
    GifWriter Gif(24, 24, Palette(8));
    for (uint8_t Disposal = 0; Disposal < 8; Disposal++) {
      Gif.GraphicControl(10, std::nullopt, 4, Disposal)
          .Image(Busy((uint16_t)(Disposal * 2), (uint16_t)Disposal, 12, 12, 8, Disposal));
    }
    C.Add("disposal-values.gif", Gif.Trailer().Bytes(), "match",
          "graphic control disposal values 0 to 7 (no effect on the decoder)");
  }
  {
    GifWriter Gif(20, 20, Palette(4));
    uint8_t Colour = 0;
    for (uint16_t Delay : {1, 10, 11, 0, 100, 65535, 0, 2}) {
      Gif.GraphicControl(Delay).Image(Solid(Colour, Colour, 8, 8, (uint8_t)(Colour % 4)));
      Colour++;
    }
    C.Add("delays.gif", Gif.Trailer().Bytes(), "match",
          "delays 1, 10, 11, 100, 65535 cs, and 0 (no pause)");
  }
  {
    GifWriter Gif(64, 32, Palette(32));
    for (uint16_t Frame = 0; Frame < 40; Frame++) {
      Gif.GraphicControl(4).Image(Busy((uint16_t)(Frame % 48), (uint16_t)(Frame % 16), 16, 16,
                                       32, Frame));
    }
    C.Add("many-frames.gif", Gif.Trailer().Bytes(), "match", "forty frames of an animation");
  }
  C.Add("still-gif87a.gif",
        GifWriter(16, 16, Palette(8), "GIF87a").Image(Busy(0, 0, 16, 16, 8)).Trailer().Bytes(),
        "match", "GIF87a signature, one image, no extensions");
  {
    GifWriter Gif(16, 16, Palette(8));
    Gif.Application("NETSCAPE2.0", {1, 0, 0});
    Gif.Comment({"a", std::string(255, 'c'), "end"});
    Gif.PlainText("plain text is skipped");
    Gif.Raw({0x21, 0x42, 3, 1, 2, 3, 0}); // a label no one defined
    Gif.GraphicControl(10).Image(Busy(0, 0, 16, 16, 8));
    Gif.Comment({"between frames"}).GraphicControl(10).Image(Busy(4, 4, 8, 8, 8, 3));
    C.Add("extensions.gif", Gif.Trailer().Bytes(), "match",
          "application, comment (with a 255-byte sub-block), plain-text and unknown "
          "extensions skipped");
  }
}

void Lzw(Corpus &C) {
  for (bool Deferred : {false, true}) {
    for (int Size : {2, 8}) {
      ImageSpec Image = Busy(0, 0, 256, 160, 1u << Size, (uint32_t)Size);
      Image.MinCodeSize = Size;
      Image.Lzw.ClearWhenFull = !Deferred;
      std::string Name = std::string(Deferred ? "deferred-clear" : "clear-when-full") + "-" +
                         std::to_string(Size) + ".gif";
      C.Add(Name, GifWriter(256, 160, Palette(1u << Size)).Image(Image).Trailer().Bytes(),
            "match",
            Deferred ? "the table fills and coding goes on with it full, no clear code"
                     : "a clear code each time the table fills");
    }
  }
  {
    // One colour: every code is the previous string plus one byte, so strings grow to
    // the full table's longest (about 4090 bytes), then recur at that length.
    const uint16_t Width = 4096, Height = 2100;
    ImageSpec Image = Solid(0, 0, Width, Height, 1);
    Image.Lzw.ClearWhenFull = false;
    C.Add("long-strings.gif", GifWriter(Width, Height, Palette(4)).Image(Image).Trailer().Bytes(),
          "match", "strings up to the longest a full table holds");
  }
  {
    ImageSpec Image = Busy(0, 0, 32, 32, 4, 11);
    Image.Lzw.LeadingClear = false;
    C.Add("no-leading-clear.gif", GifWriter(32, 32, Palette(4)).Image(Image).Trailer().Bytes(),
          "match", "the first image's data starts without a clear code");
  }
  {
    // Clear codes in mid-image: the table and the code width start again, and the code
    // after each is a single pixel.
    ImageSpec Image = Solid(0, 0, 10, 1, 0);
    Image.RawData = CodedData({4, 1, 2, 6, 4, 3, 3, 7, 0, 4, 1, 5}, 2);
    C.Add("clear-codes-mid-image.gif",
          GifWriter(10, 1, Palette(4)).Image(Image).Trailer().Bytes(), "match",
          "clear codes in mid-image");
  }
  {
    // A code defined by the very step that reads it (the string plus its first byte).
    ImageSpec Image = Solid(0, 0, 6, 1, 0);
    Image.RawData = CodedData({4, 1, 6, 7, 5}, 2);
    C.Add("code-being-defined.gif", GifWriter(6, 1, Palette(4)).Image(Image).Trailer().Bytes(),
          "match", "codes equal to the next free entry");
  }
  // Writers that do not compress: every pixel a literal and a clear code every few
  // codes, so clears fall at every bit offset of the code window and across
  // sub-blocks; every two literals, every 2^size - 2 (the codes never widen), and once
  // a row.
  for (int Size : {2, 4, 7, 8}) {
    std::vector<size_t> Intervals = {2, 61};
    if (Size > 2) {
      Intervals.push_back((size_t{1} << Size) - 2);
    }
    for (size_t Every : Intervals) {
      ImageSpec Image = Busy(0, 0, 61, 37, 1u << Size, (uint32_t)(Size * 100 + Every));
      Image.MinCodeSize = Size;
      Image.Lzw.LiteralsPerClear = Every;
      C.Add("uncompressed-" + std::to_string(Size) + "-clear-every-" + std::to_string(Every) +
                ".gif",
            GifWriter(61, 37, Palette(1u << Size)).Image(Image).Trailer().Bytes(), "match",
            "literals only, a clear code before every few of them");
    }
  }
  const struct {
    const char *Name;
    std::vector<size_t> Sizes;
  } Blocks[] = {{"sub-blocks-1.gif", {1}},
                {"sub-blocks-odd.gif", {1, 2, 3, 5, 7, 11, 13, 254, 129}},
                {"sub-blocks-254.gif", {254}},
                {"sub-blocks-2-and-255.gif", {2, 255}}};
  for (const auto &B : Blocks) {
    ImageSpec Image = Busy(0, 0, 48, 40, 16, 13);
    Image.Lzw.SubBlockSizes = B.Sizes;
    C.Add(B.Name, GifWriter(48, 40, Palette(16)).Image(Image).Trailer().Bytes(), "match",
          "image data in sub-blocks of sizes cycling through a list");
  }
}

void Geometry(Corpus &C) {
  {
    GifWriter Gif(32, 24, Palette(8));
    Gif.GraphicControl(10).Image(Busy(0, 0, 32, 24, 8, 1));
    Gif.GraphicControl(10).Image(Busy(20, 4, 30, 8, 8, 2));   // past the right edge
    Gif.GraphicControl(10).Image(Busy(4, 16, 8, 30, 8, 3));   // past the bottom
    Gif.GraphicControl(10).Image(Busy(40, 30, 8, 8, 8, 4));   // wholly outside
    ImageSpec Interlaced = Busy(28, 20, 10, 10, 8, 5);        // both, interlaced
    Interlaced.Interlaced = true;
    Gif.GraphicControl(10).Image(Interlaced);
    C.Add("clipped-frames.gif", Gif.Trailer().Bytes(), "match",
          "frames reaching past the right and bottom edges, and one wholly outside");
  }
  C.Add("wide-screen.gif",
        GifWriter(1000, 6, Palette(16)).Image(Busy(0, 0, 1000, 6, 16)).Trailer().Bytes(),
        "match", "a screen 1000 x 6");
  C.Add("tall-screen.gif",
        GifWriter(5, 900, Palette(16)).Image(Busy(0, 0, 5, 900, 16)).Trailer().Bytes(),
        "match", "a screen 5 x 900");
  C.Add("widest-screen.gif",
        GifWriter(65535, 1, Palette(4)).Image(Busy(65000, 0, 535, 1, 4)).Trailer().Bytes(),
        "match", "the widest screen, 65535 x 1, with an image at its right end");
  C.Add("small-frame-large-screen.gif",
        GifWriter(640, 480, Palette(16)).Image(Busy(600, 440, 40, 40, 16)).Trailer().Bytes(),
        "match", "a 40 x 40 image in the corner of a 640 x 480 screen");
}

void Broken(Corpus &C) {
  GifWriter Whole(24, 24, Palette(16));
  const size_t Comment = Whole.Size();
  Whole.Comment({"x"});
  const size_t FirstData = Whole.Size() + 8 + 10; // after the extension and descriptor
  Whole.GraphicControl(10).Image(Busy(0, 0, 24, 24, 16));
  const size_t LocalTable = Whole.Size() + 8 + 10;
  ImageSpec Local = Busy(2, 2, 10, 10, 16, 2);
  Local.LocalTable = Reversed(16);
  Whole.GraphicControl(10).Image(Local).Trailer();
  const struct {
    const char *Name;
    size_t Length;
  } Cuts[] = {{"cut-in-header.gif", 9},
              {"cut-in-global-table.gif", 13 + 20},
              {"cut-in-comment.gif", Comment + 3},
              {"cut-in-image-data.gif", FirstData + 30},
              {"cut-in-local-table.gif", LocalTable + 20},
              {"cut-before-trailer.gif", Whole.Size() - 1}};
  for (const auto &Cut : Cuts) {
    C.Add(Cut.Name, Whole.Truncated(Cut.Length), "fails", "the file cut short");
  }
  GifWriter Stray(8, 8, Palette(4));
  Stray.Image(Busy(0, 0, 8, 8, 4)).Raw({0x00}).Image(Busy(0, 0, 4, 4, 4)).Trailer();
  C.Add("stray-byte.gif", Stray.Bytes(), "fails", "a byte that starts no block");
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: MakeGifCorpus DIR\n");
    return 2;
  }
  std::filesystem::path Dir = argv[1];
  std::filesystem::remove_all(Dir);
  std::filesystem::create_directories(Dir);
  Corpus C(Dir);
  MinimumCodeSizes(C);
  Interlace(C);
  ColourTables(C);
  Transparency(C);
  FramesAndExtensions(C);
  Lzw(C);
  Geometry(C);
  Broken(C);
  return C.WriteManifest() ? 0 : 1;
}
