// logotool: what the boot logo driver makes of a GIF, for the people who make logos.
//
//   logotool check LOGO.gif             screen size, frames of one pass with their
//                                       delays, what the decoder met, whether it fits
//                                       at (100, 100) on 800 x 600, decode time
//   logotool frames LOGO.gif --out DIR  one PNG per frame the driver copies to the
//                                       screen in one pass (frame-0001.png, ...)
//
// Exit status: 0 when the driver would show the logo, 1 when it would not, 2 on a
// usage error. The decoder is the driver's own code, run as the driver runs it.
#include "AnimatedLogoDxe/AnimatedLogoDxe.h"
#include "AnimatedLogoDxe/Gif/GifDecoder.h"
#include "Simulator/Core/Png.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Frame {
  uint32_t DelayMs = 0; // the graphic control delay before it, 0: none
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels;
};

struct Pass {
  uint32_t Header = GIF_HEADER_FAILED;
  uint32_t Width = 0, Height = 0;
  std::vector<Frame> Frames;  // as the driver copies them to the screen
  bool Failed = false;        // a decode call gave -1
  uint32_t Findings = 0;
  double Seconds = 0;
};

// One pass of the driver's play loop (the first of a run: the buffer starts black).
Pass PlayOnePass(const std::vector<uint8_t> &Gif, bool KeepFrames) {
  Pass P;
  auto Start = std::chrono::steady_clock::now();
  P.Header = GifReadHeader(Gif.data(), (UINT32)Gif.size());
  if (P.Header == GIF_HEADER_FAILED) {
    P.Findings = gGifState.Findings;
    return P;
  }
  P.Width = P.Header >> 16;
  P.Height = P.Header & 0xFFFF;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer((size_t)P.Width * P.Height,
                                                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0, 0, 0, 0});
  auto Follows = [](uint32_t More) { return More != 0 && More != GIF_FRAME_FAILED; };
  auto Show = [&](uint32_t Delay) {
    Frame F;
    F.DelayMs = Delay;
    if (KeepFrames) {
      F.Pixels = Buffer;
    }
    P.Frames.push_back(std::move(F));
  };
  uint32_t More = GifDecodeNextFrame(Buffer.data());
  uint32_t Delay = 0;
  if (Follows(More)) {
    Delay = More;
    More = GifDecodeNextFrame(Buffer.data());
  }
  Show(Delay);
  while (Follows(More)) {
    Delay = More;
    More = GifDecodeNextFrame(Buffer.data());
    Show(Delay);
  }
  P.Failed = More == GIF_FRAME_FAILED;
  P.Findings = gGifState.Findings;
  P.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return P;
}

std::optional<std::vector<uint8_t>> ReadWhole(const std::string &Path, std::string &Why) {
  std::error_code Error;
  if (!std::filesystem::is_regular_file(Path, Error)) {
    Why = std::filesystem::exists(Path, Error) ? "not a regular file" : "no such file";
    return std::nullopt;
  }
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Why = "cannot be opened";
    return std::nullopt;
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), {});
  if (In.bad()) {
    Why = "read error";
    return std::nullopt;
  }
  return Bytes;
}

const std::pair<uint32_t, const char *> kFindings[] = {
    {GIF_FINDING_TRUNCATED, "the file ends inside a block or image data (truncated)"},
    {GIF_FINDING_NO_TRAILER, "the file ends without the trailer byte 0x3B"},
    {GIF_FINDING_STRAY_BYTE, "a stray byte where a block should begin; the pass stops there"},
    {GIF_FINDING_BAD_CODE_SIZE, "an image with a minimum code size outside 2..9"},
    {GIF_FINDING_CLIPPED, "a frame reaches past the logical screen and is clipped"},
    {GIF_FINDING_EMPTY_FRAME, "a frame of width or height 0 (draws nothing)"},
    {GIF_FINDING_EXCESS_PIXELS, "image data holds more pixels than its frame; the rest is dropped"},
    {GIF_FINDING_TRAILING_DATA, "data after an image's end code (skipped)"},
    {GIF_FINDING_NO_END_CODE, "image data without an end code"},
    {GIF_FINDING_BAD_STRING, "corrupt LZW data (a looping string); the image stops there"},
    {GIF_FINDING_STALE_LOCAL_TABLE,
     "an image without a colour table is drawn with an earlier image's local table"},
    {GIF_FINDING_NO_LEADING_CLEAR, "image data that does not start with a clear code"},
    {GIF_FINDING_EXHAUSTED_EARLIER,
     "images refused because the data of an earlier one was cut off"},
};

int Usage() {
  std::fprintf(stderr, "usage: logotool check LOGO.gif\n"
                       "       logotool frames LOGO.gif --out DIR\n");
  return 2;
}

bool Fits(const Pass &P) {
  return P.Width > 0 && P.Height > 0 && P.Width + ANIMATED_LOGO_X <= ANIMATED_LOGO_CLEAR_WIDTH &&
         P.Height + ANIMATED_LOGO_Y <= ANIMATED_LOGO_CLEAR_HEIGHT;
}

int Check(const std::string &Path, const std::vector<uint8_t> &Gif) {
  if (Gif.size() > 0xFFFFFFFFull) {
    std::printf("%s: larger than 4 GiB; the driver does not show it\n", Path.c_str());
    return 1;
  }
  Pass P = PlayOnePass(Gif, false);
  std::printf("%s: %zu bytes\n", Path.c_str(), Gif.size());
  if (P.Header == GIF_HEADER_FAILED) {
    std::printf("header: unusable (not GIF87a/GIF89a, shorter than 13 bytes, or the global "
                "colour table is cut short)\n");
    std::printf("verdict: the driver would NOT show this logo\n");
    return 1;
  }
  std::printf("logical screen: %u x %u\n", P.Width, P.Height);
  std::printf("frames in one pass: %zu\n", P.Frames.size());
  for (size_t Index = 0; Index < P.Frames.size(); Index++) {
    if (P.Frames[Index].DelayMs != 0) {
      std::printf("  frame %zu: delay %u ms\n", Index + 1, P.Frames[Index].DelayMs);
    } else {
      std::printf("  frame %zu: no delay\n", Index + 1);
    }
  }
  std::printf("decoder met:%s\n", P.Findings == 0 && !P.Failed ? " nothing unusual" : "");
  for (auto [Bit, Text] : kFindings) {
    if (P.Findings & Bit) {
      std::printf("  - %s\n", Text);
    }
  }
  if (P.Failed) {
    std::printf("  - the pass ends early on a failure; the next pass starts again\n");
  }
  bool Shown = Fits(P);
  std::printf("fits at (%d, %d) on %d x %d: %s\n", ANIMATED_LOGO_X, ANIMATED_LOGO_Y,
              ANIMATED_LOGO_CLEAR_WIDTH, ANIMATED_LOGO_CLEAR_HEIGHT,
              Shown ? "yes" : "NO (the driver stops at the first copy to the screen)");
  std::printf("one pass decodes in %.2f ms here\n", P.Seconds * 1e3);
  std::printf("verdict: the driver would %s this logo\n", Shown ? "show" : "NOT show");
  return Shown ? 0 : 1;
}

int Frames(const std::string &Path, const std::vector<uint8_t> &Gif, const std::string &Dir) {
  Pass P = PlayOnePass(Gif, true);
  if (P.Header == GIF_HEADER_FAILED) {
    std::printf("%s: unusable header; no frames\n", Path.c_str());
    return 1;
  }
  std::error_code Error;
  std::filesystem::create_directories(Dir, Error);
  if (Error) {
    std::fprintf(stderr, "%s: cannot create: %s\n", Dir.c_str(), Error.message().c_str());
    return 1;
  }
  for (size_t Index = 0; Index < P.Frames.size(); Index++) {
    std::vector<uint32_t> Words;
    Words.reserve(P.Frames[Index].Pixels.size());
    for (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel : P.Frames[Index].Pixels) {
      Words.push_back((uint32_t)Pixel.Red << 16 | (uint32_t)Pixel.Green << 8 | Pixel.Blue);
    }
    char Name[32];
    std::snprintf(Name, sizeof Name, "frame-%04zu.png", Index + 1);
    std::string Out = (std::filesystem::path(Dir) / Name).string();
    if (!sim::WritePng(Out, P.Width, P.Height, Words)) {
      std::fprintf(stderr, "%s: cannot write\n", Out.c_str());
      return 1;
    }
  }
  std::printf("%zu frame(s) written to %s\n", P.Frames.size(), Dir.c_str());
  return Fits(P) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  bool IsCheck = Args.size() == 2 && Args[0] == "check";
  bool IsFrames = Args.size() == 4 && Args[0] == "frames" && Args[2] == "--out";
  if (!IsCheck && !IsFrames) {
    return Usage();
  }
  std::string Why;
  std::optional<std::vector<uint8_t>> Gif = ReadWhole(Args[1], Why);
  if (!Gif) {
    std::printf("%s: %s\n", Args[1].c_str(), Why.c_str());
    return 1;
  }
  return IsCheck ? Check(Args[1], *Gif) : Frames(Args[1], *Gif, Args[3]);
}
