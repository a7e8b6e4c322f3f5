// logotool: what the boot logo driver makes of a GIF, for the people who make logos.
//
//   logotool check LOGO.gif [--mode WxH]             screen size, frames of one pass
//                                                    with their delays, what the
//                                                    decoder met, what later passes
//                                                    do, whether it fits at (100, 100)
//                                                    on the video mode, decode time
//   logotool frames LOGO.gif --out DIR [--mode WxH]  one PNG per frame the driver
//                                                    copies to the screen in the
//                                                    first pass (frame-0001.png, ...)
//
// The video mode defaults to 800 x 600. Exit status: 0 when the driver would show
// the logo, 1 when it would not, 2 on a usage error. The decoder is the driver's own
// code, run as the driver runs it: passes share the pixel buffer and the decoder's
// state, and a logical screen the mode cannot take is refused before its buffer is
// allocated.
#include "AnimatedLogoDxe/AnimatedLogoDxe.h"
#include "AnimatedLogoDxe/Gif/GifDecoder.h"
#include "Simulator/Core/Png.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// The defaults stay in force when the command line has no --mode; ParseMode otherwise replaces
// both numbers together.
struct VideoMode {
  uint32_t Width = 800, Height = 600;
};

// Pixels stays empty unless PlayPass runs with KeepFrames, so Check can count frames and list
// delays without holding a screen copy for each.
struct Frame {
  uint32_t DelayMs = 0; // the graphic control delay before it, 0: none
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels;
};

struct Pass {
  std::vector<Frame> Frames; // as the driver copies them to the screen
  bool Failed = false;       // a decode call gave -1
  // Compares the buffer before and after the whole pass, so frames that change pixels and then
  // restore them leave this false.
  bool DrewSomething = false; // the buffer changed during the pass
  // GIF_FINDING_* bits, copied from the decoder's global state after the last decode call of the
  // pass.
  uint32_t Findings = 0;
  double Seconds = 0;
};

// Width and Height stay 0 when the header is unusable, so callers test Header before they trust
// the size.
struct Screen {
  uint32_t Header = GIF_HEADER_FAILED;
  uint32_t Width = 0, Height = 0;
};

// The size is cast to 32 bits here, so callers must turn away files over 4 GiB first; Check and
// Frames both do.
Screen ReadScreen(const std::vector<uint8_t> &Gif) {
  Screen S;
  S.Header = GifReadHeader(Gif.data(), (UINT32)Gif.size());
  if (S.Header != GIF_HEADER_FAILED) {
    // Width sits in the upper 16 bits and height in the lower: 0x032001E0 gives 0x0320 = 800 by
    // 0x01E0 = 480.
    S.Width = S.Header >> 16;
    S.Height = S.Header & 0xFFFF;
  }
  return S;
}

// What keeps the driver from showing the logo on Mode, or nullopt when nothing does.
std::optional<std::string> WhyNotShown(const Screen &S, const VideoMode &Mode) {
  // Must come first: a mode that passes is larger than the logo's offset, which keeps the unsigned
  // subtractions below from wrapping.
  if (Mode.Width < ANIMATED_LOGO_CLEAR_WIDTH || Mode.Height < ANIMATED_LOGO_CLEAR_HEIGHT) {
    return "the mode is smaller than the 800 x 600 area the driver clears first; the driver "
           "stops there";
  }
  if (S.Width == 0 || S.Height == 0) {
    return "an empty logical screen; the first copy to the screen is refused";
  }
  // An 800 x 600 mode leaves 700 x 500 beyond the (100, 100) offset, so a 700 x 500 screen passes
  // and one 701 wide is refused.
  if (S.Width > Mode.Width - ANIMATED_LOGO_X || S.Height > Mode.Height - ANIMATED_LOGO_Y) {
    return "the logical screen does not fit; the driver refuses it before decoding (--mode "
           "names another video mode)";
  }
  return std::nullopt;
}

// One pass of the driver's play loop over Buffer, which holds what the pass before
// left (black before the first pass).
Pass PlayPass(const std::vector<uint8_t> &Gif, std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> &Buffer,
              bool KeepFrames) {
  Pass P;
  // Copied before the clock starts, so the time of the copy is not counted as decoding.
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Before = Buffer;
  auto Start = std::chrono::steady_clock::now();
  // The decode calls receive just the pixel buffer; the input and the position in it come from the
  // decoder's global state, which is why every pass starts with the header.
  GifReadHeader(Gif.data(), (UINT32)Gif.size());
  // A decode call returns 0 at the end, GIF_FRAME_FAILED on failure, and otherwise the delay
  // before the next frame.
  auto Follows = [](uint32_t More) { return More != 0 && More != GIF_FRAME_FAILED; };
  // Records the buffer as it stands at this moment, so it has to run right after the decode call
  // whose result is to be seen. An end or failure value is stored as delay 0.
  auto Show = [&](uint32_t Delay) {
    Frame F;
    F.DelayMs = Follows(Delay) ? Delay : 0;
    if (KeepFrames) {
      F.Pixels = Buffer;
    }
    P.Frames.push_back(std::move(F));
  };
  // The first copy to the screen comes after two decode calls, unless the first returns 0. With
  // returns of 100, 50 and 0, two calls run before frame 1 is recorded with delay 100, and the
  // loop then records frame 2 with delay 50: three calls, two frames. Even a file that draws
  // nothing yields one frame.
  uint32_t More = GifDecodeNextFrame(Buffer.data());
  uint32_t Delay = More;
  if (More != 0) {
    More = GifDecodeNextFrame(Buffer.data());
  }
  Show(Delay);
  while (Follows(More)) {
    // The previous call's return value is the delay for the frame decoded next, so it is saved
    // before More is overwritten. The frame is recorded even if this call reports the end or a
    // failure.
    Delay = More;
    More = GifDecodeNextFrame(Buffer.data());
    Show(Delay);
  }
  // More is 0 or GIF_FRAME_FAILED once the loop is left, so this one comparison tells how the pass
  // ended.
  P.Failed = More == GIF_FRAME_FAILED;
  P.Findings = gGifState.Findings;
  P.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  P.DrewSomething = std::memcmp(Before.data(), Buffer.data(),
                                Buffer.size() * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)) != 0;
  return P;
}

// Why is set only when nullopt is returned. An empty file is not an error here; it comes back as
// an empty vector.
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

// Table order is print order. A decoder finding without an entry here is never printed by
// PrintFindings, so a new bit needs a line in this table.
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
  std::fprintf(stderr, "usage: logotool check LOGO.gif [--mode WxH]\n"
                       "       logotool frames LOGO.gif --out DIR [--mode WxH]\n"
                       "the video mode defaults to 800x600\n");
  return 2;
}

// A decimal count from 1 to 2^32 - 1, digits only.
std::optional<uint32_t> ParseCount(const std::string &Text) {
  // Ten digits are enough for 4294967295 and cannot overflow stoull, so it never throws. The digit
  // test also keeps out signs and spaces, which stoull would accept.
  if (Text.empty() || Text.size() > 10 || Text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long long Value = std::stoull(Text);
  // Catches ten-digit values past the range, such as 4294967296.
  if (Value == 0 || Value > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  return (uint32_t)Value;
}

// "1024x768".
std::optional<VideoMode> ParseMode(const std::string &Text) {
  // Splits at the first x; in "1024x768x2" the rest, "768x2", then fails ParseCount, as does the
  // empty half of "x768".
  size_t X = Text.find('x');
  if (X == std::string::npos) {
    return std::nullopt;
  }
  std::optional<uint32_t> Width = ParseCount(Text.substr(0, X));
  std::optional<uint32_t> Height = ParseCount(Text.substr(X + 1));
  if (!Width || !Height) {
    return std::nullopt;
  }
  return VideoMode{*Width, *Height};
}

// Bits in Ignore are left out: with Findings 6 and Ignore 2, only the text for bit 4 is printed.
void PrintFindings(uint32_t Findings, uint32_t Ignore) {
  for (auto [Bit, Text] : kFindings) {
    if ((Findings & ~Ignore) & Bit) {
      std::printf("  - %s\n", Text);
    }
  }
}

int Check(const std::string &Path, const std::vector<uint8_t> &Gif, const VideoMode &Mode) {
  std::printf("%s: %zu bytes\n", Path.c_str(), Gif.size());
  if (Gif.size() > 0xFFFFFFFFull) {
    std::printf("larger than 4 GiB; the driver does not show it\n");
    std::printf("verdict: the driver would NOT show this logo\n");
    return 1;
  }
  Screen S = ReadScreen(Gif);
  if (S.Header == GIF_HEADER_FAILED) {
    std::printf("header: unusable (not GIF87a/GIF89a, shorter than 13 bytes, or the global "
                "colour table is cut short)\n");
    std::printf("verdict: the driver would NOT show this logo\n");
    return 1;
  }
  std::printf("logical screen: %u x %u\n", S.Width, S.Height);
  std::optional<std::string> Why = WhyNotShown(S, Mode);
  std::printf("fits at (%d, %d) on %u x %u: %s%s\n", ANIMATED_LOGO_X, ANIMATED_LOGO_Y, Mode.Width,
              Mode.Height, Why ? "NO, " : "yes", Why ? Why->c_str() : "");
  if (Why) {
    std::printf("verdict: the driver would NOT show this logo\n");
    return 1;
  }

  // Two passes over one buffer, as the driver plays them: the second shows what
  // every later pass does.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer((size_t)S.Width * S.Height,
                                                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0, 0, 0, 0});
  // The order matters: the second pass must start from the pixels and decoder state the first one
  // left, so Buffer is not cleared in between.
  Pass First = PlayPass(Gif, Buffer, false);
  Pass Later = PlayPass(Gif, Buffer, false);
  std::printf("frames in one pass: %zu\n", First.Frames.size());
  for (size_t Index = 0; Index < First.Frames.size(); Index++) {
    if (First.Frames[Index].DelayMs != 0) {
      std::printf("  frame %zu: delay %u ms\n", Index + 1, First.Frames[Index].DelayMs);
    } else {
      std::printf("  frame %zu: no delay\n", Index + 1);
    }
  }
  // A pass can fail without setting a finding bit, so both are tested before it is called clean.
  std::printf("decoder met:%s\n", First.Findings == 0 && !First.Failed ? " nothing unusual" : "");
  PrintFindings(First.Findings, 0);
  if (First.Failed) {
    std::printf("  - the pass ends early on a failure; the next pass starts again\n");
  }
  // Compares frame count, failure and findings, not delays or pixels.
  bool SameAsFirst = Later.Frames.size() == First.Frames.size() && Later.Failed == First.Failed &&
                     Later.Findings == First.Findings;
  if (SameAsFirst) {
    std::printf("later passes: the same as the first\n");
  } else {
    std::printf("later passes: %zu frame(s) each%s\n", Later.Frames.size(),
                Later.DrewSomething ? ""
                                    : "; nothing new is drawn, the screen keeps the last frame "
                                      "of the first pass");
    if (Later.Findings & GIF_FINDING_EXHAUSTED_EARLIER) {
      std::printf("  - the decoder keeps that the input ran out in the first pass and "
                  "refuses every image after\n");
    }
    // Lists only what the first pass did not already report. The exhausted bit is masked too,
    // because the lines above explain it in more detail.
    PrintFindings(Later.Findings, First.Findings | GIF_FINDING_EXHAUSTED_EARLIER);
  }
  std::printf("one pass decodes in %.2f ms here\n", First.Seconds * 1e3);
  std::printf("verdict: the driver would show this logo\n");
  // The verdict rests on the header and screen checks; a pass that ended on a failure still gives
  // status 0.
  return 0;
}

int Frames(const std::string &Path, const std::vector<uint8_t> &Gif, const std::string &Dir,
           const VideoMode &Mode) {
  if (Gif.size() > 0xFFFFFFFFull) {
    std::printf("%s: larger than 4 GiB; no frames\n", Path.c_str());
    return 1;
  }
  Screen S = ReadScreen(Gif);
  if (S.Header == GIF_HEADER_FAILED) {
    std::printf("%s: unusable header; no frames\n", Path.c_str());
    return 1;
  }
  if (std::optional<std::string> Why = WhyNotShown(S, Mode)) {
    std::printf("%s: %u x %u on %u x %u: %s; no frames\n", Path.c_str(), S.Width, S.Height,
                Mode.Width, Mode.Height, Why->c_str());
    return 1;
  }
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer((size_t)S.Width * S.Height,
                                                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0, 0, 0, 0});
  // All frames are held in memory until written, at four bytes a pixel: 100 frames of 700 x 500
  // take 140 MB.
  Pass P = PlayPass(Gif, Buffer, true);
  std::error_code Error;
  // Creates missing parents and accepts an existing directory. Nothing is cleared, so
  // higher-numbered PNGs from an earlier run stay.
  std::filesystem::create_directories(Dir, Error);
  if (Error) {
    std::fprintf(stderr, "%s: cannot create: %s\n", Dir.c_str(), Error.message().c_str());
    return 1;
  }
  for (size_t Index = 0; Index < P.Frames.size(); Index++) {
    std::vector<uint32_t> Words;
    Words.reserve(P.Frames[Index].Pixels.size());
    for (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel : P.Frames[Index].Pixels) {
      // Packs to 0x00RRGGBB and drops the reserved byte: red 255, green 128, blue 0 becomes
      // 0x00FF8000.
      Words.push_back((uint32_t)Pixel.Red << 16 | (uint32_t)Pixel.Green << 8 | Pixel.Blue);
    }
    char Name[32];
    // Four digits is a minimum, so frame 10000 simply gets a longer name. Even a 20-digit index
    // needs 31 bytes with the terminator.
    std::snprintf(Name, sizeof Name, "frame-%04zu.png", Index + 1);
    std::string Out = (std::filesystem::path(Dir) / Name).string();
    // Stops at the first failure; files already written stay.
    if (!sim::WritePng(Out, S.Width, S.Height, Words)) {
      std::fprintf(stderr, "%s: cannot write\n", Out.c_str());
      return 1;
    }
  }
  std::printf("%zu frame(s) written to %s\n", P.Frames.size(), Dir.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  VideoMode Mode;
  // --mode WxH may stand anywhere after the file name.
  for (size_t Index = 2; Index < Args.size(); Index++) {
    if (Args[Index] != "--mode") {
      continue;
    }
    std::optional<VideoMode> Parsed;
    if (Index + 1 < Args.size()) {
      Parsed = ParseMode(Args[Index + 1]);
    }
    if (!Parsed) {
      return Usage();
    }
    Mode = *Parsed;
    // Removing the pair lets the tests below use fixed positions: "frames a.gif --mode 1024x768
    // --out d" shrinks from six arguments to four. A second --mode is left in place and ends in
    // the usage message.
    Args.erase(Args.begin() + (std::ptrdiff_t)Index, Args.begin() + (std::ptrdiff_t)Index + 2);
    break;
  }
  bool IsCheck = Args.size() == 2 && Args[0] == "check";
  bool IsFrames = Args.size() == 4 && Args[0] == "frames" && Args[2] == "--out";
  if (!IsCheck && !IsFrames) {
    return Usage();
  }
  std::string Why;
  std::optional<std::vector<uint8_t>> Gif = ReadWhole(Args[1], Why);
  // An unreadable file gives status 1, not the usage status 2.
  if (!Gif) {
    std::printf("%s: %s\n", Args[1].c_str(), Why.c_str());
    return 1;
  }
  return IsCheck ? Check(Args[1], *Gif, Mode) : Frames(Args[1], *Gif, Args[3], Mode);
}
