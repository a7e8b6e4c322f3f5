// The 32-bit primitives under the 32-bit OVMF: the checks shared with the 64-bit
// build, the 64-bit division helpers the compiler calls, and at the end
// EnterLongModeAndCall for real. The 64-bit entry point it names is written below in
// 64-bit assembly; it checks the state it was given and reports the context value it
// received through isa-debug-exit (the runner expects (context << 1 | 1) & 0xFF).
#include "App/PrimitiveChecks.h"

#include "../../Library/Primitives/Primitives.h"

#if !defined(TEST_LONG_MODE_CONTEXT)
#error "the build passes the context value the runner expects back"
#endif

extern "C" {
// The helpers by their exact names, for the one case the operators cannot reach.
__attribute__((stdcall)) UINT64 HelperUnsignedDivide(UINT64 A, UINT64 B) __asm__("__aulldiv");
__attribute__((stdcall)) UINT64 HelperUnsignedRemainder(UINT64 A, UINT64 B) __asm__("__aullrem");
// The 64-bit entry point (assembly below).
VOID LongModeEntry(VOID);
}

namespace {

// ---------------------------------------------------------------------------
// 64-bit division. The expected columns are folded by the compiler at build time;
// the run-time operations go through volatile operands, so the compiler has to call
// __aulldiv, __aullrem, __alldiv and __allrem.

template <typename INTEGER> struct DIVISION_CASE {
  INTEGER Dividend, Divisor, Quotient, Remainder;
};
#define DIVISION_ROW(A, B) {A, B, (A) / (B), (A) % (B)}
const DIVISION_CASE<UINT64> mUnsignedCases[] = {
    DIVISION_ROW(100ULL, 7ULL),
    DIVISION_ROW(5ULL, 10ULL),
    DIVISION_ROW(~0ULL, 1ULL),
    DIVISION_ROW(~0ULL, 0x100000000ULL),
    DIVISION_ROW(~0ULL, ~0ULL),
    DIVISION_ROW(0x123456789ABCDEF0ULL, 0x12345ULL),
    DIVISION_ROW(0x123456789ABCDEF0ULL, 0x1234567890ULL),
    DIVISION_ROW(1ULL << 63, 3ULL),
    DIVISION_ROW(0xFFFFFFFFULL * 0xFFFFFFFFULL, 0xFFFFFFFFULL),
};
const DIVISION_CASE<INT64> mSignedCases[] = {
    DIVISION_ROW(-100LL, 7LL),
    DIVISION_ROW(100LL, -7LL),
    DIVISION_ROW(-100LL, -7LL),
    DIVISION_ROW(-0x123456789ABCDEFLL, 0x10000LL),
    DIVISION_ROW((-0x7FFFFFFFFFFFFFFFLL - 1), 2LL),
    DIVISION_ROW((-0x7FFFFFFFFFFFFFFFLL - 1), 0x7FFFFFFFFFFFFFFFLL),
    DIVISION_ROW(3LL, -0x100000000LL),
};

// Runs one table; prints the wrong results and checks that there were none.
template <typename INTEGER, UINTN N>
VOID RunDivisionCases(const char *Name, const DIVISION_CASE<INTEGER> (&Cases)[N]) {
  BOOLEAN All = TRUE;
  for (const DIVISION_CASE<INTEGER> &Case : Cases) {
    volatile INTEGER A = Case.Dividend;
    volatile INTEGER B = Case.Divisor;
    INTEGER Quotient = A / B;
    INTEGER Remainder = A % B;
    if (Quotient != Case.Quotient || Remainder != Case.Remainder) {
      All = FALSE;
      TestCheckEq("  quotient", (UINT64)Quotient, (UINT64)Case.Quotient);
      TestCheckEq("  remainder", (UINT64)Remainder, (UINT64)Case.Remainder);
    }
  }
  TestCheck(Name, All);
}

VOID CheckDivision() {
  RunDivisionCases("__aulldiv and __aullrem give every quotient and remainder of the table",
                   mUnsignedCases);
  RunDivisionCases("__alldiv and __allrem truncate toward zero, remainder takes the dividend's "
                   "sign",
                   mSignedCases);
  // The helpers pop their own arguments (stdcall): a wrong pop would have broken the
  // stack of every call above. Division by zero gives the defined all-ones quotient.
  TestCheckEq("__aulldiv by zero gives all ones", HelperUnsignedDivide(12345, 0), ~0ULL);
  TestCheckEq("__aullrem by zero gives the dividend", HelperUnsignedRemainder(12345, 0), 12345);
}

// ---------------------------------------------------------------------------
// EnterLongModeAndCall.

constexpr UINT64 kLongModeData = 0x00CF92000000FFFFULL; // flat data, writable
constexpr UINT64 kLongModeCode = 0x00AF9A000000FFFFULL; // 64-bit code (L set, D clear)
constexpr UINT32 kPage = 4096;

// Identity map of the low 4 GiB with 2 MiB pages: one PML4, one PDPT, four PDs.
UINT32 BuildPageTables() {
  UINT8 *Pool = nullptr;
  if (EFI_ERROR(TestBootServices()->AllocatePool(EfiLoaderData, 7 * kPage, (VOID **)&Pool))) {
    return 0;
  }
  UINT64 *Tables = (UINT64 *)(((UINTN)Pool + kPage - 1) & ~(UINTN)(kPage - 1));
  UINT64 *Pml4 = Tables;
  UINT64 *Pdpt = Tables + 512;
  UINT64 *Pd = Tables + 2 * 512;
  for (UINTN Index = 0; Index < 512; Index++) {
    Pml4[Index] = 0;
    Pdpt[Index] = 0;
  }
  Pml4[0] = (UINT64)(UINTN)Pdpt | 0x3; // present, writable
  for (UINTN Directory = 0; Directory < 4; Directory++) {
    Pdpt[Directory] = (UINT64)(UINTN)(Pd + Directory * 512) | 0x3;
    for (UINTN Entry = 0; Entry < 512; Entry++) {
      UINT64 Base = ((UINT64)Directory << 30) | ((UINT64)Entry << 21);
      Pd[Directory * 512 + Entry] = Base | 0x83; // present, writable, 2 MiB page
    }
  }
  return (UINT32)(UINTN)Pml4;
}

// The firmware's descriptors, with 0x30 and 0x38 made ours. The selectors the
// firmware runs on must lie below 0x30 to survive the switch.
BOOLEAN LoadLongModeGdt() {
  DESCRIPTOR_TABLE_REGISTER Current = {0, 0};
  GdtStore(&Current);
  UINT16 Cs = CodeSegmentRead();
  if (!TestCheck("the firmware's code selector lies below 0x30", Cs < 0x30)) {
    return FALSE;
  }
  UINTN Count = ((UINTN)Current.Limit + 1) / 8;
  UINTN NewCount = Count > 8 ? Count : 8;
  UINT64 *Table = nullptr;
  if (EFI_ERROR(TestBootServices()->AllocatePool(EfiLoaderData, NewCount * 8, (VOID **)&Table))) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < NewCount; Index++) {
    Table[Index] = Index < Count ? ((const UINT64 *)Current.Base)[Index] : 0;
  }
  Table[LONG_MODE_DATA_SELECTOR / 8] = kLongModeData;
  Table[LONG_MODE_CODE_SELECTOR / 8] = kLongModeCode;
  DESCRIPTOR_TABLE_REGISTER Ours = {(UINT16)(NewCount * 8 - 1), (UINTN)Table};
  GdtLoad(&Ours);
  DESCRIPTOR_TABLE_REGISTER Seen = {0, 0};
  GdtStore(&Seen);
  return TestCheckEq("GdtLoad took the long-mode GDT", Seen.Base, (UINTN)Table);
}

[[noreturn]] VOID EnterLongMode() {
  TestPrint("== EnterLongModeAndCall\n");
  UINT32 Pml4 = BuildPageTables();
  TestCheck("page tables below 4 GiB", Pml4 != 0);
  if (!LoadLongModeGdt() || Pml4 == 0) {
    TestFinish();
  }
  // Long mode is entered from protected mode without paging; the firmware may run
  // with paging on (identity-mapped), so switch it off first.
  UINTN Cr0;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Cr0));
  if ((Cr0 & CR0_PG) != 0) {
    TestNote("paging", "the firmware had paging on; switched off before the call");
    __asm__ __volatile__("mov %0, %%cr0" : : "r"(Cr0 & ~(UINTN)CR0_PG) : "memory");
  }
  TestSummary();
  TestPrint("long mode call with context ");
  TestPrintHex(TEST_LONG_MODE_CONTEXT);
  TestPrint("\n");
  if (TestFailures() != 0) {
    TestFinish();
  }
  // The 32-bit IDT means nothing in long mode: interrupts go off after the last boot
  // service call (restoring the task priority turns them back on), so a timer tick
  // cannot land in the 64-bit half and reset the machine.
  InterruptsOff();
  EnterLongModeAndCall(Pml4, (UINT32)(UINTN)&LongModeEntry, TEST_LONG_MODE_CONTEXT);
}

} // namespace

// The 64-bit entry point. It checks that it runs in long mode on selector 0x38 with
// 0x30 in DS, ES and SS, a stack aligned as a call leaves it, and a zero-extended
// context in RCX; prints "long mode entry: context 0x........" on COM1; and writes
// the context it received to isa-debug-exit. A failed check writes 0x02 instead.
__asm__(
    "  .text\n"
    "  .globl _LongModeEntry\n"
    "_LongModeEntry:\n"
    "  .code64\n"
    "  movq %rcx, %r8\n"
    "  movl $0xC0000080, %ecx\n"
    "  rdmsr\n"
    "  btl $10, %eax\n" // EFER.LMA
    "  jnc 9f\n"
    "  movw %cs, %ax\n"
    "  cmpw $0x38, %ax\n"
    "  jne 9f\n"
    "  movw %ds, %ax\n"
    "  cmpw $0x30, %ax\n"
    "  jne 9f\n"
    "  movw %es, %ax\n"
    "  cmpw $0x30, %ax\n"
    "  jne 9f\n"
    "  movw %ss, %ax\n"
    "  cmpw $0x30, %ax\n"
    "  jne 9f\n"
    "  leaq 8(%rsp), %rax\n"
    "  testq $15, %rax\n"
    "  jnz 9f\n"
    "  movq %r8, %rax\n"
    "  shrq $32, %rax\n"
    "  jnz 9f\n"
    "  movw $0x3F8, %dx\n"
    "  .irp c, 108,111,110,103,32,109,111,100,101,32,101,110,116,114,121,58,32,99,111,110,116,101,120,116,32,48,120\n" // "long mode entry: context 0x"
    "  movb $\\c, %al\n"
    "  outb %al, %dx\n"
    "  .endr\n"
    "  movl $28, %ecx\n"
    "1:\n"
    "  movl %r8d, %eax\n"
    "  shrl %cl, %eax\n"
    "  andl $15, %eax\n"
    "  cmpl $10, %eax\n"
    "  jb 2f\n"
    "  addl $7, %eax\n" // 'A' - '0' - 10
    "2:\n"
    "  addl $48, %eax\n" // '0'
    "  outb %al, %dx\n"
    "  subl $4, %ecx\n"
    "  jns 1b\n"
    "  movb $13, %al\n"
    "  outb %al, %dx\n"
    "  movb $10, %al\n"
    "  outb %al, %dx\n"
    "  movl %r8d, %eax\n"
    "  jmp 8f\n"
    "9:\n"
    "  movl $2, %eax\n"
    "8:\n"
    "  outl %eax, $0xF4\n"
    "7:\n"
    "  cli\n"
    "  hlt\n"
    "  jmp 7b\n"
    "  .code32\n");

extern "C" EFI_STATUS EFIAPI TestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  TestInit(ImageHandle, SystemTable);
  TestPrint("== IA32 primitives\n");
  TestCommonPrimitives();
  TestPrint("== 64-bit division helpers\n");
  CheckDivision();
  UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  CpuidQuery(0x80000001U, &Eax, &Ebx, &Ecx, &Edx);
  if ((Edx & (1U << 29)) == 0) {
    TestNote("EnterLongModeAndCall", "this processor has no long mode");
    TestFinish();
  }
  EnterLongMode();
}
