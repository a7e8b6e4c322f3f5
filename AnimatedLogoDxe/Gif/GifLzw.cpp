// LZW decoder of GIF image data: a code reader over a 64-byte window that takes
// sub-block bytes through the stream cursor in bulk, and the string table. Data that
// runs whole up to its block terminator is read through a 128-byte window instead:
// the codes, the bytes taken and the result are the same, with half the refills.
//
// Speed: decoded strings are written straight into a pending-index buffer, because a
// clean table knows every string's length; the pixel writer then converts the pending
// indices a row segment at a time. A string of up to eight bytes is one 64-bit store
// of the tail kept beside its entry; a longer one is copied from where it last
// appeared while that is still held, else rebuilt from its chain eight bytes per step.
// Only data that links table entries upwards (malformed, or depending on stale entries
// of an earlier image) takes the general path through the separate unwind stack, whose
// 4096 slots bound every chain. The stream positions and pixels are those of the plain
// one-pixel-at-a-time algorithm.
#include "GifDecoder.h"

namespace {

const UINT32 mCodeMask[GIF_LZW_MAX_WIDTH + 1] = {0,   1,   3,    7,    15,   31,  63,
                                                 127, 255, 511, 1023, 2047, 4095};

#define LZW_INDEX_MASK (GIF_LZW_TABLE_SIZE - 1)

BOOLEAN StreamEndedInData(VOID) {
  gGifLzw.DataExhausted = 1;
  gGifState.Findings |= GIF_FINDING_TRUNCATED;
  return FALSE;
}

// Moves the unread bytes from ByteIndex (the refill point or more) to the front of the
// window and fills it up to its end from the image's sub-blocks; after the block
// terminator nothing more is taken. FALSE when the stream ran out (DataExhausted is
// then set).
// The fast refill's copy of Free (Size - 3 .. Size) bytes into a window of Size bytes:
// eight at a time, the last eight overlapping the chunks before them.
template <UINT32 Size>
__attribute__((always_inline)) inline VOID FillWindow(UINT8 *Window, const UINT8 *Source, UINT32 Free) {
  static_assert(Size % 8 == 0 && GIF_CODE_WINDOW_REFILL_AT(Size) >= Size - 8,
                "the last eight overlap the chunks before them");
  for (UINT32 Offset = 0; Offset < Size - 8; Offset += 8) {
    __builtin_memcpy(Window + Offset, Source + Offset, 8);
  }
  __builtin_memcpy(Window + Free - 8, Source + Free - 8, 8);
}

__attribute__((noinline)) BOOLEAN RefillWindow(UINT32 ByteIndex) {
  GIF_LZW_STATE &Lzw = gGifLzw;
  const UINT32 WindowSize = Lzw.WindowSize; // GIF_CODE_WINDOW_SIZE or GIF_CODE_WINDOW_WIDE
  UINT32 Keep = WindowSize - ByteIndex;     // 0..3
  for (UINT32 Index = 0; Index < Keep; Index++) {
    Lzw.CodeWindow[Index] = Lzw.CodeWindow[ByteIndex + Index];
  }
  UINT32 Received = Lzw.WindowFill > ByteIndex ? Lzw.WindowFill - ByteIndex : 0;
  UINT32 Free = WindowSize - Keep; // at least the refill point
  if ((UINT32)Lzw.SubBlockLeft >= Free && gGifState.StreamLeft >= Free) {
    // The usual case, the window filled from inside one sub-block: the same bytes
    // the loop below would take.
    const UINT8 *Source = gGifState.StreamPos;
    UINT8 *Window = &Lzw.CodeWindow[Keep];
    if (WindowSize == GIF_CODE_WINDOW_WIDE) {
      FillWindow<GIF_CODE_WINDOW_WIDE>(Window, Source, Free);
    } else {
      FillWindow<GIF_CODE_WINDOW_SIZE>(Window, Source, Free);
    }
    gGifState.StreamPos = Source + Free;
    gGifState.StreamLeft -= Free;
    Lzw.SubBlockLeft -= (INT32)Free;
    // Bytes kept from an earlier fill may be left-overs; new bytes arrive only while
    // none are (see below).
    Lzw.WindowFill = Received + Free;
    return TRUE;
  }
  UINT32 Position = Keep;
  while (Position < WindowSize) {
    if (Lzw.SubBlockLeft == 0) {
      if (Lzw.BlockEnded != 0) {
        break;
      }
      UINT8 Size;
      if (!GifTakeByte(&Size)) {
        return StreamEndedInData();
      }
      Lzw.SubBlockLeft = Size;
      if (Size == 0) {
        Lzw.BlockEnded = 1;
        break;
      }
    }
    UINT32 Room = WindowSize - Position;
    UINT32 Want = (UINT32)Lzw.SubBlockLeft < Room ? (UINT32)Lzw.SubBlockLeft : Room;
    if (!GifTakeBytes(&Lzw.CodeWindow[Position], Want)) {
      return StreamEndedInData();
    }
    Position += Want;
    Lzw.SubBlockLeft -= (INT32)Want;
  }
  // Bytes kept from an earlier fill may themselves be left-overs; new bytes arrive
  // only while none are, so the received ones always form a prefix of the window.
  Lzw.WindowFill = Received + (Position - Keep);
  return TRUE;
}

// Cuts the next code of Width bits at BitPos, refilling the window first when fewer
// than three unread bytes remain; BitPos moves past the code.
__attribute__((always_inline)) inline INT32 CutCode(UINT32 &BitPos, UINT32 Width) {
  UINT32 ByteIndex = BitPos >> 3;
  UINT32 BitOffset = BitPos & 7;
  if (ByteIndex >= GIF_CODE_WINDOW_REFILL_AT(gGifLzw.WindowSize)) {
    if (!RefillWindow(ByteIndex)) {
      return GIF_CODE_STREAM_ENDED;
    }
    ByteIndex = 0;
  }
  UINT32 CodeEnd = ByteIndex * 8 + BitOffset + Width;
  if (CodeEnd > gGifLzw.WindowFill * 8) {
    return GIF_CODE_DATA_USED_UP;
  }
  // ByteIndex is below the refill point: the four bytes read lie inside the window.
  const UINT8 *Bytes = &gGifLzw.CodeWindow[ByteIndex];
  UINT32 Value = (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) |
                 ((UINT32)Bytes[3] << 24);
  BitPos = CodeEnd;
  return (INT32)((Value >> BitOffset) & mCodeMask[Width]);
}

// TRUE when the image data at the stream cursor (its sub-blocks) reaches its block
// terminator inside the stream: no refill can then find the stream ended. Only looks;
// takes nothing. One step per sub-block, each over at least two bytes.
BOOLEAN DataReachesTerminator(VOID) {
  const UINT8 *Position = gGifState.StreamPos;
  UINT32 Left = gGifState.StreamLeft;
  while (Left != 0) {
    UINT32 Size = *Position;
    if (Size == 0) {
      return TRUE;
    }
    if (Size >= Left) {
      return FALSE; // the sub-block's data, or the size byte after it, is cut off
    }
    Position += Size + 1;
    Left -= Size + 1;
  }
  return FALSE;
}

// After the end code: the rest of the image data, up to and including its block
// terminator, so that the next block is read where it begins.
VOID SkipRestOfImageData(VOID) {
  GIF_LZW_STATE &Lzw = gGifLzw;
  BOOLEAN Extra = (BOOLEAN)(Lzw.WindowFill > ((UINT32)Lzw.BitPos + 7) / 8);
  if (Lzw.BlockEnded == 0) {
    Extra = (BOOLEAN)(Extra || Lzw.SubBlockLeft > 0);
    if (GifSkipBytes((UINT32)Lzw.SubBlockLeft)) {
      Lzw.SubBlockLeft = 0;
      for (;;) {
        UINT8 Size;
        if (!GifTakeByte(&Size)) {
          break;
        }
        if (Size == 0) {
          Lzw.BlockEnded = 1;
          break;
        }
        Extra = TRUE;
        if (!GifSkipBytes(Size)) {
          break;
        }
      }
    }
  }
  if (Extra) {
    gGifState.Findings |= GIF_FINDING_TRAILING_DATA;
  }
}

// The bit a code may end at to be cut straight from the window: before the refill point
// and within the bytes the window really received.
inline UINT32 FastCodeLimit(VOID) {
  UINT32 Received = gGifLzw.WindowFill * 8;
  UINT32 BeforeRefill = GIF_CODE_WINDOW_REFILL_AT(gGifLzw.WindowSize) * 8;
  return Received < BeforeRefill ? Received : BeforeRefill;
}

// Copies a string held earlier in the pending buffer forward, in chunks of sixteen
// bytes, or eight when it starts closer than sixteen before Destination. Source may run
// on into Destination (a string followed by its own first byte) as long as it starts
// at least eight bytes before it: every chunk then reads only bytes already in place.
// Up to fifteen bytes past Destination + Length are scribbled, all in positions not yet
// used (the buffer has the slack for it).
inline VOID CopyString(UINT8 *Destination, const UINT8 *Source, UINT32 Length) {
  UINT32 Offset = 0;
  if (Destination - Source >= 16) {
    do {
      UINT8 Chunk[16];
      __builtin_memcpy(Chunk, Source + Offset, sizeof(Chunk));
      __builtin_memcpy(Destination + Offset, Chunk, sizeof(Chunk));
      Offset += 16;
    } while (Offset < Length);
  } else {
    do {
      UINT64 Chunk;
      __builtin_memcpy(&Chunk, Source + Offset, sizeof(Chunk));
      __builtin_memcpy(Destination + Offset, &Chunk, sizeof(Chunk));
      Offset += 8;
    } while (Offset < Length);
  }
}

// Writes the string of Code (LengthMinus1 + 1 bytes) at Out from its chain: its tail
// first, then one whole chunk per step back. The step count comes from the length,
// not from the chain, so the walk ends whatever the records hold. Up to seven bytes
// past the string are scribbled. Only for a clean table, whose chains are that long.
inline VOID RebuildString(UINT8 *Out, UINT32 Code, UINT32 LengthMinus1) {
  const GIF_LZW_STATE &Lzw = gGifLzw;
  UINT8 *Chunk = Out + (LengthMinus1 & ~(UINT32)(GIF_STRING_CHUNK - 1));
  for (;;) {
    Code &= LZW_INDEX_MASK;
    __builtin_memcpy(Chunk, &Lzw.StringTail[Code], sizeof(UINT64));
    if (Chunk == Out) {
      return;
    }
    Chunk -= GIF_STRING_CHUNK;
    Code = Lzw.StringInfo[Code] >> GIF_STRING_PREFIX_SHIFT;
  }
}

// Writes the string of a clean table's Code, longer than a chunk, at offset At of the
// pending buffer: copied from where it last appeared if that is still held (it then
// lies at least a chunk back), else rebuilt from its chain. Records it as appearing
// there.
inline VOID WriteLongString(UINT32 Code, UINT8 *Pending, UINT32 At, UINT32 Floor) {
  GIF_LZW_STATE &Lzw = gGifLzw;
  Code &= LZW_INDEX_MASK;
  UINT32 LengthMinus1 = Lzw.StringInfo[Code] & GIF_STRING_LENGTH_MASK;
  UINT32 Held = Lzw.StringOutput[Code] - Floor;
  if (Held < At) {
    CopyString(Pending + At, Pending + Held, LengthMinus1 + 1);
  } else {
    RebuildString(Pending + At, Code, LengthMinus1);
  }
  Lzw.StringOutput[Code] = Floor + At;
}

// Adds entry Next of a clean table: the string of Prev followed by the byte First. Both
// callers have checked that Next is below 4096 and Prev below Next.
__attribute__((always_inline)) inline VOID AddString(UINTN Next, UINTN Prev, UINT32 First,
                                                     UINTN PrevAt, UINT32 Floor) {
  GIF_LZW_STATE &Lzw = gGifLzw;
  // One longer, same chunk prefix: LengthMinus1 is at most 4094 here, so nothing
  // carries into the prefix.
  UINT32 Info = Lzw.StringInfo[Prev] + 1;
  // The previous string's tail with the new byte above it. (Read from the output, where
  // the new string lies whole, the tail would cost fewer instructions but wait on the
  // store of the string just written: slower.)
  UINT64 Kept = Lzw.StringTail[Prev];
  if (__builtin_expect((Info & (GIF_STRING_CHUNK - 1)) == 0, 0)) {
    // The previous string fills its last chunk, which becomes the new string's prefix.
    // (The empty statement keeps this a branch: computed on every entry and selected,
    // it costs the short strings more than the rare jump.)
    __asm__ volatile("");
    Info = (Info & GIF_STRING_LENGTH_MASK) | ((UINT32)Prev << GIF_STRING_PREFIX_SHIFT);
    Kept = 0;
  }
  Lzw.StringTail[Next] = Kept | ((UINT64)(UINT8)First << (8 * (Info & (GIF_STRING_CHUNK - 1))));
  Lzw.StringInfo[Next] = Info;
  Lzw.StringOutput[Next] = Floor + (UINT32)PrevAt;
  // Two narrow stores: no shifting to pack them into one.
  Lzw.StringTable[Next].Prefix = (UINT16)Prev;
  Lzw.StringTable[Next].Suffix = (UINT8)First;
}

// The output position at the front of a fresh pending buffer that starts at output
// position Position. Positions only grow; long before they could wrap, every recorded
// position is forgotten and counting starts over (position 0 is never a held one).
UINT32 NextFloor(UINT32 Position) {
  if (Position == 0 || Position > GIF_OUTPUT_POSITION_LIMIT) {
    for (UINT32 Code = 0; Code < GIF_LZW_TABLE_SIZE; Code++) {
      gGifLzw.StringOutput[Code] = 0;
    }
    Position = 1;
  }
  return Position;
}

// The output position of an image's first pending buffer. Counting may start over here
// without forgetting: a position is read only for a string the table added since its
// last reset, and the image starts with a fresh table.
UINT32 FirstFloor(UINT32 Position) {
  return Position == 0 || Position > GIF_OUTPUT_POSITION_LIMIT ? 1 : Position;
}

// Keeps the last GIF_PENDING_HISTORY of the pending indices, which end at offset End
// of the pending buffer, at its front, where the next buffer's history lies.
VOID KeepHistory(UINT8 *Pending, UINT32 End) {
  static_assert(GIF_PENDING_FLUSH_AT >= GIF_PENDING_HISTORY, "a flush fills the history");
  static_assert(GIF_PENDING_HISTORY % 8 == 0, "history copied eight bytes at a time");
  static_assert(GIF_PENDING_HISTORY >= GIF_LZW_TABLE_SIZE, "the last string stays held");
  // End >= 2 * GIF_PENDING_HISTORY: the source lies past the history it is copied to.
  const UINT8 *Source = Pending + (End - GIF_PENDING_HISTORY);
  for (UINT32 Offset = 0; Offset < GIF_PENDING_HISTORY; Offset += 8) {
    UINT64 Chunk;
    __builtin_memcpy(&Chunk, Source + Offset, sizeof(Chunk));
    __builtin_memcpy(Pending + Offset, &Chunk, sizeof(Chunk));
  }
}

// Every literal code of this image is a one-byte string: its low byte. The clear and
// end codes stand for none, which keeps them off the fast path.
VOID PrepareLiterals(UINT32 ClearCode) {
  GIF_LZW_STATE &Lzw = gGifLzw;
  for (UINT32 Code = 0; Code < ClearCode; Code++) {
    Lzw.StringTail[Code] = (UINT8)Code;
    Lzw.StringInfo[Code] = 0;
  }
  Lzw.StringInfo[ClearCode] = GIF_LZW_NOT_A_STRING;
  Lzw.StringInfo[ClearCode + 1] = GIF_LZW_NOT_A_STRING;
}

// The hot state of one image's decoding. Kept in a record between the fast loop and
// the general path; each copies it into locals while it runs.
typedef struct {
  UINT32 BitPos;     // bit of the next code in the window
  UINT32 FastLimit;  // bit a code may end at to be cut without a refill (FastCodeLimit)
  UINT32 Width;      // code width
  UINT32 Mask;       // 2^Width - 1
  UINT32 NextFree;   // code the next entry receives, at most 4096
  UINT32 PrevCode;   // code read before the current one
  UINT32 At;         // offset in Pending of the next index
  UINT32 PrevAt;     // offset in Pending of the string decoded last
  UINT32 Floor;      // output position of Pending[0]
  INT32 Code;        // the code cut last, not yet decoded
  UINT32 ClearCode;  // of this image: 2^minimum code size
  UINT32 StartWidth; // of this image: the code width after a clear, minimum + 1
} LZW_RUN;

// Adds entry NextFree of a clean table (the previous string followed by First) and
// widens the codes when NextFree reaches 2^Width. Mask is 2^Width - 1: below it,
// neither the width nor the table's end is near, which is one comparison.
inline VOID AddToCleanTable(UINT32 &NextFree, UINT32 &Width, UINT32 &Mask, UINT32 PrevCode,
                            UINT32 First, UINT32 PrevAt, UINT32 Floor) {
  if (__builtin_expect(NextFree < Mask, 1)) {
    AddString(NextFree, PrevCode, First, PrevAt, Floor);
    NextFree++;
  } else if (NextFree < GIF_LZW_TABLE_SIZE) {
    // The table stops at 4096 entries; decoding goes on with it unchanged.
    AddString(NextFree, PrevCode, First, PrevAt, Floor);
    NextFree++;
    if (Width < GIF_LZW_MAX_WIDTH) {
      Width++;
      Mask = Mask * 2 + 1;
    }
  }
}

// The fast loop checks for a full buffer before a long string only: between two
// refills of the window its short strings write at most this many bytes (codes of at
// least 3 bits, strings of at most a chunk), which the pending buffer has room for
// beyond its flush point, as for one long string.
#define LZW_SHORT_RUN_MAX ((GIF_CODE_WINDOW_REFILL_AT(GIF_CODE_WINDOW_WIDE) * 8 / 3 + 1) * GIF_STRING_CHUNK)
static_assert(LZW_SHORT_RUN_MAX <= GIF_LZW_TABLE_SIZE, "a run fits where a long string would");

// A string longer than a chunk, written at offset At from the fast loop; returns its
// first byte. Kept out of line so the loop's state stays in registers.
__attribute__((noinline)) UINT32 WriteLongStringAt(UINT32 Code, UINT32 At, UINT32 Floor) {
  WriteLongString(Code, gGifLzw.Pending, At, Floor);
  return gGifLzw.Pending[At];
}

// How one step of the fast loop ended.
#define LZW_STEP_ON 0     // the code was decoded and the next one cut
#define LZW_STEP_LEAVE 1  // the code was left for the general path, nothing changed
#define LZW_STEP_REFILL 2 // the code was decoded; the window is due to be refilled

// The common case, kept apart so that its state stays in registers: in a clean table,
// a string after another, and a clear code followed by a literal. Stops when the window
// is due to be refilled (TRUE: Run.Code is not cut yet), or at a code for the general
// path (FALSE: Run.Code holds it): the end code, a clear code followed by anything
// else, one not yet in the table (the code being defined included), a negative one, or
// a long string once the buffer is past its flush point. Called below the flush point;
// may end up to LZW_SHORT_RUN_MAX bytes past it, or one long string.
// Aligned to a cache line: where the loop falls otherwise shifts its speed by several
// percent from one build to the next.
__attribute__((noinline, aligned(64))) BOOLEAN DecodeTableStrings(LZW_RUN &Run) {
  GIF_LZW_STATE &Lzw = gGifLzw;
  // Native-width copies: as table and buffer indices they need no widening.
  UINTN BitPos = Run.BitPos;
  // Lowered to 0 to stop after a long string that takes the buffer past its flush
  // point: short strings after it would have no room.
  UINTN FastLimit = Run.FastLimit;
  UINTN Width = Run.Width;
  // The last bit a code of the current width may start at to be cut here (FastLimit
  // less the width; negative when none fits), kept beside them so the test is one
  // comparison.
  INTN StartLimit = (INTN)FastLimit - (INTN)Width;
  UINTN Mask = Run.Mask;
  UINTN NextFree = Run.NextFree;
  const UINT32 Floor = Run.Floor;
  // One step: decodes Code (written at At; the string before it, of PrevCode, starts
  // at PrevAt), then cuts the next code into PrevCode and puts the next string's
  // offset in PrevAt, whose old values are no longer needed: the caller swaps the
  // roles of each pair for the next step, and nothing is copied from one to the other.
  auto Step = [&](UINTN &Code, UINTN &PrevCode, UINTN &At, UINTN &PrevAt)
                  __attribute__((always_inline)) -> UINT32 {
    // A negative code is above every table code here. The code being defined by this
    // very step goes the general way.
    if (__builtin_expect(Code >= NextFree, 0)) {
      return LZW_STEP_LEAVE;
    }
    UINTN LengthMinus1 = Lzw.StringInfo[Code] & GIF_STRING_LENGTH_MASK;
    UINT8 First;
    if (__builtin_expect(LengthMinus1 < GIF_STRING_CHUNK, 1)) {
      UINT64 Tail = Lzw.StringTail[Code];
      __builtin_memcpy(&Lzw.Pending[At], &Tail, sizeof(Tail));
      First = (UINT8)Tail;
    } else if (LengthMinus1 < GIF_LZW_TABLE_SIZE - 1 &&
               At < GIF_PENDING_HISTORY + GIF_PENDING_FLUSH_AT) {
      First = (UINT8)WriteLongStringAt((UINT32)Code, (UINT32)At, Floor);
      if (At + LengthMinus1 + 1 >= GIF_PENDING_HISTORY + GIF_PENDING_FLUSH_AT) {
        FastLimit = 0;
        StartLimit = -1;
      }
    } else {
      // The clear and end codes, and a long string the buffer has no room for. A clear
      // code followed by a literal, as all through the images of writers that clear
      // every few codes, is taken here: the table starts afresh, and the literal stands
      // for itself and adds no entry. Anything else goes the general way from this code.
      UINTN Next = Run.ClearCode;
      if (Code == Run.ClearCode && BitPos + Run.StartWidth <= FastLimit) {
        UINT32 Value;
        __builtin_memcpy(&Value, &Lzw.CodeWindow[BitPos >> 3], sizeof(Value));
        Next = (Value >> (BitPos & 7)) & ((1U << Run.StartWidth) - 1);
      }
      if (Next >= Run.ClearCode) {
        return LZW_STEP_LEAVE;
      }
      // Run.StartWidth is the minimum code size (2..9) + 1.
      BitPos += Run.StartWidth;
      Width = Run.StartWidth;
      Mask = ((UINTN)1 << Width) - 1;
      StartLimit = (INTN)FastLimit - (INTN)Width;
      NextFree = Run.ClearCode + 2;
      Lzw.Pending[At] = (UINT8)Next;
      Code = Next;
      First = (UINT8)Next;
      LengthMinus1 = 0;
      goto Added;
    }
    if (__builtin_expect(NextFree < Mask, 1)) {
      AddString(NextFree, PrevCode, First, PrevAt, Floor);
      NextFree++;
    } else if (NextFree < GIF_LZW_TABLE_SIZE) {
      // The table stops at 4096 entries; decoding goes on with it unchanged.
      AddString(NextFree, PrevCode, First, PrevAt, Floor);
      NextFree++;
      if (Width < GIF_LZW_MAX_WIDTH) {
        Width++;
        Mask = Mask * 2 + 1;
        StartLimit--;
      }
    }
  Added:
    PrevAt = At + LengthMinus1 + 1;
    if (__builtin_expect((INTN)BitPos > StartLimit, 0)) {
      return LZW_STEP_REFILL;
    }
    // BitPos + Width is at most the refill point's bit: the four bytes read lie inside
    // the window, and every bit of the code was received.
    UINT32 Value;
    __builtin_memcpy(&Value, &Lzw.CodeWindow[BitPos >> 3], sizeof(Value));
    PrevCode = (Value >> (BitPos & 7)) & Mask;
    BitPos += Width;
    return LZW_STEP_ON;
  };
  // The pairs: the code to decode now and the one before it, and their offsets.
  UINTN CodeA = (UINT32)Run.Code, CodeB = Run.PrevCode;
  UINTN AtA = Run.At, AtB = Run.PrevAt;
  UINT32 Ended;
  BOOLEAN SecondEnded = FALSE;
  for (;;) {
    Ended = Step(CodeA, CodeB, AtA, AtB);
    if (Ended != LZW_STEP_ON) {
      break;
    }
    Ended = Step(CodeB, CodeA, AtB, AtA);
    if (Ended != LZW_STEP_ON) {
      SecondEnded = TRUE;
      break;
    }
  }
  // Which of each pair is which, as the step that ended left them.
  UINTN Code = SecondEnded ? CodeB : CodeA, Other = SecondEnded ? CodeA : CodeB;
  UINTN At = SecondEnded ? AtB : AtA, OtherAt = SecondEnded ? AtA : AtB;
  if (Ended == LZW_STEP_LEAVE) {
    Run.Code = (INT32)(UINT32)Code;
    Run.PrevCode = (UINT32)Other;
    Run.At = (UINT32)At;
    Run.PrevAt = (UINT32)OtherAt;
  } else {
    // Code was decoded at At; the next string goes at OtherAt.
    Run.Code = (INT32)(UINT32)Code;
    Run.PrevCode = (UINT32)Code;
    Run.At = (UINT32)OtherAt;
    Run.PrevAt = (UINT32)At;
  }
  Run.BitPos = (UINT32)BitPos;
  Run.Width = (UINT32)Width;
  Run.Mask = (UINT32)Mask;
  Run.NextFree = (UINT32)NextFree;
  return (BOOLEAN)(Ended == LZW_STEP_REFILL);
}

// Hands the pending indices to the pixel writer once the flush point is passed, and
// keeps the last of them as the next buffer's history.
VOID FlushIfFull(LZW_RUN &Run) {
  UINT8 *Pending = gGifLzw.Pending;
  if (Run.At >= GIF_PENDING_HISTORY + GIF_PENDING_FLUSH_AT) {
    GifPutPixels(Pending + GIF_PENDING_HISTORY, Run.At - GIF_PENDING_HISTORY);
    KeepHistory(Pending, Run.At);
    // Offsets drop by what left the buffer; positions run on.
    UINT32 Moved = Run.At - GIF_PENDING_HISTORY;
    Run.Floor = NextFloor(Run.Floor + Moved);
    Run.At -= Moved;
    Run.PrevAt -= Moved;
  }
}

} // namespace

INT32 GifReadCode(VOID) {
  UINT32 BitPos = (UINT32)gGifLzw.BitPos;
  INT32 Code = CutCode(BitPos, (UINT32)gGifLzw.CodeWidth);
  gGifLzw.BitPos = (INT32)BitPos;
  return Code;
}

INT32 GifLzwDecode(VOID) {
  GIF_LZW_STATE &Lzw = gGifLzw;
  UINT8 MinimumSize;
  if (!GifTakeByte(&MinimumSize)) {
    gGifState.Findings |= GIF_FINDING_TRUNCATED;
    return GIF_LZW_DATA_ENDED;
  }
  if (MinimumSize < 2 || MinimumSize > 9) {
    gGifState.Findings |= GIF_FINDING_BAD_CODE_SIZE;
    return GIF_LZW_BAD_CODE_SIZE;
  }
  const UINT32 ClearCode = 1U << MinimumSize;
  const UINT32 EndCode = ClearCode + 1;
  const UINT32 FirstFree = ClearCode + 2;
  const UINT32 StartWidth = MinimumSize + 1U;
  Lzw.ClearCode = ClearCode;
  Lzw.EndCode = EndCode;
  Lzw.FirstFree = FirstFree;
  Lzw.SubBlockLeft = 0;
  Lzw.BlockEnded = 0;
  Lzw.WindowFill = 0;
  Lzw.WindowSize = DataReachesTerminator() ? GIF_CODE_WINDOW_WIDE : GIF_CODE_WINDOW_SIZE;
  PrepareLiterals(ClearCode);

  GIF_STRING_ENTRY *Table = Lzw.StringTable;
  UINT8 *Pending = Lzw.Pending;
  LZW_RUN Run;
  Run.BitPos = Lzw.WindowSize * 8; // the first code fills the whole window
  Run.Width = StartWidth;
  Run.Mask = (1U << StartWidth) - 1;
  Run.ClearCode = ClearCode;
  Run.StartWidth = StartWidth;
  Run.NextFree = FirstFree;
  Run.PrevCode = Lzw.PrevCode;
  // Output positions: Pending[0] is output position Floor, and positions run on without
  // a gap across flushes (the history kept is the output just before). The history of
  // an image's first buffer holds nothing: its positions are fresh. Every position
  // recorded in the table that a later buffer does not keep is below that buffer's
  // Floor, so none is taken for bytes no longer held.
  Run.Floor = FirstFloor(Lzw.OutputBase);
  // The string decoded last always lies in the buffer: it is at most 4096 bytes, and
  // the history kept is longer.
  Run.At = GIF_PENDING_HISTORY;
  Run.PrevAt = Run.At;
  // Only after the previous image's last string: its first byte, if nothing is decoded.
  Pending[Run.PrevAt] = (UINT8)Lzw.FirstChar;
  UINT32 Clean = 1;
  // The table is clean and PrevCode is in it: the fast loop may run.
  BOOLEAN Fast = FALSE;
  INT32 Result = GIF_LZW_DATA_ENDED;
  BOOLEAN UsedUp = FALSE;

  Run.Code = CutCode(Run.BitPos, Run.Width);
  Run.FastLimit = FastCodeLimit();
  if ((UINT32)Run.Code == EndCode) {
    Result = GIF_LZW_END;
  } else if (Lzw.DataExhausted != 0 && Run.Code >= 0) {
    // The stream ran out in an earlier image: nothing after it is trusted.
    gGifState.Findings |= GIF_FINDING_EXHAUSTED_EARLIER;
  } else {
    if (Run.Code >= 0 && (UINT32)Run.Code != ClearCode) {
      // Data that starts without a clear code is read as if one came first: the
      // table of an earlier image must not leak into this one.
      gGifState.Findings |= GIF_FINDING_NO_LEADING_CLEAR;
    }
    // The next code starts the table afresh: the first of the image, or after a clear.
    BOOLEAN Fresh = TRUE;
    for (;;) {
      BOOLEAN Stopped = FALSE;
      // Run.At is below the flush point here.
      if (Fast) {
        Stopped = DecodeTableStrings(Run);
        // The run may have passed the flush point; a long string must not follow.
        FlushIfFull(Run);
      }
      if (!Stopped) {
        // The stream running out also gives a negative code.
        if (Run.Code < 0) {
          UsedUp = (BOOLEAN)(Run.Code == GIF_CODE_DATA_USED_UP);
          break;
        }
        UINT32 InCode = (UINT32)Run.Code;
        if (InCode == EndCode) {
          Result = GIF_LZW_END;
          break;
        }
        UINT8 *Out = Pending + Run.At;
        UINT32 LengthMinus1;
        if (Fast && InCode < Run.NextFree &&
            (Lzw.StringInfo[InCode] & GIF_STRING_LENGTH_MASK) < GIF_LZW_TABLE_SIZE - 1) {
          // A string of the clean table longer than a chunk.
          LengthMinus1 = Lzw.StringInfo[InCode] & GIF_STRING_LENGTH_MASK;
          WriteLongStringAt(InCode, Run.At, Run.Floor);
          AddToCleanTable(Run.NextFree, Run.Width, Run.Mask, Run.PrevCode, Out[0],
                          Run.PrevAt, Run.Floor);
        } else {
          if (InCode == ClearCode) {
            Run.Width = StartWidth;
            Run.NextFree = FirstFree;
            Run.Mask = (1U << StartWidth) - 1;
            Clean = 1;
            // A clear repeated right after a clear starts the table again and stands
            // for no pixel, as encoders and other readers mean it; read as a literal,
            // it would shift the rest of the image by one. Every read takes bits, so
            // the repeats end with the data.
            do {
              Run.Code = CutCode(Run.BitPos, Run.Width);
            } while ((UINT32)Run.Code == ClearCode);
            Run.FastLimit = FastCodeLimit();
            if (Run.Code < 0) {
              UsedUp = (BOOLEAN)(Run.Code == GIF_CODE_DATA_USED_UP);
              break;
            }
            if ((UINT32)Run.Code == EndCode) {
              Result = GIF_LZW_END;
              break;
            }
            InCode = (UINT32)Run.Code;
            Fresh = TRUE;
          }
          if (Fresh) {
            // A code right after a clear stands for itself, whatever its value. Below
            // NextFree it is a literal of the fresh table.
            *Out = (UINT8)InCode;
            LengthMinus1 = 0;
            Fast = (BOOLEAN)(Clean != 0 && InCode < Run.NextFree);
            Fresh = FALSE;
          } else if (Fast && InCode >= Run.NextFree) {
            // Not yet in the clean table (the code being defined by this very step,
            // or anything above, read the same way): the previous string followed by
            // its own first byte. The entry is made first, then written like any
            // other. InCode is at most 4095 and NextFree not above it: there is room.
            UINT32 Defined = Run.NextFree;
            AddToCleanTable(Run.NextFree, Run.Width, Run.Mask, Run.PrevCode,
                            Pending[Run.PrevAt], Run.PrevAt, Run.Floor);
            LengthMinus1 = Lzw.StringInfo[Defined] & GIF_STRING_LENGTH_MASK;
            if (LengthMinus1 < GIF_STRING_CHUNK) {
              __builtin_memcpy(Out, &Lzw.StringTail[Defined], sizeof(UINT64));
            } else {
              WriteLongStringAt(Defined, Run.At, Run.Floor);
            }
            // Defined when InCode was NextFree; anything above is not in the table.
            Fast = (BOOLEAN)(InCode < Run.NextFree);
          } else {
            // The table is not clean, or the previous string is not in it: its chain
            // may run through stale entries, and no length is known until a clear.
            Clean = 0;
            Fast = FALSE;
            UINT8 *Stack = Lzw.UnwindStack;
            UINT32 Top = GIF_LZW_TABLE_SIZE;
            UINT32 Walk = InCode;
            if (InCode >= Run.NextFree) {
              // The code being defined, or anything above: the previous string
              // followed by its first byte.
              Stack[--Top] = Pending[Run.PrevAt];
              Walk = Run.PrevCode;
            }
            while (Walk >= FirstFree && Top != 0) {
              const GIF_STRING_ENTRY &Entry = Table[Walk & LZW_INDEX_MASK];
              Stack[--Top] = Entry.Suffix;
              Walk = Entry.Prefix;
            }
            if (Top == 0) {
              // More than 4096 bytes: only a chain that loops gets this long.
              gGifState.Findings |= GIF_FINDING_BAD_STRING;
              break;
            }
            Stack[--Top] = (UINT8)Walk;
            LengthMinus1 = GIF_LZW_TABLE_SIZE - Top - 1;
            for (UINT32 Index = Top; Index < GIF_LZW_TABLE_SIZE; Index++) {
              Out[Index - Top] = Stack[Index];
            }
            // The table stops at 4096 entries; decoding goes on with it unchanged.
            if (Run.NextFree < GIF_LZW_TABLE_SIZE) {
              Table[Run.NextFree].Prefix = (UINT16)Run.PrevCode;
              Table[Run.NextFree].Suffix = (UINT8)Walk;
              Run.NextFree++;
              if (Run.NextFree > Run.Mask && Run.Width < GIF_LZW_MAX_WIDTH) {
                Run.Width++;
                Run.Mask = Run.Mask * 2 + 1;
              }
            }
          }
        }
        Run.PrevCode = InCode;
        Run.PrevAt = Run.At;
        Run.At += LengthMinus1 + 1;
      }
      FlushIfFull(Run);
      Run.Code = CutCode(Run.BitPos, Run.Width);
      Run.FastLimit = FastCodeLimit();
    }
  }

  GifPutPixels(Pending + GIF_PENDING_HISTORY, Run.At - GIF_PENDING_HISTORY);
  if (UsedUp) {
    // Data that stops without an end code: a picture whose every row arrived is
    // whole (encoders that leave the end code out are common, and GIF readers take
    // their images); one that is missing rows is not.
    gGifState.Findings |= GIF_FINDING_NO_END_CODE;
    if (gGifFrame.FrameEnded != 0) {
      Result = GIF_LZW_END;
    }
  }
  Lzw.BitPos = (INT32)Run.BitPos;
  Lzw.CodeWidth = (INT32)Run.Width;
  Lzw.NextFree = Run.NextFree;
  Lzw.WidthLimit = Run.Mask + 1;
  Lzw.PrevCode = Run.PrevCode;
  Lzw.FirstChar = Pending[Run.PrevAt];
  Lzw.TableClean = Clean;
  Lzw.OutputBase = Run.Floor + Run.At;
  if (Result == GIF_LZW_END) {
    SkipRestOfImageData();
  }
  return Result;
}
