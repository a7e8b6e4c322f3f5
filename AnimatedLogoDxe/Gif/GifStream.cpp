// GIF stream reader: the header with the global colour table, then block after block
// (extensions, images, trailer) up to the next pause of the animation.
#include "GifDecoder.h"

namespace {

const UINT8 mSignature87a[6] = {'G', 'I', 'F', '8', '7', 'a'};
const UINT8 mSignature89a[6] = {'G', 'I', 'F', '8', '9', 'a'};

UINT16 ReadLe16(const UINT8 *Bytes) { return (UINT16)(Bytes[0] | (Bytes[1] << 8)); }

BOOLEAN SignatureIs(const UINT8 *Header, const UINT8 *Signature) {
  for (UINT32 Index = 0; Index < sizeof(mSignature87a); Index++) {
    if (Header[Index] != Signature[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Reads 2^(SizeBits+1) colour triples into Palette. Entries are stored one whole
// triple at a time, so a table cut short keeps the entries that did arrive.
BOOLEAN ReadColourTable(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Palette, UINT8 SizeBits, UINT32 *Count) {
  *Count = 2U << (SizeBits & GIF_TABLE_SIZE_MASK); // 2..256
  UINT32 Complete = gGifState.StreamLeft / 3;
  UINT32 Stored = *Count < Complete ? *Count : Complete;
  const UINT8 *Triple = gGifState.StreamPos;
  for (UINT32 Index = 0; Index < Stored; Index++, Triple += 3) {
    Palette[Index].Red = Triple[0];
    Palette[Index].Green = Triple[1];
    Palette[Index].Blue = Triple[2];
  }
  return GifSkipBytes(*Count * 3);
}

// Skips an extension's sub-blocks up to and including the zero size byte.
BOOLEAN SkipSubBlocks(VOID) {
  for (;;) {
    UINT8 Size;
    if (!GifTakeByte(&Size)) {
      return FALSE;
    }
    if (Size == 0) {
      return TRUE;
    }
    if (!GifSkipBytes(Size)) {
      return FALSE;
    }
  }
}

UINT32 Truncated(VOID) {
  gGifState.Findings |= GIF_FINDING_TRUNCATED;
  return GIF_FRAME_FAILED;
}

// A graphic control extension's transparency belongs to the one image after it.
VOID EndTransparency(VOID) { gGifState.TransparentIndex = -1; }

UINT32 DecodeImage(VOID) {
  UINT8 Descriptor[GIF_IMAGE_DESCRIPTOR_SIZE];
  if (!GifTakeBytes(Descriptor, sizeof(Descriptor))) {
    EndTransparency();
    return Truncated();
  }
  UINT8 Flags = Descriptor[8];
  GIF_DECODER_STATE &State = gGifState;
  if ((Flags & GIF_TABLE_PRESENT) != 0) {
    UINT32 Count;
    if (!ReadColourTable(State.LocalPalette, Flags, &Count)) {
      EndTransparency();
      return Truncated();
    }
    State.ActivePalette = State.LocalPalette;
    State.GlobalPaletteActive = 0;
  } else if (State.GlobalPaletteActive == 0) {
    if (State.GlobalPaletteSize > 0) {
      State.ActivePalette = State.GlobalPalette;
      State.GlobalPaletteActive = 1;
    } else {
      State.Findings |= GIF_FINDING_STALE_LOCAL_TABLE;
    }
  }
  GifBeginFrame(ReadLe16(&Descriptor[0]), ReadLe16(&Descriptor[2]), ReadLe16(&Descriptor[4]),
                ReadLe16(&Descriptor[6]), (BOOLEAN)((Flags & GIF_INTERLACED) != 0));
  INT32 Result = GifLzwDecode();
  EndTransparency();
  return Result == GIF_LZW_END ? 0 : GIF_FRAME_FAILED;
}

} // namespace

UINT32 GifReadHeader(IN CONST UINT8 *Data, IN UINT32 Length) {
  GIF_DECODER_STATE &State = gGifState;
  State.StreamPos = Data;
  State.StreamLeft = Length;
  State.Findings = 0;
  // A new pass starts from the first byte: no earlier extension applies any more.
  State.TransparentIndex = -1;

  UINT8 Header[GIF_HEADER_SIZE];
  if (!GifTakeBytes(Header, sizeof(Header))) {
    return GIF_HEADER_FAILED;
  }
  if (!SignatureIs(Header, mSignature87a) && !SignatureIs(Header, mSignature89a)) {
    return GIF_HEADER_FAILED;
  }
  State.ScreenWidth = ReadLe16(&Header[6]);
  State.ScreenHeight = ReadLe16(&Header[8]);
  UINT8 Flags = Header[10];
  if ((Flags & GIF_TABLE_PRESENT) != 0) {
    UINT32 Count;
    if (!ReadColourTable(State.GlobalPalette, Flags, &Count)) {
      return GIF_HEADER_FAILED;
    }
    State.GlobalPaletteSize = Count;
  } else {
    State.GlobalPaletteSize = 0;
  }
  State.Stride = State.ScreenWidth;
  State.ActivePalette = State.GlobalPalette;
  State.GlobalPaletteActive = 1;
  return (State.ScreenWidth << 16) | State.ScreenHeight;
}

UINT32 GifDecodeNextFrame(IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer) {
  GIF_DECODER_STATE &State = gGifState;
  State.PixelBuffer = Buffer;
  for (;;) {
    UINT8 Introducer;
    if (!GifTakeByte(&Introducer)) {
      State.Findings |= GIF_FINDING_NO_TRAILER;
      return GIF_FRAME_FAILED;
    }
    switch (Introducer) {
    case GIF_INTRODUCER_EXTENSION: {
      UINT8 Label;
      if (!GifTakeByte(&Label)) {
        return Truncated();
      }
      if (Label != GIF_LABEL_GRAPHIC_CONTROL) {
        if (!SkipSubBlocks()) {
          return Truncated();
        }
        break;
      }
      // Exactly six bytes, whatever the block size byte claims.
      UINT8 Control[GIF_GRAPHIC_CONTROL_SIZE];
      if (!GifTakeBytes(Control, sizeof(Control))) {
        return Truncated();
      }
      State.TransparentIndex = (Control[1] & GIF_TRANSPARENT_FLAG) != 0 ? Control[4] : -1;
      UINT32 DelayMs = (UINT32)ReadLe16(&Control[2]) * 10;
      if (DelayMs != 0) {
        return DelayMs < GIF_MIN_FRAME_DELAY_MS ? GIF_MIN_FRAME_DELAY_MS : DelayMs;
      }
      break;
    }
    case GIF_INTRODUCER_IMAGE:
      if (DecodeImage() != 0) {
        return GIF_FRAME_FAILED;
      }
      break;
    case GIF_TRAILER:
      return 0;
    default:
      // The byte stays taken: a further call goes on after it.
      State.Findings |= GIF_FINDING_STRAY_BYTE;
      return GIF_FRAME_FAILED;
    }
  }
}
