// Frame pixel writer: colour indices in image order to pixels of the logical-screen
// buffer, in plain row order or in the four interlace passes.
//
// Indices arrive in runs and are stored a row segment at a time. The part of a run
// that lies outside the logical screen, and everything after the image's last row,
// is dropped: a frame rectangle comes from the file and may reach anywhere, while
// the buffer holds exactly ScreenWidth x ScreenHeight pixels.
#include "GifDecoder.h"

namespace {

// First row of each interlace pass, counted from the frame top, and the step between
// rows of a pass.
const UINT32 mInterlaceStart[4] = {0, 4, 2, 1};
const UINT32 mInterlaceStep[4] = {8, 8, 4, 2};

VOID StoreOpaque(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Destination, const UINT8 *Indices, UINT32 Count,
                 const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Palette) {
  // Native-width indices and the bound of whole groups up front: the loop's own
  // bookkeeping is then one add and one comparison per eight.
  const UINTN Whole = Count & ~(UINTN)7;
  UINTN Index = 0;
  // Eight indices per load: the table lookups then share the load ports with the
  // stores only.
  for (; Index < Whole; Index += 8) {
    UINT64 Eight;
    __builtin_memcpy(&Eight, Indices + Index, sizeof(Eight));
    if (Eight == (Eight & 0xFF) * 0x0101010101010101ULL) {
      // Eight of one colour, common in logos: the entry is looked up once and
      // stored two pixels at a time.
      UINT32 Word;
      __builtin_memcpy(&Word, &Palette[(UINT8)Eight], sizeof(Word));
      UINT64 Two = Word | ((UINT64)Word << 32);
      for (UINTN Lane = 0; Lane < 8; Lane += 2) {
        __builtin_memcpy(&Destination[Index + Lane], &Two, sizeof(Two));
      }
      continue;
    }
    // Each index read again as a byte: cheaper than cutting it from the word.
    for (UINTN Lane = Index; Lane < Index + 8; Lane++) {
      Destination[Lane] = Palette[Indices[Lane]];
    }
  }
  for (; Index < Count; Index++) {
    Destination[Index] = Palette[Indices[Index]];
  }
}

// Out of line: inside the row loop, its constants and cursors would not all stay in
// registers.
__attribute__((noinline)) VOID StoreTransparent(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Destination,
                                                const UINT8 *Indices, UINT32 Count,
                                                const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Palette,
                                                UINT8 Transparent) {
  const UINT64 Ones = 0x0101010101010101ULL;
  const UINT64 Spread = Ones * Transparent;
  const UINTN Whole = Count & ~(UINTN)7;
  UINTN Index = 0;
  // Eight indices at a time: the frames of an animation are mostly transparent, or
  // mostly not, in long runs.
  for (; Index < Whole; Index += 8) {
    UINT64 Eight;
    __builtin_memcpy(&Eight, Indices + Index, sizeof(Eight));
    // A byte of Differ is zero exactly where the index is the transparent one.
    UINT64 Differ = Eight ^ Spread;
    if (Differ == 0) {
      continue;
    }
    if (((Differ - Ones) & ~Differ & (Ones << 7)) == 0) {
      // No zero byte: all eight are drawn.
      for (UINTN Lane = Index; Lane < Index + 8; Lane++) {
        Destination[Lane] = Palette[Indices[Lane]];
      }
      continue;
    }
    for (UINTN Lane = Index; Lane < Index + 8; Lane++) {
      if (Indices[Lane] != Transparent) {
        Destination[Lane] = Palette[Indices[Lane]];
      }
    }
  }
  for (; Index < Count; Index++) {
    UINT8 Colour = Indices[Index];
    if (Colour != Transparent) {
      Destination[Index] = Palette[Colour];
    }
  }
}

// The cursor has passed the frame's last column: on to the image's next row.
VOID NextRow(VOID) {
  GIF_FRAME_STATE &Frame = gGifFrame;
  Frame.CursorX = Frame.FrameLeft;
  if (Frame.Interlaced == 0) {
    Frame.CursorY++;
  } else {
    Frame.CursorY += mInterlaceStep[Frame.Pass];
    // A pass whose first row lies below the image's last row is passed over.
    while (Frame.CursorY > Frame.FrameBottom && Frame.Pass < 3) {
      Frame.Pass++;
      Frame.CursorY = Frame.FrameTop + mInterlaceStart[Frame.Pass];
    }
  }
  if (Frame.CursorY > Frame.FrameBottom) {
    Frame.FrameEnded = 1;
  }
  Frame.PixelIndex = Frame.CursorY * gGifState.Stride + Frame.FrameLeft;
}

} // namespace

VOID GifBeginFrame(IN UINT16 Left, IN UINT16 Top, IN UINT16 Width, IN UINT16 Height,
                   IN BOOLEAN Interlaced) {
  GIF_FRAME_STATE &Frame = gGifFrame;
  Frame.FrameLeft = Frame.CursorX = Left;
  Frame.FrameTop = Frame.CursorY = Top;
  // Left and Top are at most 65535, so neither sum wraps; a width or height of 0
  // makes an empty frame rather than a last column before the first.
  Frame.FrameRight = (UINT32)Left + Width - 1;
  Frame.FrameBottom = (UINT32)Top + Height - 1;
  Frame.Interlaced = Interlaced ? 1 : 0;
  Frame.Pass = 0;
  Frame.FrameEnded = (Width == 0 || Height == 0) ? 1 : 0;
  Frame.PixelIndex = (UINT32)Top * gGifState.Stride + Left;
  if (Frame.FrameEnded != 0) {
    gGifState.Findings |= GIF_FINDING_EMPTY_FRAME;
  } else if (Frame.FrameRight >= gGifState.ScreenWidth ||
             Frame.FrameBottom >= gGifState.ScreenHeight) {
    gGifState.Findings |= GIF_FINDING_CLIPPED;
  }
}

VOID GifPutPixels(IN CONST UINT8 *Indices, IN UINT32 Count) {
  GIF_FRAME_STATE &Frame = gGifFrame;
  const GIF_DECODER_STATE &State = gGifState;
  // Indices are 0..255: a transparent index outside that range matches none.
  BOOLEAN Opaque = (BOOLEAN)(State.TransparentIndex < 0 || State.TransparentIndex > 255);
  UINT8 Transparent = (UINT8)State.TransparentIndex;
  while (Count > 0) {
    if (Frame.FrameEnded != 0) {
      gGifState.Findings |= GIF_FINDING_EXCESS_PIXELS;
      return;
    }
    // CursorX <= FrameRight here, and FrameRight < 2^17: no wrap.
    UINT32 RowLeft = Frame.FrameRight - Frame.CursorX + 1;
    UINT32 Run = Count < RowLeft ? Count : RowLeft;
    if (Frame.Interlaced == 0 && Frame.CursorX == 0 && RowLeft == State.Stride &&
        State.Stride == State.ScreenWidth && Count > RowLeft &&
        Frame.CursorY < State.ScreenHeight) {
      // The rows of a frame as wide as the screen lie back to back in the buffer: the
      // whole rows waiting that both the frame and the screen hold go in one store, as
      // row after row would. (Width and rows are below 2^16: the product fits.)
      UINT32 LastRow = Frame.FrameBottom < State.ScreenHeight - 1 ? Frame.FrameBottom
                                                                   : State.ScreenHeight - 1;
      UINT32 Rows = Count / RowLeft;
      Rows = Rows < LastRow - Frame.CursorY + 1 ? Rows : LastRow - Frame.CursorY + 1;
      Run = Rows * RowLeft;
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Row = State.PixelBuffer + (UINTN)Frame.CursorY * State.Stride;
      if (Opaque) {
        StoreOpaque(Row, Indices, Run, State.ActivePalette);
      } else {
        StoreTransparent(Row, Indices, Run, State.ActivePalette, Transparent);
      }
      Indices += Run;
      Count -= Run;
      Frame.CursorY += Rows;
      Frame.PixelIndex += Run;
      if (Frame.CursorY > Frame.FrameBottom) {
        Frame.FrameEnded = 1;
      }
      continue;
    }
    if (Frame.CursorY < State.ScreenHeight && Frame.CursorX < State.ScreenWidth) {
      UINT32 ScreenLeft = State.ScreenWidth - Frame.CursorX;
      UINT32 Visible = Run < ScreenLeft ? Run : ScreenLeft;
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Row =
          State.PixelBuffer + (UINTN)Frame.CursorY * State.Stride + Frame.CursorX;
      if (Opaque) {
        StoreOpaque(Row, Indices, Visible, State.ActivePalette);
      } else {
        StoreTransparent(Row, Indices, Visible, State.ActivePalette, Transparent);
      }
    }
    Indices += Run;
    Count -= Run;
    Frame.CursorX += Run;
    Frame.PixelIndex += Run;
    if (Frame.CursorX > Frame.FrameRight) {
      NextRow();
    }
  }
}

VOID GifPutPixel(IN UINT8 Index) { GifPutPixels(&Index, 1); }
