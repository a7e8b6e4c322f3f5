// Memory and bit routines of the 64-bit build, plain code shared by the X64 and the
// host instances: they touch no hardware, so both builds run the same lines.
#include "Primitives.h"

extern "C" {

UINT64 HighestPowerOfTwo(UINT64 Value) {
  // No bit to find in 0: the answer is 0 rather than a shift by an undefined count.
  if (Value == 0) {
    return 0;
  }
  return 1ULL << (63 - __builtin_clzll(Value));
}

VOID SetMemory(VOID *Buffer, UINTN Length, UINT8 Value) {
  volatile UINT8 *Bytes = (volatile UINT8 *)Buffer;
  if (Length < 4) {
    while (Length-- > 0) {
      *Bytes++ = Value;
    }
    return;
  }
  while (((UINTN)Bytes & 3) != 0) {
    *Bytes++ = Value;
    Length--;
  }
  UINT32 Pattern = Value * 0x01010101U;
  volatile UINT32 *Words = (volatile UINT32 *)Bytes;
  for (UINTN Count = Length / 4; Count > 0; Count--) {
    *Words++ = Pattern;
  }
  Bytes = (volatile UINT8 *)Words;
  for (Length &= 3; Length > 0; Length--) {
    *Bytes++ = Value;
  }
}

VOID CopyMemory(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *Dst = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  UINTN Distance = Src >= Dst ? (UINTN)(Src - Dst) : (UINTN)(Dst - Src);
  // 4-byte units only where one unit can never read a byte another unit wrote.
  BOOLEAN Wide = Length >= 4 && Distance >= 4;

  if (Src >= Dst || Src + Length <= Dst) {
    if (Wide && ((UINTN)Src & 3) == ((UINTN)Dst & 3)) {
      while (((UINTN)Dst & 3) != 0) {
        *Dst++ = *Src++;
        Length--;
      }
    }
    if (Wide) {
      for (; Length >= 4; Length -= 4, Dst += 4, Src += 4) {
        UINT32 Unit;
        __builtin_memcpy(&Unit, Src, 4);
        __builtin_memcpy(Dst, &Unit, 4);
      }
    }
    while (Length-- > 0) {
      *Dst++ = *Src++;
    }
    return;
  }

  // Destination above an overlapping source: copy backward from the last byte.
  Dst += Length;
  Src += Length;
  if (Wide && ((UINTN)Src & 3) == ((UINTN)Dst & 3)) {
    while (((UINTN)Dst & 3) != 0 && Length > 0) {
      *--Dst = *--Src;
      Length--;
    }
  }
  if (Wide) {
    for (; Length >= 4; Length -= 4) {
      Dst -= 4;
      Src -= 4;
      UINT32 Unit;
      __builtin_memcpy(&Unit, Src, 4);
      __builtin_memcpy(Dst, &Unit, 4);
    }
  }
  while (Length-- > 0) {
    *--Dst = *--Src;
  }
}

} // extern "C"
