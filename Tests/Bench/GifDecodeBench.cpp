// Decoding speed of the boot logo decoder against giflib (decode and composite) and
// stb_image, on the same corpus files in one run. Prints megapixels per second of
// each, the aggregate ratio ours / giflib, the ratio on each file and the smallest of
// those. Megapixels are counted as the pixels of every image drawn (the same count for
// all three decoders).
//
// Beside the corpus it decodes small generated one-frame images of the kinds whose
// writers barely compress (16x16 to 64x64, 2 to 8 bits, a clear code every few codes
// or noisy data, with and without transparency): there the price of a clear code and
// of short strings shows, not that of long runs. They are timed and listed per file but
// kept out of the corpus aggregate.
//
// With --instructions, and valgrind on the PATH, it also runs one decode of each file
// by each decoder under callgrind and prints instructions per pixel: a figure that
// does not move with the machine's load, for profiling on a shared machine.
// --count-only[=TEXT] prints only that table (for the files whose name holds TEXT),
// with no timed run.
#include "Tests/Gif/GifHarness.h"
#include "Tests/Gif/GifReference.h"
#include "Tests/Support/GifWriter.h"

#include <benchmark/benchmark.h>
#include <gif_lib.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace giftest;

namespace {

struct Sample {
  std::string Name;
  std::string Path;
  std::vector<uint8_t> Bytes;
  double Pixels = 0; // drawn per full decode
};

// stb_image crashes on some valid files, so each is tried once in a child process.
bool StbDecodesSafely(const std::vector<uint8_t> &Bytes) {
  pid_t Child = fork();
  if (Child == 0) {
    int W, H, Frames, Channels;
    int *Delays = nullptr;
    stbi_uc *Data = stbi_load_gif_from_memory(Bytes.data(), (int)Bytes.size(), &Delays, &W, &H,
                                              &Frames, &Channels, 4);
    _exit(Data != nullptr ? 0 : 1);
  }
  int Status = 0;
  return Child > 0 && waitpid(Child, &Status, 0) == Child && WIFEXITED(Status) &&
         WEXITSTATUS(Status) == 0;
}

std::vector<Sample> &Corpus() {
  static std::vector<Sample> Files = [] {
    std::vector<Sample> Out;
    const char *Dir = std::getenv("GIF_CORPUS");
    std::error_code Error;
    for (const auto &Entry :
         std::filesystem::directory_iterator(Dir ? Dir : FW_GIF_CORPUS_DIR, Error)) {
      if (Entry.path().extension() != ".gif") {
        continue;
      }
      Sample S{Entry.path().filename().string(), Entry.path().string(),
               ReadFile(Entry.path().string())};
      // Only files all three decode whole take part, so all do the same work.
      std::optional<ReferenceFrames> Reference = GiflibFrames(S.Bytes, 0);
      // (stb_image reads outside its buffer on frames that leave the screen.)
      if (!Reference || !Reference->ImagesInsideScreen) {
        continue;
      }
      if (!StbDecodesSafely(S.Bytes)) {
        std::printf("stb_image cannot decode %s: left out\n", S.Name.c_str());
        continue;
      }
      S.Pixels = (double)Reference->Width * Reference->Height * (double)Reference->Images;
      Out.push_back(std::move(S));
    }
    std::sort(Out.begin(), Out.end(), [](auto &A, auto &B) { return A.Name < B.Name; });
    return Out;
  }();
  return Files;
}

// The small generated images. LiteralsPerClear above 0: an "uncompressed" writer's
// coding (every pixel a literal, a clear before every that many); 0: noisy pixels
// through a plain LZW encoder.
struct SmallKind {
  const char *Name;
  uint16_t Width, Height;
  int Bits;
  size_t LiteralsPerClear;
  bool Transparent;
};
const SmallKind kSmallKinds[] = {
    {"icon-2bit-48x48-clear3-transparent", 48, 48, 2, 2, true},
    {"icon-2bit-16x16-clear3", 16, 16, 2, 2, false},
    {"noise-2bit-64x64-transparent", 64, 64, 2, 0, true},
    {"icon-4bit-48x48-clear3-transparent", 48, 48, 4, 2, true},
    {"icon-4bit-32x32-clear15", 32, 32, 4, 14, false},
    {"noise-4bit-64x64", 64, 64, 4, 0, false},
    {"icon-7bit-46x46-clear-per-row", 46, 46, 7, 46, false},
    {"icon-7bit-16x16-clear127-transparent", 16, 16, 7, 126, true},
    {"noise-7bit-64x64-transparent", 64, 64, 7, 0, true},
    {"noise-8bit-48x60", 48, 60, 8, 0, false},
    {"noise-8bit-16x16-transparent", 16, 16, 8, 0, true},
    {"icon-8bit-32x32-clear255-transparent", 32, 32, 8, 254, true},
    {"icon-8bit-64x64-clear-per-row", 64, 64, 8, 64, false},
};
const char kSmallPrefix[] = "small/";

// An icon (a ring of colours on the background, index 0, the transparent one where
// there is one) or noise around a gradient, as the kind says.
std::vector<uint8_t> SmallGif(const SmallKind &K) {
  const uint32_t Colours = 1u << K.Bits;
  ImageSpec Image = Solid(0, 0, K.Width, K.Height, 0);
  uint32_t Seed = 12345;
  for (uint32_t Y = 0; Y < K.Height; Y++) {
    for (uint32_t X = 0; X < K.Width; X++) {
      Seed = Seed * 1103515245u + 12345u;
      uint32_t Value;
      if (K.LiteralsPerClear > 0) {
        int DX = (int)(2 * X) - K.Width, DY = (int)(2 * Y) - K.Height;
        uint32_t Radius2 = (uint32_t)(DX * DX + DY * DY) * 4 / (K.Width * K.Width);
        Value = Radius2 >= 1 && Radius2 < 4 ? 1 + (X + 2 * Y) % (Colours - 1) : 0;
      } else {
        Value = (X + Y) * Colours / (K.Width + K.Height) + (Seed >> 16) % 3;
      }
      Image.Indices[(size_t)Y * K.Width + X] = (uint8_t)(Value % Colours);
    }
  }
  Image.MinCodeSize = K.Bits < 2 ? 2 : K.Bits;
  Image.Lzw.LiteralsPerClear = K.LiteralsPerClear;
  GifWriter Gif(K.Width, K.Height, Palette(Colours));
  if (K.Transparent) {
    Gif.GraphicControl(0, 0);
  }
  return Gif.Image(Image).Trailer().Bytes();
}

std::vector<Sample> &SmallImages() {
  static std::vector<Sample> Files = [] {
    std::vector<Sample> Out;
    for (const SmallKind &K : kSmallKinds) {
      std::string Name = std::string(kSmallPrefix) + K.Name;
      Out.push_back({Name, Name, SmallGif(K), (double)K.Width * K.Height});
    }
    return Out;
  }();
  return Files;
}

// A corpus file, or a small image by its name.
std::vector<uint8_t> SampleBytes(const std::string &Path) {
  for (const Sample &S : SmallImages()) {
    if (S.Path == Path) {
      return S.Bytes;
    }
  }
  return ReadFile(Path);
}

double CorpusPixels() {
  double Total = 0;
  for (const Sample &S : Corpus()) {
    Total += S.Pixels;
  }
  return Total;
}

// Rates in MPix/s by benchmark name, filled as the runs are reported.
std::map<std::string, double> gRates;

void Report(benchmark::State &State, double PixelsPerIteration) {
  double Pixels = PixelsPerIteration * (double)State.iterations();
  State.counters["MPix/s"] = benchmark::Counter(Pixels / 1e6, benchmark::Counter::kIsRate);
  State.SetItemsProcessed((int64_t)Pixels);
}

// One whole decode as the driver does it, into a buffer allocated once for a run.
// extern "C" and not inlined, so callgrind can count exactly this.
extern "C" __attribute__((noinline)) void FwBenchDecodeOurs(const Sample *S,
                                                           EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer) {
  GifReadHeader(S->Bytes.data(), (UINT32)S->Bytes.size());
  for (;;) {
    UINT32 Result = GifDecodeNextFrame(Buffer);
    if (Result == 0 || Result == GIF_FRAME_FAILED) {
      break;
    }
  }
  benchmark::DoNotOptimize(Buffer);
}

size_t ScreenPixels(const Sample &S) {
  UINT32 Header = GifReadHeader(S.Bytes.data(), (UINT32)S.Bytes.size());
  return (size_t)(Header >> 16) * (Header & 0xFFFF);
}

struct MemoryReader {
  const Sample *S;
  size_t Position;
};
int ReadMemory(GifFileType *File, GifByteType *Out, int Count) {
  auto *R = static_cast<MemoryReader *>(File->UserData);
  size_t Taken = std::min((size_t)Count, R->S->Bytes.size() - R->Position);
  std::memcpy(Out, R->S->Bytes.data() + R->Position, Taken);
  R->Position += Taken;
  return (int)Taken;
}

// giflib's decode plus the compositing our decoder does itself: colour lookup,
// transparency, placement in the logical screen. (giflib allocates its rasters itself
// on every decode.)
extern "C" __attribute__((noinline)) void FwBenchDecodeGiflib(const Sample *S,
                                                             std::vector<uint32_t> *Screen) {
  MemoryReader R{S, 0};
  int Error = 0;
  GifFileType *File = DGifOpen(&R, ReadMemory, &Error);
  DGifSlurp(File);
  size_t Needed = (size_t)File->SWidth * File->SHeight;
  if (Screen->size() < Needed) {
    Screen->resize(Needed);
  }
  for (int I = 0; I < File->ImageCount; I++) {
    const SavedImage &Image = File->SavedImages[I];
    GraphicsControlBlock Control{};
    Control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(File, I, &Control);
    const ColorMapObject *Map = Image.ImageDesc.ColorMap ? Image.ImageDesc.ColorMap : File->SColorMap;
    uint32_t Table[256] = {};
    for (int C = 0; Map && C < Map->ColorCount; C++) {
      Table[C] = Map->Colors[C].Blue | Map->Colors[C].Green << 8 | Map->Colors[C].Red << 16;
    }
    const GifImageDesc &D = Image.ImageDesc;
    for (int Y = 0; Y < D.Height; Y++) {
      if (D.Top + Y >= File->SHeight) break;
      const GifByteType *Row = Image.RasterBits + (size_t)Y * D.Width;
      uint32_t *Out = Screen->data() + (size_t)(D.Top + Y) * File->SWidth + D.Left;
      int Visible = std::min(D.Width, File->SWidth - D.Left);
      for (int X = 0; X < Visible; X++) {
        if (Row[X] != Control.TransparentColor) {
          Out[X] = Table[Row[X]];
        }
      }
    }
  }
  benchmark::DoNotOptimize(Screen->data());
  DGifCloseFile(File, &Error);
}

void BM_Ours(benchmark::State &State, const std::vector<const Sample *> &Files) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer;
  double Pixels = 0;
  for (const Sample *S : Files) {
    Buffer.resize(std::max(Buffer.size(), ScreenPixels(*S)));
    Pixels += S->Pixels;
  }
  for (auto _ : State) {
    for (const Sample *S : Files) {
      FwBenchDecodeOurs(S, Buffer.data());
    }
  }
  Report(State, Pixels);
}

void BM_Giflib(benchmark::State &State, const std::vector<const Sample *> &Files) {
  std::vector<uint32_t> Screen;
  double Pixels = 0;
  for (const Sample *S : Files) {
    Pixels += S->Pixels;
  }
  for (auto _ : State) {
    for (const Sample *S : Files) {
      FwBenchDecodeGiflib(S, &Screen);
    }
  }
  Report(State, Pixels);
}

void BM_StbImage(benchmark::State &State, const std::vector<const Sample *> &Files) {
  double Pixels = 0;
  for (const Sample *S : Files) {
    Pixels += S->Pixels;
  }
  for (auto _ : State) {
    for (const Sample *S : Files) {
      int W, H, Frames, Channels;
      int *Delays = nullptr;
      stbi_uc *Data = stbi_load_gif_from_memory(S->Bytes.data(), (int)S->Bytes.size(), &Delays,
                                                &W, &H, &Frames, &Channels, 4);
      benchmark::DoNotOptimize(Data);
      stbi_image_free(Data);
      stbi_image_free(Delays);
    }
  }
  Report(State, Pixels);
}

// Collects each run's rate to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      auto Found = R.counters.find("MPix/s");
      if (Found != R.counters.end()) {
        gRates[R.benchmark_name()] = Found->second.value;
      }
    }
  }
};

// Callgrind's count of the instructions executed inside Function while this program
// decodes the file at Path once with the decoder Which; -1 when that cannot be run.
double CountInstructions(const char *Self, const char *Which, const char *Function,
                         const std::string &Path) {
  std::string Command = std::string("valgrind --tool=callgrind --callgrind-out-file=/dev/null "
                                    "--collect-atstart=no --toggle-collect=") +
                        Function + " '" + Self + "' --decode-once=" + Which + " '" + Path +
                        "' 2>&1";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    return -1;
  }
  double Collected = -1;
  char Line[512];
  while (std::fgets(Line, sizeof Line, Pipe) != nullptr) {
    const char *Found = std::strstr(Line, "Collected :");
    if (Found != nullptr) {
      Collected = std::strtod(Found + std::strlen("Collected :"), nullptr);
    }
  }
  return pclose(Pipe) == 0 ? Collected : -1;
}

// Valgrind 3.19 gives up on clang 14's DWARF 5, so callgrind runs a copy of this
// program without debug information (the symbols it counts by stay). Empty when no
// valgrind or no objcopy.
std::string CallgrindCopy(const char *Self) {
  if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
    return "";
  }
  std::string Copy = (std::filesystem::temp_directory_path() /
                      ("GifDecodeBench-callgrind-" + std::to_string(getpid())))
                         .string();
  for (const char *Tool : {"llvm-objcopy", "objcopy"}) {
    std::string Command = std::string(Tool) + " --strip-debug '" + Self + "' '" + Copy +
                          "' >/dev/null 2>&1";
    if (std::system(Command.c_str()) == 0) {
      return Copy;
    }
  }
  return "";
}

// The child of CountInstructions: one decode, no benchmark.
int DecodeOnce(const char *Which, const char *Path) {
  Sample S{Path, Path, SampleBytes(Path)};
  ResetDecoder();
  if (std::strcmp(Which, "ours") == 0) {
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer(ScreenPixels(S));
    FwBenchDecodeOurs(&S, Buffer.data());
  } else {
    std::vector<uint32_t> Screen;
    FwBenchDecodeGiflib(&S, &Screen);
  }
  return 0;
}

// Instructions per pixel of both decoders on each sample whose name holds Filter.
void PrintInstructionTable(const std::string &Counter, const std::vector<const Sample *> &Samples,
                           const char *Filter) {
  std::printf("\n%-54s %8s %8s %9s %8s %9s\n", "file", "pixels", "bytes", "instr/px", "giflib",
              "ours/gif");
  for (const Sample *S : Samples) {
    if (std::strstr(S->Name.c_str(), Filter) == nullptr) {
      continue;
    }
    double Ours = CountInstructions(Counter.c_str(), "ours", "FwBenchDecodeOurs", S->Path);
    double Giflib = CountInstructions(Counter.c_str(), "giflib", "FwBenchDecodeGiflib", S->Path);
    std::printf("%-54s %8.0f %8zu %9.1f %8.1f %9.2f\n", S->Name.c_str(), S->Pixels,
                S->Bytes.size(), Ours / S->Pixels, Giflib / S->Pixels, Ours / Giflib);
    std::fflush(stdout);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strncmp(argv[1], "--decode-once=", 14) == 0) {
    return DecodeOnce(argv[1] + 14, argv[2]);
  }
  bool Instructions = false;
  const char *CountOnly = nullptr;
  for (int Index = 1; Index < argc;) {
    if (std::strcmp(argv[Index], "--instructions") == 0) {
      Instructions = true;
    } else if (std::strncmp(argv[Index], "--count-only", 12) == 0 &&
               (argv[Index][12] == 0 || argv[Index][12] == '=')) {
      CountOnly = argv[Index][12] == '=' ? argv[Index] + 13 : "";
    } else {
      Index++;
      continue;
    }
    std::copy(argv + Index + 1, argv + argc, argv + Index);
    argc--;
  }
  benchmark::Initialize(&argc, argv);
  ResetDecoder();
  std::printf("corpus: %zu files decoded whole by all three, %.1f megapixels per pass; "
              "%zu small generated images\n",
              Corpus().size(), CorpusPixels() / 1e6, SmallImages().size());
  static std::vector<const Sample *> All;
  static std::vector<std::vector<const Sample *>> Single;
  std::vector<const Sample *> Everything;
  for (const Sample &S : Corpus()) {
    All.push_back(&S);
  }
  Everything = All;
  for (const Sample &S : SmallImages()) {
    Everything.push_back(&S);
  }
  if (CountOnly != nullptr) {
    std::string Counter = CallgrindCopy(argv[0]);
    if (Counter.empty()) {
      std::printf("valgrind or objcopy not found: no instruction counts\n");
      return 1;
    }
    PrintInstructionTable(Counter, Everything, CountOnly);
    std::filesystem::remove(Counter);
    return 0;
  }
  for (const Sample *S : Everything) {
    Single.push_back({S});
  }
  benchmark::RegisterBenchmark("BM_Ours", BM_Ours, All)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Giflib", BM_Giflib, All)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StbImage", BM_StbImage, All)->Unit(benchmark::kMillisecond);
  for (const auto &One : Single) {
    benchmark::RegisterBenchmark(("BM_Ours/" + One[0]->Name).c_str(), BM_Ours, One)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Giflib/" + One[0]->Name).c_str(), BM_Giflib, One)
        ->Unit(benchmark::kMicrosecond);
  }
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);

  std::string Counter = Instructions ? CallgrindCopy(argv[0]) : "";
  bool Counting = !Counter.empty();
  if (Instructions && !Counting) {
    std::printf("valgrind or objcopy not found: no instruction counts\n");
  }
  std::printf("\n%-54s %8s %9s %9s %8s%s\n", "file", "Mpix", "ours/s", "giflib/s", "ours/gif",
              Counting ? "  instr/px ours  giflib" : "");
  double Minimum = 0;
  std::string MinimumFile;
  for (const Sample *Each : Everything) {
    const Sample &S = *Each;
    double Ours = gRates["BM_Ours/" + S.Name], Giflib = gRates["BM_Giflib/" + S.Name];
    if (Ours <= 0 || Giflib <= 0) {
      continue; // filtered out by --benchmark_filter
    }
    double Ratio = Ours / Giflib;
    if (MinimumFile.empty() || Ratio < Minimum) {
      Minimum = Ratio;
      MinimumFile = S.Name;
    }
    std::printf("%-54s %8.3f %9.1f %9.1f %8.2f", S.Name.c_str(), S.Pixels / 1e6, Ours, Giflib,
                Ratio);
    if (Counting) {
      double OursCount = CountInstructions(Counter.c_str(), "ours", "FwBenchDecodeOurs", S.Path);
      double GiflibCount = CountInstructions(Counter.c_str(), "giflib", "FwBenchDecodeGiflib", S.Path);
      std::printf("  %13.1f %7.1f", OursCount / S.Pixels, GiflibCount / S.Pixels);
    }
    std::printf("\n");
  }
  double Ours = gRates["BM_Ours"], Giflib = gRates["BM_Giflib"], Stb = gRates["BM_StbImage"];
  if (Giflib > 0) {
    std::printf("ratio ours/giflib: %.2f   stb_image/giflib: %.2f\n", Ours / Giflib, Stb / Giflib);
  }
  if (!MinimumFile.empty()) {
    std::printf("min ours/giflib: %.2f (%s)\n", Minimum, MinimumFile.c_str());
  }
  if (Counting) {
    std::filesystem::remove(Counter);
  }
  benchmark::Shutdown();
  return 0;
}
