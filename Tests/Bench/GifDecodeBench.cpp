// Decoding speed of the boot logo decoder against giflib (decode and composite) and
// stb_image, on the same corpus files in one run. Prints megapixels per second of
// each and the ratio ours / giflib. Megapixels are counted as the pixels of every
// image drawn (the same count for all three decoders).
#include "Tests/Gif/GifHarness.h"
#include "Tests/Gif/GifReference.h"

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

#include <sys/wait.h>
#include <unistd.h>

using namespace giftest;

namespace {

struct Sample {
  std::string Name;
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
      Sample S{Entry.path().filename().string(), ReadFile(Entry.path().string())};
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

double CorpusPixels() {
  double Total = 0;
  for (const Sample &S : Corpus()) {
    Total += S.Pixels;
  }
  return Total;
}

std::map<std::string, double> gRates;

void Report(benchmark::State &State, const char *Name) {
  double Pixels = CorpusPixels() * (double)State.iterations();
  State.counters["MPix/s"] = benchmark::Counter(Pixels / 1e6, benchmark::Counter::kIsRate);
  State.SetItemsProcessed((int64_t)Pixels);
  (void)Name;
}

void BM_Ours(benchmark::State &State) {
  GuardedScreen Screen;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer;
  for (auto _ : State) {
    for (const Sample &S : Corpus()) {
      UINT32 Header = GifReadHeader(S.Bytes.data(), (UINT32)S.Bytes.size());
      // Allocated once, as the driver does for a run.
      size_t Needed = (size_t)(Header >> 16) * (Header & 0xFFFF);
      if (Buffer.size() < Needed) {
        Buffer.resize(Needed);
      }
      for (;;) {
        UINT32 Result = GifDecodeNextFrame(Buffer.data());
        if (Result == 0 || Result == GIF_FRAME_FAILED) {
          break;
        }
      }
      benchmark::DoNotOptimize(Buffer.data());
    }
  }
  Report(State, "ours");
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
// transparency, placement in the logical screen.
void BM_Giflib(benchmark::State &State) {
  std::vector<uint32_t> Screen;
  for (auto _ : State) {
    // (giflib allocates its rasters itself on every decode.)
    for (const Sample &S : Corpus()) {
      MemoryReader R{&S, 0};
      int Error = 0;
      GifFileType *File = DGifOpen(&R, ReadMemory, &Error);
      DGifSlurp(File);
      size_t Needed = (size_t)File->SWidth * File->SHeight;
      if (Screen.size() < Needed) {
        Screen.resize(Needed);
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
          uint32_t *Out = Screen.data() + (size_t)(D.Top + Y) * File->SWidth + D.Left;
          int Visible = std::min(D.Width, File->SWidth - D.Left);
          for (int X = 0; X < Visible; X++) {
            if (Row[X] != Control.TransparentColor) {
              Out[X] = Table[Row[X]];
            }
          }
        }
      }
      benchmark::DoNotOptimize(Screen.data());
      DGifCloseFile(File, &Error);
    }
  }
  Report(State, "giflib");
}

void BM_StbImage(benchmark::State &State) {
  for (auto _ : State) {
    for (const Sample &S : Corpus()) {
      int W, H, Frames, Channels;
      int *Delays = nullptr;
      stbi_uc *Data = stbi_load_gif_from_memory(S.Bytes.data(), (int)S.Bytes.size(), &Delays, &W,
                                                &H, &Frames, &Channels, 4);
      benchmark::DoNotOptimize(Data);
      stbi_image_free(Data);
      stbi_image_free(Delays);
    }
  }
  Report(State, "stb_image");
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Giflib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StbImage)->Unit(benchmark::kMillisecond);

// Collects each decoder's rate to print the ratios after the table.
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

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ResetDecoder();
  std::printf("corpus: %zu files decoded whole by all three, %.1f megapixels per pass\n",
              Corpus().size(), CorpusPixels() / 1e6);
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  double Ours = gRates["BM_Ours"], Giflib = gRates["BM_Giflib"], Stb = gRates["BM_StbImage"];
  if (Giflib > 0) {
    std::printf("ratio ours/giflib: %.2f   stb_image/giflib: %.2f\n", Ours / Giflib, Stb / Giflib);
  }
  benchmark::Shutdown();
  return 0;
}
