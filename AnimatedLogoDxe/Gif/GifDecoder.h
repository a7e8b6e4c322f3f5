// The boot logo's GIF decoder: the stream reader that walks the block structure, the
// LZW decoder, and the frame pixel writer, all working on one module-wide state.
//
// The logo is the one file this firmware parses that someone outside the firmware team
// supplies, so every bound is explicit: the string table never grows past 4096 entries,
// a prefix chain unwinds through at most 4096 stack slots, codes are cut only from bytes
// the input really delivered, and no pixel lands outside the logical-screen buffer.
//
// Not reentrant: one decoder per driver, driven in sequence from one place.
#pragma once

#include "../../Library/FirmwareServices/DxeProtocols.h"

#define GIF_PALETTE_ENTRIES 256
#define GIF_HEADER_SIZE 13
#define GIF_IMAGE_DESCRIPTOR_SIZE 9
#define GIF_GRAPHIC_CONTROL_SIZE 6

#define GIF_INTRODUCER_EXTENSION 0x21
#define GIF_INTRODUCER_IMAGE 0x2C
#define GIF_TRAILER 0x3B
#define GIF_LABEL_GRAPHIC_CONTROL 0xF9

#define GIF_TABLE_PRESENT 0x80   // global (header) or local (descriptor) colour table
#define GIF_TABLE_SIZE_MASK 0x07 // the table holds 2^(n+1) entries
#define GIF_INTERLACED 0x40      // image descriptor
#define GIF_TRANSPARENT_FLAG 0x01 // graphic control

// GifReadHeader: the header cannot be used.
#define GIF_HEADER_FAILED 0xFFFFFFFFU
// GifDecodeNextFrame: any failure. 0 is the trailer; 100 or more a delay in milliseconds.
#define GIF_FRAME_FAILED 0xFFFFFFFFU
#define GIF_MIN_FRAME_DELAY_MS 100

// GifLzwDecode results.
#define GIF_LZW_END 0
#define GIF_LZW_BAD_CODE_SIZE (-3)
#define GIF_LZW_DATA_ENDED (-4)

// GifReadCode results besides a code.
#define GIF_CODE_STREAM_ENDED (-1)
// The image data's block terminator was taken and the bytes the window really received
// are used up; what the window holds beyond them is left over from earlier fills.
#define GIF_CODE_DATA_USED_UP (-2)

#define GIF_LZW_MAX_WIDTH 12
#define GIF_LZW_TABLE_SIZE 4096 // 2^GIF_LZW_MAX_WIDTH
// The code window: 64 bytes, refilled once fewer than three unread bytes remain (at
// byte 61), so a code of at most 12 bits at any bit offset (19 bits) always lies inside
// one three-byte fetch. Each refill takes the bytes up to the window's end, so where
// the stream ends inside image data, this size decides which codes still arrive and
// at which code the data counts as exhausted.
#define GIF_CODE_WINDOW_SIZE 64
// Image data whose sub-blocks reach their block terminator inside the stream cannot
// run out, and the window's size then changes nothing but how often the fast loop
// stops for a refill: such data is read through a window this wide.
#define GIF_CODE_WINDOW_WIDE 128
// The byte index at which a window of Size bytes is refilled.
#define GIF_CODE_WINDOW_REFILL_AT(Size) ((Size) - 3)
// Decoded colour indices are gathered here and handed to the pixel writer in bulk once
// this many are waiting; one string (at most GIF_LZW_TABLE_SIZE bytes) can follow.
#define GIF_PENDING_FLUSH_AT 16384
// Strings are written eight or sixteen bytes at a time and may write up to fifteen
// bytes past their end (into positions not yet used).
#define GIF_PENDING_SLACK 16
// Ahead of the indices, the last indices of the previous pending buffer of the same
// image are kept, so strings that appeared just before a flush are still copied rather
// than rebuilt from the table.
#define GIF_PENDING_HISTORY 16384
#define GIF_PENDING_SIZE                                                                     \
  (GIF_PENDING_HISTORY + GIF_PENDING_FLUSH_AT + GIF_LZW_TABLE_SIZE + GIF_PENDING_SLACK)
// Output positions (GIF_LZW_STATE.OutputBase) restart once they pass this, long
// before a 32-bit count could wrap.
#define GIF_OUTPUT_POSITION_LIMIT 0x7FFF0000U
// A string's last bytes are kept beside its entry in one 64-bit word, so a string is
// rebuilt from the table eight bytes per step.
#define GIF_STRING_CHUNK 8
// The LengthMinus1 of the clear and end codes, which stand for no string.
#define GIF_LZW_NOT_A_STRING 0xFFFF

// What the decoder met since the last GifReadHeader; read by the logo checking tool.
// Nothing in the driver acts on these bits.
#define GIF_FINDING_NO_TRAILER 0x0001        // the stream ended where a block was due
#define GIF_FINDING_TRUNCATED 0x0002         // the stream ended inside a block or image data
#define GIF_FINDING_STRAY_BYTE 0x0004        // a byte that starts no block
#define GIF_FINDING_BAD_CODE_SIZE 0x0008     // minimum code size outside 2..9
#define GIF_FINDING_CLIPPED 0x0010           // a frame reaches past the logical screen
#define GIF_FINDING_EMPTY_FRAME 0x0020       // a frame of width or height 0
#define GIF_FINDING_EXCESS_PIXELS 0x0040     // pixels after the last row, dropped
#define GIF_FINDING_TRAILING_DATA 0x0080     // data after the end code, skipped
#define GIF_FINDING_NO_END_CODE 0x0100       // image data used up without an end code
#define GIF_FINDING_BAD_STRING 0x0200        // a prefix chain longer than the stack (a cycle)
#define GIF_FINDING_STALE_LOCAL_TABLE 0x0400 // drawn with an earlier image's local table
#define GIF_FINDING_NO_LEADING_CLEAR 0x0800  // first code of an image was not the clear code
#define GIF_FINDING_EXHAUSTED_EARLIER 0x1000 // an image refused: input ran out in an earlier one

// Cursor over the GIF bytes, logical screen, colour tables and destination.
typedef struct {
  const UINT8 *StreamPos; // next unread byte
  UINT32 StreamLeft;      // bytes left from StreamPos on
  UINT32 ScreenWidth;     // 0..65535
  UINT32 ScreenHeight;    // 0..65535
  // Entries: Blue, Green, Red, Reserved. Reserved is never written and stays 0.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL GlobalPalette[GIF_PALETTE_ENTRIES];
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL LocalPalette[GIF_PALETTE_ENTRIES];
  UINT32 GlobalPaletteSize;                      // 0 when the file has no global table
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *ActivePalette;  // GlobalPalette or LocalPalette
  UINT32 GlobalPaletteActive;                    // 1 while ActivePalette is GlobalPalette
  INT32 TransparentIndex;                        // -1: none (matches no index 0..255)
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *PixelBuffer;    // ScreenWidth x ScreenHeight elements
  UINT32 Stride;                                 // pixels per buffer row
  UINT32 Findings;                               // GIF_FINDING_* since GifReadHeader
} GIF_DECODER_STATE;

// One string-table entry: the string of code c is the string of Prefix followed by
// Suffix; codes below FirstFree stand for their own low byte.
typedef struct {
  UINT16 Prefix; // 0..4095
  UINT8 Suffix;
  UINT8 Reserved;
} GIF_STRING_ENTRY;
static_assert(sizeof(GIF_STRING_ENTRY) == 4, "string table entry");

// What the decoder knows of the string of code c besides its entry, in three arrays
// indexed by code (GIF_LZW_STATE.StringTail, StringInfo, StringOutput): each read is one
// scaled load. Valid for codes below NextFree while the table is "clean" (see
// GIF_LZW_STATE), and for the literals of the current image. The string is the string
// of its chunk prefix (a whole number of chunks long) followed by its tail, the last
// 1..GIF_STRING_CHUNK bytes, held in StringTail in byte order (byte 0 first) with zeros
// above them.
// StringInfo: LengthMinus1 in bits 15:0, the chunk prefix in bits 31:16.
#define GIF_STRING_LENGTH_MASK 0xFFFFU
#define GIF_STRING_PREFIX_SHIFT 16

typedef struct {
  // Code reader.
  UINT8 CodeWindow[GIF_CODE_WINDOW_WIDE]; // byte 0 holds the lowest bits
  // Of this image: GIF_CODE_WINDOW_SIZE, or GIF_CODE_WINDOW_WIDE for data that reaches
  // its block terminator.
  UINT32 WindowSize;
  INT32 BitPos;         // bit of the next code in CodeWindow, 0..WindowSize * 8
  INT32 SubBlockLeft;   // data bytes not yet taken from the current sub-block
  UINT32 BlockEnded;    // the image data's block terminator has been taken
  UINT32 DataExhausted; // the stream ran out inside image data; never cleared
  UINT32 WindowFill;    // bytes of CodeWindow, from 0, that really came from the input
  // Decoder.
  INT32 CodeWidth;     // minimum + 1 .. 12
  UINT32 ClearCode;    // 2^minimum code size
  UINT32 EndCode;      // ClearCode + 1
  UINT32 FirstFree;    // ClearCode + 2
  UINT32 NextFree;     // code the next new entry receives, at most 4096
  UINT32 WidthLimit;   // 2^CodeWidth
  UINT32 PrevCode;     // code read before the current one
  UINT32 FirstChar;    // first byte of the string decoded last
  // 1 while every entry written since the table was last reset points to a lower
  // code: string lengths are then known and chains are finite. Malformed data that
  // links an entry to itself or upwards turns it off until the next reset.
  UINT32 TableClean;
  UINT32 OutputBase; // output position after the last pending buffer; see NextFloor
  UINT64 StringTail[GIF_LZW_TABLE_SIZE];
  UINT32 StringInfo[GIF_LZW_TABLE_SIZE];
  // Where the string last appeared in the decoded output, counted like OutputBase;
  // not in the pending buffer: no longer held. Used for strings longer than a chunk.
  UINT32 StringOutput[GIF_LZW_TABLE_SIZE];
  GIF_STRING_ENTRY StringTable[GIF_LZW_TABLE_SIZE];
  UINT8 UnwindStack[GIF_LZW_TABLE_SIZE]; // for strings of an unclean table
  // The kept history, then decoded indices not yet handed to the writer.
  UINT8 Pending[GIF_PENDING_SIZE];
} GIF_LZW_STATE;
static_assert(__builtin_offsetof(GIF_LZW_STATE, StringTail) % 8 == 0, "tails in whole words");
static_assert(sizeof(GIF_LZW_STATE) < 128 * 1024, "decoder tables stay small");

typedef struct {
  UINT32 PixelIndex;  // buffer element of the next pixel
  UINT32 CursorX;     // logical-screen column of the next pixel
  UINT32 CursorY;     // logical-screen row of the next pixel
  UINT32 FrameLeft;
  UINT32 FrameTop;
  UINT32 FrameRight;  // last column, Left + Width - 1
  UINT32 FrameBottom; // last row, Top + Height - 1
  UINT32 Interlaced;
  UINT32 Pass;        // interlace pass 0..3
  UINT32 FrameEnded;  // every row of the image was written; later pixels are dropped
} GIF_FRAME_STATE;

extern GIF_DECODER_STATE gGifState;
extern GIF_LZW_STATE gGifLzw;
extern GIF_FRAME_STATE gGifFrame;

// Starts a pass over the GIF at Data (Length bytes). Returns ScreenWidth << 16 |
// ScreenHeight, or GIF_HEADER_FAILED when fewer than 13 bytes are present, the
// signature is neither GIF87a nor GIF89a, or the global table is cut short.
UINT32 GifReadHeader(IN CONST UINT8 *Data, IN UINT32 Length);

// Decodes into Buffer (ScreenWidth x ScreenHeight pixels) up to the next graphic
// control extension with a non-zero delay (returns the delay in ms, at least 100),
// up to the trailer (returns 0), or up to a failure (returns GIF_FRAME_FAILED).
UINT32 GifDecodeNextFrame(IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer);

// Decodes one image's data (minimum code size and sub-blocks) from the stream cursor
// into the frame set up by GifBeginFrame. Returns GIF_LZW_END, GIF_LZW_BAD_CODE_SIZE
// or GIF_LZW_DATA_ENDED.
INT32 GifLzwDecode(VOID);

// The next code from the image data, GIF_CODE_STREAM_ENDED (DataExhausted is then 1)
// or GIF_CODE_DATA_USED_UP.
INT32 GifReadCode(VOID);

// Prepares the pixel writer for one image of the given rectangle.
VOID GifBeginFrame(IN UINT16 Left, IN UINT16 Top, IN UINT16 Width, IN UINT16 Height,
                   IN BOOLEAN Interlaced);

// Writes Count colour indices, in image order, through the active table into the
// frame; the transparent index leaves its element unchanged. Pixels outside the
// logical screen, or after the image's last row, are dropped.
VOID GifPutPixels(IN CONST UINT8 *Indices, IN UINT32 Count);

// One pixel; the decoder itself always writes in bulk.
VOID GifPutPixel(IN UINT8 Index);

// Takes one byte through the stream cursor; FALSE, with nothing changed, when none
// is left.
static inline BOOLEAN GifTakeByte(OUT UINT8 *Byte) {
  if (gGifState.StreamLeft == 0) {
    return FALSE;
  }
  *Byte = *gGifState.StreamPos;
  gGifState.StreamPos++;
  gGifState.StreamLeft--;
  return TRUE;
}

// Takes Count bytes, as Count single takes would: when fewer are left, the rest of
// the stream is taken (and stored up to where it ends) and the result is FALSE.
BOOLEAN GifTakeBytes(OUT UINT8 *Destination, IN UINT32 Count);

// Drops Count bytes as GifTakeBytes would take them.
BOOLEAN GifSkipBytes(IN UINT32 Count);
