// The decoder's module-wide state and the one rule for taking bytes from the GIF.
#include "GifDecoder.h"

// Zero-filled at load, except that no colour index is transparent and the active
// table is the (empty) global one, so a stray call before any header draws black.
GIF_DECODER_STATE gGifState = {
    nullptr, 0, 0, 0, {}, {}, 0, gGifState.GlobalPalette, 1, -1, nullptr, 0, 0};
GIF_LZW_STATE gGifLzw;
GIF_FRAME_STATE gGifFrame;

BOOLEAN GifTakeBytes(OUT UINT8 *Destination, IN UINT32 Count) {
  UINT32 Taken = Count <= gGifState.StreamLeft ? Count : gGifState.StreamLeft;
  UINT32 Index = 0;
  // Eight bytes at a time while eight are there (a window refill takes at most 128).
  for (; Index + 8 <= Taken; Index += 8) {
    UINT64 Chunk;
    __builtin_memcpy(&Chunk, gGifState.StreamPos + Index, sizeof(Chunk));
    __builtin_memcpy(Destination + Index, &Chunk, sizeof(Chunk));
  }
  for (; Index < Taken; Index++) {
    Destination[Index] = gGifState.StreamPos[Index];
  }
  gGifState.StreamPos += Taken;
  gGifState.StreamLeft -= Taken;
  return (BOOLEAN)(Taken == Count);
}

BOOLEAN GifSkipBytes(IN UINT32 Count) {
  UINT32 Taken = Count <= gGifState.StreamLeft ? Count : gGifState.StreamLeft;
  gGifState.StreamPos += Taken;
  gGifState.StreamLeft -= Taken;
  return (BOOLEAN)(Taken == Count);
}
