/*
 * Counts the results of checks and prints them on the firmware console. TestInit has to run first,
 * since printing and the accessors at the end go through the system table it stores. TestCheck and
 * TestCheckEq add to two shared counters, which TestSummary prints and TestFinish turns into the
 * exit value.
 */
#include "TestApp.h"

namespace {

EFI_SYSTEM_TABLE *mSystemTable = nullptr;
EFI_HANDLE mImageHandle = nullptr;
UINTN mChecks = 0;
UINTN mFailures = 0;

// The console takes UTF-16 in one call per chunk; "\n" becomes "\r\n".
VOID PrintChunked(const char *Text) {
  CHAR16 Chunk[81];
  UINTN Used = 0;
  TEST_TEXT_OUTPUT *ConOut = (TEST_TEXT_OUTPUT *)mSystemTable->ConOut;
  for (const char *Cursor = Text;; Cursor++) {
    BOOLEAN End = *Cursor == '\0';
    // One pass adds up to two units ("\r\n"). From 78 used it can reach 80, the last slot, which
    // the terminator then takes; at 79 the chunk is flushed first.
    if (End || Used + 2 >= sizeof(Chunk) / sizeof(Chunk[0])) {
      Chunk[Used] = 0;
      ConOut->OutputString(ConOut, Chunk);
      Used = 0;
    }
    if (End) {
      return;
    }
    if (*Cursor == '\n') {
      Chunk[Used++] = u'\r';
    }
    // The UINT8 step stops a char above 0x7F from being sign-extended into a 0xFFxx unit.
    Chunk[Used++] = (CHAR16)(UINT8)*Cursor;
  }
}

} // namespace

extern "C" {

VOID TestInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  mImageHandle = ImageHandle;
  ((TEST_SET_WATCHDOG)SystemTable->BootServices->SetWatchdogTimer)(0, 0, 0, nullptr);
}

VOID TestPrint(const char *Text) { PrintChunked(Text); }

VOID TestSerialPrint(const char *Text) {
  for (const char *Cursor = Text; *Cursor != '\0'; Cursor++) {
    if (*Cursor == '\n') {
      __asm__ __volatile__("outb %b0, %w1" : : "a"((UINT8)'\r'), "Nd"((UINT16)0x3F8));
    }
    __asm__ __volatile__("outb %b0, %w1" : : "a"((UINT8)*Cursor), "Nd"((UINT16)0x3F8));
  }
}

VOID TestPrintHex(UINT64 Value) {
  char Text[19] = "0x";
  int Digits = 1;
  // Zero keeps one digit and prints 0x0. Testing Digits < 16 first avoids a shift by 64, which is
  // undefined.
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  for (int Index = 0; Index < Digits; Index++) {
    UINT8 Nibble = (UINT8)((Value >> (4 * (Digits - 1 - Index))) & 0xF);
    Text[2 + Index] = (char)(Nibble < 10 ? '0' + Nibble : 'A' + Nibble - 10);
  }
  Text[2 + Digits] = '\0';
  PrintChunked(Text);
}

VOID TestPrintDec(UINT64 Value) {
  // 2^64 - 1 has 20 decimal digits. They come out lowest first, so a second buffer turns them
  // round and adds the terminator.
  char Reverse[21];
  int Length = 0;
  do {
    Reverse[Length++] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  char Text[21];
  for (int Index = 0; Index < Length; Index++) {
    Text[Index] = Reverse[Length - 1 - Index];
  }
  Text[Length] = '\0';
  PrintChunked(Text);
}

BOOLEAN TestCheck(const char *Name, BOOLEAN Condition) {
  mChecks++;
  if (!Condition) {
    mFailures++;
  }
  TestPrint(Condition ? "ok " : "FAIL ");
  TestPrint(Name);
  TestPrint("\n");
  return Condition;
}

BOOLEAN TestCheckEq(const char *Name, UINT64 Got, UINT64 Want) {
  mChecks++;
  if (Got == Want) {
    TestPrint("ok ");
    TestPrint(Name);
    TestPrint("\n");
    return TRUE;
  }
  mFailures++;
  TestPrint("FAIL ");
  TestPrint(Name);
  TestPrint(": got ");
  TestPrintHex(Got);
  TestPrint(", want ");
  TestPrintHex(Want);
  TestPrint("\n");
  return FALSE;
}

VOID TestNote(const char *Name, const char *Why) {
  TestPrint("note ");
  TestPrint(Name);
  TestPrint(": ");
  TestPrint(Why);
  TestPrint("\n");
}

UINTN TestFailures(VOID) { return mFailures; }

VOID TestExit(UINT32 Value) {
  // A 32-bit OUT: the debug-exit device is declared four bytes wide.
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"((UINT16)TEST_DEBUG_EXIT_PORT));
  // Keeps the promise not to return if the port write does not end the run: with interrupts off,
  // the processor stays halted.
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

VOID TestSummary(VOID) {
  TestPrint("summary: ");
  TestPrintDec(mChecks);
  TestPrint(" checks, ");
  TestPrintDec(mFailures);
  TestPrint(" failed\n");
}

VOID TestFinish(VOID) {
  TestSummary();
  TestExit(mFailures == 0 ? TEST_EXIT_PASS : TEST_EXIT_FAIL);
}

EFI_BOOT_SERVICES *TestBootServices(VOID) { return mSystemTable->BootServices; }
EFI_RUNTIME_SERVICES *TestRuntimeServices(VOID) { return mSystemTable->RuntimeServices; }
EFI_SYSTEM_TABLE *TestSystemTable(VOID) { return mSystemTable; }
EFI_HANDLE TestImageHandle(VOID) { return mImageHandle; }

} // extern "C"
