// A crafted image for the coverage map's test (CoverageTest.cpp): a branch the test
// never takes, and a helper inlined twice, once on that branch. The test finds the
// lines by the words in their comments, never by number.
typedef unsigned long long UINTN;

// Keeps each side of a condition a jump: the compiler cannot fold a call into a select.
__attribute__((noinline)) static UINTN Note(UINTN Value) {
  asm volatile("" : "+r"(Value));
  return Value;
}

static inline UINTN Bounded(UINTN Value, UINTN Limit) {
  if (Value > Limit) { // probe: the clamp
    return Note(Limit);
  }
  return Value;
}

__attribute__((noinline)) static UINTN Rare(UINTN Value) { return Note(Value * 3) + 1; } // probe: only the planted side calls it

extern "C" UINTN CoverageProbeEntry(UINTN Select, UINTN Value) {
  if (Select == 0x77) { // probe: the planted branch
    return Rare(Bounded(Value ^ 0x55, 10)); // probe: the planted side
  }
  return Bounded(Value, 100);
}
