// LZW decoder of GIF image data: a code reader over a 64-byte window that takes
// sub-block bytes through the stream cursor in bulk, and the string table.
//
// Speed: decoded strings are written straight into a pending-index buffer, last byte
// first, because a clean table knows every string's length; the pixel writer then
// converts the pending indices a row segment at a time. Only data that links table
// entries upwards (malformed, or depending on stale entries of an earlier image) takes
// the general path through the separate unwind stack, whose 4096 slots bound every
// chain. The stream positions, pixels and carried state are those of the plain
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

// Moves the unread bytes from ByteIndex (61..64) to the front of the window and fills
// it up to its end from the image's sub-blocks; after the block terminator nothing
// more is taken. FALSE when the stream ran out (DataExhausted is then set).
__attribute__((noinline)) BOOLEAN RefillWindow(UINT32 ByteIndex) {
  GIF_LZW_STATE &Lzw = gGifLzw;
  UINT32 Keep = GIF_CODE_WINDOW_SIZE - ByteIndex; // 0..3
  for (UINT32 Index = 0; Index < Keep; Index++) {
    Lzw.CodeWindow[Index] = Lzw.CodeWindow[ByteIndex + Index];
  }
  UINT32 Received = Lzw.WindowFill > ByteIndex ? Lzw.WindowFill - ByteIndex : 0;
  UINT32 Position = Keep;
  while (Position < GIF_CODE_WINDOW_SIZE) {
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
    UINT32 Room = GIF_CODE_WINDOW_SIZE - Position;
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
  if (ByteIndex >= GIF_CODE_WINDOW_REFILL_AT) {
    if (!RefillWindow(ByteIndex)) {
      return GIF_CODE_STREAM_ENDED;
    }
    ByteIndex = 0;
  }
  UINT32 CodeEnd = ByteIndex * 8 + BitOffset + Width;
  if (CodeEnd > gGifLzw.WindowFill * 8) {
    return GIF_CODE_DATA_USED_UP;
  }
  // ByteIndex <= 60: the four bytes read lie inside the window.
  const UINT8 *Bytes = &gGifLzw.CodeWindow[ByteIndex];
  UINT32 Value = (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) |
                 ((UINT32)Bytes[3] << 24);
  BitPos = CodeEnd;
  return (INT32)((Value >> BitOffset) & mCodeMask[Width]);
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
  UINT32 BeforeRefill = GIF_CODE_WINDOW_REFILL_AT * 8;
  return Received < BeforeRefill ? Received : BeforeRefill;
}

// Length of the string of Code in a clean table.
inline UINT32 StringLength(const GIF_STRING_SPAN *Spans, UINT32 Code, UINT32 FirstFree) {
  return Code < FirstFree ? 1 : Spans[Code & LZW_INDEX_MASK].Length;
}

// Copies a string held earlier in the pending buffer (Source + Length <= Destination)
// eight bytes at a time; up to seven bytes past Destination + Length are scribbled,
// all in positions not yet used (the buffer has the slack for it).
inline VOID CopyString(UINT8 *Destination, const UINT8 *Source, UINT32 Length) {
  UINT64 Chunk;
  __builtin_memcpy(&Chunk, Source, sizeof(Chunk));
  __builtin_memcpy(Destination, &Chunk, sizeof(Chunk));
  for (UINT32 Offset = 8; Offset < Length; Offset += 8) {
    __builtin_memcpy(&Chunk, Source + Offset, sizeof(Chunk));
    __builtin_memcpy(Destination + Offset, &Chunk, sizeof(Chunk));
  }
}

// Writes the string of Walk, exactly Length bytes, at Out by walking its chain from
// the last byte back; returns the code the chain ends at. Only for a clean table,
// whose chains are exactly that long.
inline UINT32 UnwindString(const GIF_STRING_ENTRY *Table, UINT32 Walk, UINT32 Length,
                           UINT8 *Out) {
  UINT8 *Back = Out + Length;
  for (UINT32 Step = Length - 1; Step != 0; Step--) {
    const GIF_STRING_ENTRY &Entry = Table[Walk & LZW_INDEX_MASK];
    *--Back = Entry.Suffix;
    Walk = Entry.Prefix;
  }
  *--Back = (UINT8)Walk;
  return Walk;
}

// Writes the string of Code (Length bytes, its span Known) at Pending[Current]: copied
// from where it last appeared when that is still held, else unwound; records it as
// appearing there. Returns the code its chain ends at. Only for a clean table.
inline UINT32 WriteString(GIF_STRING_SPAN &Known, const GIF_STRING_ENTRY *Table, UINT32 Code,
                          UINT32 Length, UINT8 *Pending, UINT32 Current, UINT32 Floor) {
  UINT8 *Out = Pending + Current;
  UINT32 Held = Known.Output - Floor;
  UINT32 First;
  if (Held < Current) {
    // Entirely before Out.
    CopyString(Out, Pending + Held, Length);
    First = Known.FirstCode;
  } else {
    First = UnwindString(Table, Code, Length, Out);
  }
  Known.Output = Floor + Current;
  return First;
}

// The output position of a fresh pending buffer whose history starts at output
// position Position. GIF_PENDING_LITERALS positions after the history are passed over:
// the literal bytes stand for them, and nothing was ever written there. Positions only
// grow; long before they could wrap, every recorded position is forgotten and counting
// starts over (position 0 is never a held one).
UINT32 NextOutputBase(UINT32 Position) {
  if (Position == 0 || Position > GIF_OUTPUT_POSITION_LIMIT) {
    for (UINT32 Code = 0; Code < GIF_LZW_TABLE_SIZE; Code++) {
      gGifLzw.StringSpan[Code].Output = 0;
    }
    Position = 1;
  }
  return Position + GIF_PENDING_HISTORY + GIF_PENDING_LITERALS;
}

// Keeps the last GIF_PENDING_HISTORY of Count pending indices (Count at least that
// many) at the front of the pending buffer, where the next buffer's history lies.
VOID KeepHistory(UINT8 *Pending, UINT32 Count) {
  static_assert(GIF_PENDING_FLUSH_AT >= GIF_PENDING_HISTORY, "a flush fills the history");
  static_assert(GIF_PENDING_HISTORY % 8 == 0, "history copied eight bytes at a time");
  // Count <= GIF_PENDING_FLUSH_AT + GIF_LZW_TABLE_SIZE: the source ends inside the
  // indices and starts past the literals, beyond the history it is copied to.
  const UINT8 *Source = Pending + GIF_PENDING_HISTORY + GIF_PENDING_LITERALS +
                        (Count - GIF_PENDING_HISTORY);
  for (UINT32 Offset = 0; Offset < GIF_PENDING_HISTORY; Offset += 8) {
    UINT64 Chunk;
    __builtin_memcpy(&Chunk, Source + Offset, sizeof(Chunk));
    __builtin_memcpy(Pending + Offset, &Chunk, sizeof(Chunk));
  }
}

// Points the literal codes of this image at their bytes ahead of the pending indices.
VOID HoldLiterals(UINT32 ClearCode, UINT32 Base) {
  static_assert(GIF_PENDING_LITERALS >= (1U << 9), "a literal for every code below 2^9");
  UINT32 Literals = Base - GIF_PENDING_LITERALS;
  for (UINT32 Code = 0; Code < ClearCode && Code < GIF_PENDING_LITERALS; Code++) {
    GIF_STRING_SPAN &Span = gGifLzw.StringSpan[Code];
    Span.Output = Literals + Code;
    Span.Length = 1;
    Span.FirstCode = (UINT16)Code;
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

  // The hot state lives in locals while the image is decoded: the byte stores into
  // the pending buffer would otherwise make every field a fresh load.
  UINT32 BitPos = GIF_CODE_WINDOW_SIZE * 8; // the first code fills the whole window
  // Codes that end at or before this bit need neither a refill nor the check for
  // bytes the window did not receive; recomputed after every refill.
  UINT32 FastLimit;
  UINT32 Width = StartWidth;
  UINT32 NextFree = FirstFree;
  UINT32 WidthLimit = 1U << StartWidth;
  UINT32 PrevCode = Lzw.PrevCode;
  UINT32 FirstChar = Lzw.FirstChar;
  UINT32 Clean = 1;
  // 1 while the table is clean, PrevCode is in it and the first code has been read:
  // the next code below NextFree then takes the short path.
  UINT32 Fast = 0;
  UINT32 PrevLength = 1; // length of PrevCode's string while Fast is 1
  UINT32 Count = 0;
  GIF_STRING_ENTRY *Table = Lzw.StringTable;
  GIF_STRING_SPAN *Spans = Lzw.StringSpan;
  UINT8 *Pending = Lzw.Pending;
  UINT8 *Indices = Lzw.Pending + GIF_PENDING_HISTORY + GIF_PENDING_LITERALS;
  INT32 Result = GIF_LZW_DATA_ENDED;
  BOOLEAN FirstCode = TRUE;
  BOOLEAN UsedUp = FALSE;
  // Output positions: Pending[0] is output position Floor, Indices[0] is Base, the
  // literal bytes stand for the GIF_PENDING_LITERALS positions just below Base, and the
  // history for those below them. The history of an image's first buffer holds nothing:
  // its positions are fresh. Every other position recorded in the table that a later
  // buffer does not keep is below that buffer's Floor, so none is taken for bytes no
  // longer held.
  UINT32 Base = NextOutputBase(Lzw.OutputBase);
  UINT32 Floor = Base - GIF_PENDING_LITERALS - GIF_PENDING_HISTORY;
  UINT32 PrevStart = 0;
  for (UINT32 Code = 0; Code < GIF_PENDING_LITERALS; Code++) {
    Pending[GIF_PENDING_HISTORY + Code] = (UINT8)Code;
  }
  HoldLiterals(ClearCode, Base);

  INT32 Code = CutCode(BitPos, Width);
  FastLimit = FastCodeLimit();
  if ((UINT32)Code == EndCode) {
    Result = GIF_LZW_END;
  } else if (Lzw.DataExhausted != 0 && Code >= 0) {
    // The stream ran out in an earlier image: nothing after it is trusted.
    gGifState.Findings |= GIF_FINDING_EXHAUSTED_EARLIER;
  } else {
    for (;;) {
      // The stream running out also gives a negative code.
      if (Code < 0) {
        UsedUp = (BOOLEAN)(Code == GIF_CODE_DATA_USED_UP);
        break;
      }
      UINT32 InCode = (UINT32)Code;
      // Offset in Pending of the position the next string is written at.
      UINT32 Current = GIF_PENDING_HISTORY + GIF_PENDING_LITERALS + Count;
      BOOLEAN Done = FALSE;
      if (Fast != 0 && InCode < NextFree && InCode - ClearCode >= 2) {
        // A code of the table (or a literal) after a code of the table: its length
        // is known, and most strings are still held in the pending buffer.
        GIF_STRING_SPAN &Known = Spans[InCode & LZW_INDEX_MASK];
        UINT32 Length = Known.Length;
        if (Length - 1 < GIF_LZW_TABLE_SIZE - 1) {
          UINT32 EarlierFirst = FirstChar;
          FirstChar = WriteString(Known, Table, InCode, Length, Pending, Current, Floor);
          UINT32 Start = Floor + Current;
          if (NextFree < GIF_LZW_TABLE_SIZE) {
            Table[NextFree].Prefix = (UINT16)PrevCode;
            Table[NextFree].Suffix = (UINT8)FirstChar;
            GIF_STRING_SPAN &Span = Spans[NextFree];
            // The previous string followed by this one's first byte: where the
            // previous string began, if that is still held.
            Span.Output = PrevStart;
            Span.Length = (UINT16)(PrevLength + 1);
            Span.FirstCode = (UINT16)EarlierFirst;
            NextFree++;
          }
          PrevCode = InCode;
          PrevStart = Start;
          PrevLength = Length;
          Count += Length;
          Done = TRUE;
        }
      }
      if (Done) {
        // Nothing more to decide here.
      } else if (InCode == ClearCode || FirstCode) {
        if (InCode == ClearCode) {
          Width = StartWidth;
          NextFree = FirstFree;
          WidthLimit = 1U << StartWidth;
          Clean = 1;
          // A clear repeated right after a clear starts the table again and stands
          // for no pixel, as encoders and other readers mean it; read as a literal,
          // it would shift the rest of the image by one. Every read takes bits, so
          // the repeats end with the data.
          do {
            Code = CutCode(BitPos, Width);
          } while ((UINT32)Code == ClearCode);
          FastLimit = FastCodeLimit();
          if (Code < 0) {
            UsedUp = (BOOLEAN)(Code == GIF_CODE_DATA_USED_UP);
            break;
          }
          if ((UINT32)Code == EndCode) {
            Result = GIF_LZW_END;
            break;
          }
        } else {
          // Data that starts without a clear code is read as if one came first:
          // the table of an earlier image must not leak into this one.
          gGifState.Findings |= GIF_FINDING_NO_LEADING_CLEAR;
        }
        // A code right after a clear stands for itself, whatever its value.
        PrevCode = FirstChar = (UINT32)Code;
        PrevStart = Floor + Current;
        PrevLength = 1;
        Pending[Current] = (UINT8)Code;
        Count++;
        Fast = (UINT32)(Clean != 0 && PrevCode < NextFree);
      } else {
        if (PrevCode >= NextFree) {
          // The previous string is not in this image's table: its chain may run
          // through stale entries.
          Clean = 0;
        }
        // Walk = the code whose string is written; a code not yet in the table
        // (the one being defined, or anything above) is the previous string
        // followed by its first byte.
        UINT32 Walk = InCode < NextFree ? InCode : PrevCode;
        UINT32 Length = StringLength(Spans, Walk, FirstFree);
        if (Length - 1 >= GIF_LZW_TABLE_SIZE - 1) {
          // Never in a clean table (at most 4092); keeps the pending buffer's bound
          // visible here.
          Clean = 0;
        }
        UINT32 Start = Floor + Current;
        if (Clean != 0) {
          UINT8 *Out = Pending + Current;
          UINT32 EarlierFirst = FirstChar;
          if (Walk < FirstFree) {
            *Out = (UINT8)Walk;
            FirstChar = Walk;
          } else {
            FirstChar = WriteString(Spans[Walk & LZW_INDEX_MASK], Table, Walk, Length, Pending,
                                    Current, Floor);
          }
          if (InCode >= NextFree) {
            Out[Length++] = (UINT8)EarlierFirst;
          }
          Count += Length;
        } else {
          UINT8 *Stack = Lzw.UnwindStack;
          UINT32 Top = GIF_LZW_TABLE_SIZE;
          Walk = InCode;
          if (InCode >= NextFree) {
            Stack[--Top] = (UINT8)FirstChar;
            Walk = PrevCode;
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
          FirstChar = Walk;
          for (UINT32 Index = Top; Index < GIF_LZW_TABLE_SIZE; Index++) {
            Indices[Count++] = Stack[Index];
          }
        }
        // The table stops at 4096 entries; decoding goes on with it unchanged.
        if (NextFree < GIF_LZW_TABLE_SIZE) {
          Table[NextFree].Prefix = (UINT16)PrevCode;
          Table[NextFree].Suffix = (UINT8)FirstChar;
          GIF_STRING_SPAN &Span = Spans[NextFree];
          // Meaningful only while the table is clean, where it is at most 4096.
          Span.Length = (UINT16)(StringLength(Spans, PrevCode, FirstFree) + 1);
          Span.FirstCode = (UINT16)(PrevCode < FirstFree ? PrevCode
                                                         : Spans[PrevCode & LZW_INDEX_MASK].FirstCode);
          Span.Output = PrevStart;
          NextFree++;
        }
        PrevCode = InCode;
        PrevStart = Start;
        PrevLength = Length;
        Fast = (UINT32)(Clean != 0 && PrevCode < NextFree);
      }
      if (NextFree >= WidthLimit && Width < GIF_LZW_MAX_WIDTH) {
        Width++;
        WidthLimit <<= 1;
      }
      FirstCode = FALSE;
      if (Count >= GIF_PENDING_FLUSH_AT) {
        GifPutPixels(Indices, Count);
        KeepHistory(Pending, Count);
        Base = NextOutputBase(Base + Count - GIF_PENDING_HISTORY);
        Floor = Base - GIF_PENDING_LITERALS - GIF_PENDING_HISTORY;
        HoldLiterals(ClearCode, Base);
        // The next entry's string would run on past the history into the literals'
        // positions: it is not held.
        PrevStart = 0;
        Count = 0;
      }
      if (BitPos + Width <= FastLimit) {
        // BitPos + Width <= 488: the four bytes read lie inside the window, and
        // every bit of the code was received.
        const UINT8 *Bytes = &Lzw.CodeWindow[BitPos >> 3];
        UINT32 Value;
        __builtin_memcpy(&Value, Bytes, sizeof(Value));
        Code = (INT32)((Value >> (BitPos & 7)) & (WidthLimit - 1));
        BitPos += Width;
      } else {
        Code = CutCode(BitPos, Width);
        FastLimit = FastCodeLimit();
      }
      if ((UINT32)Code == EndCode) {
        Result = GIF_LZW_END;
        break;
      }
    }
  }

  GifPutPixels(Indices, Count);
  if (UsedUp) {
    // Data that stops without an end code: a picture whose every row arrived is
    // whole (encoders that leave the end code out are common, and GIF readers take
    // their images); one that is missing rows is not.
    gGifState.Findings |= GIF_FINDING_NO_END_CODE;
    if (gGifFrame.FrameEnded != 0) {
      Result = GIF_LZW_END;
    }
  }
  Lzw.BitPos = (INT32)BitPos;
  Lzw.CodeWidth = (INT32)Width;
  Lzw.NextFree = NextFree;
  Lzw.WidthLimit = WidthLimit;
  Lzw.PrevCode = PrevCode;
  Lzw.FirstChar = FirstChar;
  Lzw.TableClean = Clean;
  Lzw.PendingCount = 0;
  Lzw.OutputBase = Base + Count;
  if (Result == GIF_LZW_END) {
    SkipRestOfImageData();
  }
  return Result;
}
