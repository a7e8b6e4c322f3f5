// 64-bit division helpers of the 32-bit board build. The compiler lowers 64-bit
// division and remainder to these four stdcall routines (the callee pops the two
// 64-bit arguments); the asm labels give them their exact undecorated names.
// The loop uses only shifts, compares and subtraction, which the compiler emits
// inline, so it never calls back into itself.
#include "../FirmwareServices/Uefi.h"

#if defined(FW_ARCH_IA32)

namespace {
UINT64 UnsignedDivide(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  UINT64 Quotient = 0;
  UINT64 Rest = 0;
  if (Divisor == 0) {
    // The instruction would fault; firmware has nobody to catch it. Give a defined
    // all-ones quotient instead of a trap.
    *Remainder = Dividend;
    return ~0ULL;
  }
  for (int Bit = 63; Bit >= 0; Bit--) {
    Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
    if (Rest >= Divisor) {
      Rest -= Divisor;
      Quotient |= 1ULL << Bit;
    }
  }
  *Remainder = Rest;
  return Quotient;
}

UINT64 Magnitude(INT64 Value) { return Value < 0 ? 0 - (UINT64)Value : (UINT64)Value; }
} // namespace

extern "C" {
__attribute__((stdcall, used)) UINT64 CsUnsignedDiv(UINT64 A, UINT64 B) __asm__("__aulldiv");
__attribute__((stdcall, used)) UINT64 CsUnsignedRem(UINT64 A, UINT64 B) __asm__("__aullrem");
__attribute__((stdcall, used)) INT64 CsSignedDiv(INT64 A, INT64 B) __asm__("__alldiv");
__attribute__((stdcall, used)) INT64 CsSignedRem(INT64 A, INT64 B) __asm__("__allrem");

UINT64 CsUnsignedDiv(UINT64 A, UINT64 B) {
  UINT64 Rest;
  return UnsignedDivide(A, B, &Rest);
}
UINT64 CsUnsignedRem(UINT64 A, UINT64 B) {
  UINT64 Rest;
  UnsignedDivide(A, B, &Rest);
  return Rest;
}
INT64 CsSignedDiv(INT64 A, INT64 B) {
  UINT64 Rest;
  UINT64 Quotient = UnsignedDivide(Magnitude(A), Magnitude(B), &Rest);
  return (A < 0) != (B < 0) ? (INT64)(0 - Quotient) : (INT64)Quotient;
}
INT64 CsSignedRem(INT64 A, INT64 B) {
  UINT64 Rest;
  UnsignedDivide(Magnitude(A), Magnitude(B), &Rest);
  return A < 0 ? (INT64)(0 - Rest) : (INT64)Rest;
}
}

#endif
