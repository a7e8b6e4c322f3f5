// Cut-off and truncated logos against a slow reading of the 64-byte code window: one
// byte taken at a time, refilled at byte 61 up to its end, one pixel at a time. Where
// the stream ends inside image data, that window decides which codes still arrive and
// at which code the data counts as exhausted (after which every later image of the
// driver's life is refused); the decoder reads complete data through a wider window
// for speed and must not differ from this reading in any pixel, any call's result or
// the moment DataExhausted latches.
#include "GifHarness.h"
#include "Tests/Support/GifWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace giftest;

namespace {

// The reading of the 64-byte window, with this decoder's choices where the definition
// leaves room or where plain LZW reading would go wrong: an image always starts a
// fresh table (as if a clear came first), a clear right after a clear is another
// clear, the table stops at 4096 entries and decoding goes on, a string longer than
// the 4096-slot stack ends the image with -4, data used up without an end code ends
// the image (whole when every row arrived, else -4), and after the end code the rest
// of the image data is skipped up to its terminator. The header and the frame writer
// are the module's (GifReadHeader, GifBeginFrame, GifPutPixel): what is compared here
// is the reading of the blocks and the image data.
class WindowReading {
public:
  PassResult Pass(const std::vector<uint8_t> &Gif, GuardedScreen &Screen) {
    PassResult Pass;
    Pass.Header = GifReadHeader(Gif.data(), (UINT32)Gif.size());
    if (Pass.Header == GIF_HEADER_FAILED) {
      return Pass;
    }
    Pos = gGifState.StreamPos;
    Left = gGifState.StreamLeft;
    uint32_t Width = Pass.Header >> 16, Height = Pass.Header & 0xFFFF;
    if (Screen.Width() != Width || Screen.Height() != Height) {
      Screen.Resize(Width, Height);
    }
    for (;;) {
      uint32_t Result = NextFrame(Screen.Pixels());
      Pass.Results.push_back(Result);
      Pass.Frames.push_back(Screen.Screen());
      if (Result == 0 || Result == GIF_FRAME_FAILED) {
        return Pass;
      }
    }
  }
  bool DataExhausted() const { return Exhausted; }

private:
  static constexpr int kWindow = 64, kRefillAt = 61;
  static constexpr int kStreamEnded = -1, kUsedUp = -2;

  bool Take(uint8_t &Byte) {
    if (Left == 0) {
      return false;
    }
    Byte = *Pos++;
    Left--;
    return true;
  }
  // Count single takes; false when the stream ran out part way (the rest is taken).
  bool TakeInto(uint8_t *Out, size_t Count) {
    for (size_t Index = 0; Index < Count; Index++) {
      if (!Take(Out[Index])) {
        return false;
      }
    }
    return true;
  }
  bool Skip(size_t Count) {
    uint8_t Byte;
    for (size_t Index = 0; Index < Count; Index++) {
      if (!Take(Byte)) {
        return false;
      }
    }
    return true;
  }
  bool SkipSubBlocks() {
    for (;;) {
      uint8_t Size;
      if (!Take(Size)) {
        return false;
      }
      if (Size == 0) {
        return true;
      }
      if (!Skip(Size)) {
        return false;
      }
    }
  }
  bool ReadTable(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Table, uint8_t SizeBits) {
    for (uint32_t Index = 0; Index < (2u << (SizeBits & 7)); Index++) {
      uint8_t Rgb[3];
      if (!TakeInto(Rgb, 3)) {
        return false;
      }
      Table[Index] = {Rgb[2], Rgb[1], Rgb[0], 0};
    }
    return true;
  }

  uint32_t NextFrame(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer) {
    GIF_DECODER_STATE &S = gGifState;
    S.PixelBuffer = Buffer;
    for (;;) {
      uint8_t Introducer, Label;
      if (!Take(Introducer)) {
        return GIF_FRAME_FAILED;
      }
      if (Introducer == GIF_TRAILER) {
        return 0;
      }
      if (Introducer == GIF_INTRODUCER_EXTENSION) {
        if (!Take(Label)) {
          return GIF_FRAME_FAILED;
        }
        if (Label != GIF_LABEL_GRAPHIC_CONTROL) {
          if (!SkipSubBlocks()) {
            return GIF_FRAME_FAILED;
          }
          continue;
        }
        uint8_t Control[GIF_GRAPHIC_CONTROL_SIZE];
        if (!TakeInto(Control, sizeof Control)) {
          return GIF_FRAME_FAILED;
        }
        // The transparency of a graphic control extension holds for the image after it.
        S.TransparentIndex = (Control[1] & 1) != 0 ? Control[4] : -1;
        uint32_t Delay = (Control[2] | Control[3] << 8) * 10u;
        if (Delay != 0) {
          return std::max(Delay, 100u);
        }
        continue;
      }
      if (Introducer != GIF_INTRODUCER_IMAGE) {
        return GIF_FRAME_FAILED;
      }
      uint8_t D[GIF_IMAGE_DESCRIPTOR_SIZE];
      bool Read = TakeInto(D, sizeof D);
      if (Read && (D[8] & GIF_TABLE_PRESENT) != 0) {
        Read = ReadTable(S.LocalPalette, D[8]);
        S.ActivePalette = S.LocalPalette;
        S.GlobalPaletteActive = 0;
      } else if (Read && S.GlobalPaletteActive == 0 && S.GlobalPaletteSize > 0) {
        S.ActivePalette = S.GlobalPalette;
        S.GlobalPaletteActive = 1;
      }
      if (!Read) {
        S.TransparentIndex = -1;
        return GIF_FRAME_FAILED;
      }
      GifBeginFrame((UINT16)(D[0] | D[1] << 8), (UINT16)(D[2] | D[3] << 8), (UINT16)(D[4] | D[5] << 8),
                    (UINT16)(D[6] | D[7] << 8), (D[8] & GIF_INTERLACED) != 0);
      int Result = DecodeImage();
      S.TransparentIndex = -1;
      if (Result != 0) {
        return GIF_FRAME_FAILED;
      }
    }
  }

  // The code reader exactly as the window works: refilled once the next code starts at
  // byte 61 or later, from the sub-blocks one byte at a time up to byte 63.
  int ReadCode(int Width) {
    int ByteIndex = BitPos >> 3, BitOffset = BitPos & 7;
    if (ByteIndex >= kRefillAt) {
      int Keep = kWindow - ByteIndex;
      std::memmove(Window, Window + ByteIndex, (size_t)Keep);
      int Kept = std::max(0, Received - ByteIndex); // of the kept bytes, those received
      int Position = Keep;
      while (Position < kWindow) {
        if (SubBlockLeft == 0) {
          if (BlockEnded) {
            break;
          }
          uint8_t Size;
          if (!Take(Size)) {
            Exhausted = true;
            return kStreamEnded;
          }
          SubBlockLeft = Size;
          if (Size == 0) {
            BlockEnded = true;
            break;
          }
        }
        if (!Take(Window[Position])) {
          Exhausted = true;
          return kStreamEnded;
        }
        Position++;
        SubBlockLeft--;
      }
      Received = Kept + (Position - Keep);
      ByteIndex = 0;
    }
    // Codes are cut only from bytes the window received.
    if ((ByteIndex * 8 + BitOffset + Width) > Received * 8) {
      return kUsedUp;
    }
    uint32_t Value = Window[ByteIndex] | Window[ByteIndex + 1] << 8 | Window[ByteIndex + 2] << 16;
    BitPos = ByteIndex * 8 + BitOffset + Width;
    return (int)((Value >> BitOffset) & ((1u << Width) - 1));
  }

  void SkipRestOfData() {
    if (BlockEnded || !Skip((size_t)SubBlockLeft)) {
      return;
    }
    for (;;) {
      uint8_t Size;
      if (!Take(Size) || Size == 0 || !Skip(Size)) {
        return;
      }
    }
  }

  int DecodeImage() {
    uint8_t Minimum;
    if (!Take(Minimum)) {
      return -4;
    }
    if (Minimum < 2 || Minimum > 9) {
      return -3;
    }
    const int Clear = 1 << Minimum, End = Clear + 1, FirstFree = Clear + 2;
    int Width = Minimum + 1, NextFree = FirstFree;
    BitPos = kWindow * 8;
    SubBlockLeft = 0;
    BlockEnded = false;
    Received = 0;
    auto Ended = [&] {
      SkipRestOfData();
      return 0;
    };
    auto UsedUp = [&] { return gGifFrame.FrameEnded != 0 ? Ended() : -4; };
    int Code = ReadCode(Width);
    if (Code == End) {
      return Ended();
    }
    if (Exhausted && Code >= 0) {
      return -4;
    }
    bool Fresh = true;
    for (;;) {
      if (Code == Clear) {
        Width = Minimum + 1;
        NextFree = FirstFree;
        do {
          Code = ReadCode(Width);
        } while (Code == Clear);
        Fresh = true;
      }
      if (Code == kStreamEnded) {
        return -4;
      }
      if (Code == kUsedUp) {
        return UsedUp();
      }
      if (Code == End) {
        return Ended();
      }
      if (Fresh) {
        GifPutPixel((UINT8)Code);
        PrevCode = Code;
        FirstChar = (uint8_t)Code;
        Fresh = false;
      } else {
        std::vector<uint8_t> Stack;
        int Walk = Code;
        if (Code >= NextFree) {
          Stack.push_back(FirstChar);
          Walk = PrevCode;
        }
        while (Walk >= FirstFree) {
          if (Stack.size() == 4096) {
            return -4;
          }
          Stack.push_back(Suffix[Walk]);
          Walk = Prefix[Walk];
        }
        if (Stack.size() == 4096) {
          return -4;
        }
        Stack.push_back((uint8_t)Walk);
        FirstChar = (uint8_t)Walk;
        for (auto It = Stack.rbegin(); It != Stack.rend(); ++It) {
          GifPutPixel(*It);
        }
        if (NextFree < 4096) {
          Prefix[NextFree] = (uint16_t)PrevCode;
          Suffix[NextFree] = FirstChar;
          NextFree++;
          if (NextFree >= (1 << Width) && Width < 12) {
            Width++;
          }
        }
        PrevCode = Code;
      }
      Code = ReadCode(Width);
    }
  }

  const uint8_t *Pos = nullptr;
  uint32_t Left = 0;
  uint8_t Window[kWindow] = {};
  int BitPos = 0, SubBlockLeft = 0, Received = 0;
  bool BlockEnded = false, Exhausted = false;
  // Kept from image to image and pass to pass, as the module's table is.
  uint16_t Prefix[4096] = {};
  uint8_t Suffix[4096] = {};
  int PrevCode = 0;
  uint8_t FirstChar = 0;
};

struct Outcome {
  std::vector<PassResult> Passes;
  bool Exhausted = false;
  // The pass after which DataExhausted was first set (-1: never).
  int ExhaustedAfterPass = -1;
};

constexpr int kPasses = 3;

Outcome Decoder(const std::vector<uint8_t> &Gif) {
  ResetDecoder();
  Outcome O;
  GuardedScreen Screen;
  for (int Pass = 0; Pass < kPasses; Pass++) {
    O.Passes.push_back(RunPass(Gif, Screen));
    if (gGifLzw.DataExhausted != 0 && O.ExhaustedAfterPass < 0) {
      O.ExhaustedAfterPass = Pass;
    }
  }
  EXPECT_TRUE(Screen.GuardsIntact());
  O.Exhausted = gGifLzw.DataExhausted != 0;
  return O;
}

Outcome Reference(const std::vector<uint8_t> &Gif) {
  ResetDecoder();
  Outcome O;
  GuardedScreen Screen;
  auto Reading = std::make_unique<WindowReading>();
  for (int Pass = 0; Pass < kPasses; Pass++) {
    O.Passes.push_back(Reading->Pass(Gif, Screen));
    if (Reading->DataExhausted() && O.ExhaustedAfterPass < 0) {
      O.ExhaustedAfterPass = Pass;
    }
  }
  O.Exhausted = Reading->DataExhausted();
  return O;
}

size_t Drawn(const std::vector<uint32_t> &Screen) {
  return (size_t)std::count_if(Screen.begin(), Screen.end(),
                               [](uint32_t Word) { return Word != GuardedScreen::kStart; });
}

// Every call's result, the screen after every call of every pass, and when the data
// counted as exhausted, equal.
void ExpectSameAsReference(const std::vector<uint8_t> &Gif, const std::string &What) {
  Outcome Want = Reference(Gif), Got = Decoder(Gif);
  ASSERT_EQ(Got.Passes.size(), Want.Passes.size()) << What;
  for (size_t Pass = 0; Pass < Want.Passes.size(); Pass++) {
    const PassResult &W = Want.Passes[Pass], &G = Got.Passes[Pass];
    ASSERT_EQ(G.Header, W.Header) << What << ", pass " << Pass;
    ASSERT_EQ(G.Results, W.Results) << What << ", pass " << Pass;
    for (size_t Call = 0; Call < W.Frames.size(); Call++) {
      ASSERT_TRUE(G.Frames[Call] == W.Frames[Call])
          << What << ", pass " << Pass << ", call " << Call << ": " << Drawn(G.Frames[Call])
          << " pixels drawn, the 64-byte window draws " << Drawn(W.Frames[Call]);
    }
  }
  EXPECT_EQ(Got.ExhaustedAfterPass, Want.ExhaustedAfterPass) << What;
}

// Where the first image's data (its minimum code size byte) begins: after the header,
// the global table and the descriptor, in files of one image without extensions.
size_t DataStart(const std::vector<uint8_t> &Gif) {
  size_t At = 13 + ((Gif[10] & 0x80) != 0 ? 3 * (2u << (Gif[10] & 7)) : 0);
  return At + 10;
}

std::vector<uint8_t> Noise(size_t Count, uint32_t Colours, uint32_t Seed) {
  std::vector<uint8_t> Out(Count);
  uint32_t State = Seed;
  for (size_t Index = 0; Index < Count; Index++) {
    State = State * 1103515245u + 12345u;
    // Runs of equal indices make long strings as well as short ones.
    Out[Index] = (State >> 16) % 4 == 0 || Index == 0 ? (uint8_t)((State >> 8) % Colours) : Out[Index - 1];
  }
  return Out;
}

GifWriter OneImage(uint16_t Width, uint16_t Height, uint32_t Colours, std::vector<uint8_t> Indices,
                   bool Interlaced = false, std::vector<size_t> SubBlockSizes = {}) {
  GifWriter W(Width, Height, Palette(Colours));
  ImageSpec Spec;
  Spec.Width = Width;
  Spec.Height = Height;
  Spec.Interlaced = Interlaced;
  Spec.Indices = std::move(Indices);
  Spec.Lzw.SubBlockSizes = std::move(SubBlockSizes);
  W.Image(Spec);
  return W;
}

TEST(GifWindow, ImageCut100BytesIntoItsDataDrawsWhatTheFirstWindowHolds) {
  // Every code of the first row is a literal of 9 bits: the first window's 61 bytes
  // before its refill point give the clear code and 54 literals; the refill then needs
  // bytes the file no longer has.
  std::vector<uint8_t> Indices(64 * 64);
  for (size_t Index = 0; Index < Indices.size(); Index++) {
    Indices[Index] = (uint8_t)((Index % 64 + 3 * (Index / 64)) % 256);
  }
  GifWriter W = OneImage(64, 64, 256, Indices);
  W.Trailer();
  std::vector<uint8_t> Cut = W.Truncated(DataStart(W.Bytes()) + 100);
  Outcome Got = Decoder(Cut);
  ASSERT_EQ(Got.Passes[0].Results, std::vector<uint32_t>{GIF_FRAME_FAILED});
  EXPECT_EQ(Drawn(Got.Passes[0].Frames[0]), 54u);
  // The first 54 pixels of the top row, in the colours of their indices 0..53.
  std::vector<uint32_t> Row(Got.Passes[0].Frames[0].begin(), Got.Passes[0].Frames[0].begin() + 54);
  std::vector<uint32_t> Want;
  for (uint32_t Index = 0; Index < 54; Index++) {
    Want.push_back(PixelWord((uint8_t)Index, (uint8_t)(255 - Index), (uint8_t)(Index * 7)));
  }
  EXPECT_EQ(Row, Want);
  EXPECT_EQ(Got.ExhaustedAfterPass, 0);
  // Every later pass is refused at the same image and draws nothing new.
  EXPECT_EQ(Got.Passes[2].Results, std::vector<uint32_t>{GIF_FRAME_FAILED});
  EXPECT_EQ(Got.Passes[2].Frames[0], Got.Passes[0].Frames[0]);
  ExpectSameAsReference(Cut, "64x64 cut 100 bytes into its data");
}

// One file per kind of image data, cut at every byte (or every few bytes) from the
// start of its data to its end, and the whole file: before the refill point, between
// it and the window's end, inside a size byte, right after the terminator.
TEST(GifWindow, EveryCutReadsAsTheWindowDoes) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Gif;
    size_t Step; // cut every Step bytes
  };
  std::vector<Case> Cases;
  {
    GifWriter W = OneImage(48, 40, 256, Noise(48 * 40, 256, 1));
    Cases.push_back({"8-bit noise", W.Trailer().Bytes(), 1});
  }
  {
    GifWriter W = OneImage(64, 64, 4, Noise(64 * 64, 4, 2), false, {7, 1, 255, 64, 61});
    Cases.push_back({"2-bit, odd sub-blocks", W.Trailer().Bytes(), 1});
  }
  {
    GifWriter W = OneImage(40, 37, 16, Noise(40 * 37, 16, 3), true);
    Cases.push_back({"4-bit interlaced", W.Trailer().Bytes(), 1});
  }
  {
    // An animation: a cut in a later image latches for every image after it and for
    // every later pass; a file cut between images fails without exhausting the data.
    GifWriter W(32, 32, Palette(128));
    for (uint32_t Frame = 0; Frame < 4; Frame++) {
      ImageSpec Spec = Pattern((uint16_t)(Frame * 3), 0, 29, 32, 128);
      Spec.Indices = Noise(29 * 32, 128, 10 + Frame);
      W.GraphicControl(5, Frame == 2 ? std::optional<uint8_t>(7) : std::nullopt).Image(Spec);
    }
    Cases.push_back({"animation", W.Trailer().Bytes(), 3});
  }
  {
    // Data that ends without an end code, and data after the end code.
    std::vector<uint8_t> Indices = Noise(30 * 20, 32, 4);
    GifWriter W(30, 20, Palette(32));
    ImageSpec First = Pattern(0, 0, 30, 20, 32);
    First.Indices = Indices;
    First.Lzw.EndCode = false;
    ImageSpec Second = First;
    Second.Lzw.EndCode = true;
    Second.Lzw.AfterEndCode = std::vector<uint8_t>(150, 0x5A);
    W.Image(First).GraphicControl(3).Image(Second);
    Cases.push_back({"no end code, then data after it", W.Trailer().Bytes(), 1});
  }
  for (const Case &C : Cases) {
    for (size_t Length = DataStart(C.Gif); Length <= C.Gif.size(); Length += C.Step) {
      ExpectSameAsReference(std::vector<uint8_t>(C.Gif.begin(), C.Gif.begin() + (long)Length),
                            std::string(C.Name) + " cut at " + std::to_string(Length) + " of " +
                                std::to_string(C.Gif.size()));
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
    ExpectSameAsReference(C.Gif, std::string(C.Name) + " whole");
  }
}

std::vector<uint8_t> ReadCorpusFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The public corpus's cut-off files, read in place. The pixels each draws through the
// 64-byte window are pinned as well, so a change to the reading itself shows.
TEST(GifWindow, PublicCorpusTruncatedFilesReadAsTheWindowDoes) {
  const std::filesystem::path Dir = FW_GIF_CORPUS_DIR;
  if (!std::filesystem::is_directory(Dir)) {
    GTEST_SKIP() << "no public corpus at " << Dir;
  }
  struct Case {
    const char *File;
    size_t Drawn;       // after the first pass
    bool Exhausted;     // the stream ran out inside image data
  };
  const Case Cases[] = {
      {"trunc_harvesters_50pct.gif", 510498, true},
      {"wuffs_hippopotamus.interlaced.truncated.gif", 183, true},
      {"notrailer_photo_800x600.gif", 480000, false},
      {"wuffs_artificial-gif_pixel-data-not-enough.gif", 1, false},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Gif = ReadCorpusFile((Dir / C.File).string());
    ASSERT_FALSE(Gif.empty()) << C.File;
    ExpectSameAsReference(Gif, C.File);
    Outcome Got = Decoder(Gif);
    EXPECT_EQ(Drawn(Got.Passes[0].Frames.back()), C.Drawn) << C.File;
    EXPECT_EQ(Got.Exhausted, C.Exhausted) << C.File;
  }
}

} // namespace
