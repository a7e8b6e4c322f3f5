// memcpy, memset and memmove for the board builds: the compiler may emit calls to
// them for struct copies and zeroing, and firmware has no C library. This file is
// built with -fno-builtin so these loops are not turned back into calls to themselves.
#include "../FirmwareServices/Uefi.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  UINT8 *Dst = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  while (Length-- > 0) {
    *Dst++ = *Src++;
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, UINTN Length) {
  UINT8 *Dst = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  if (Dst <= Src || Dst >= Src + Length) {
    return memcpy(Destination, Source, Length);
  }
  while (Length-- > 0) {
    Dst[Length] = Src[Length];
  }
  return Destination;
}

void *memset(void *Buffer, int Value, UINTN Length) {
  UINT8 *Dst = (UINT8 *)Buffer;
  while (Length-- > 0) {
    *Dst++ = (UINT8)Value;
  }
  return Buffer;
}

} // extern "C"
