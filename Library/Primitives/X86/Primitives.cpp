// Target instance of the processor primitives for both board builds (X64 for DXE
// and SMM, IA32 for PEI): the real instructions. The few that differ between the
// two modes are marked; the long-mode entry of the 32-bit build is in Ia32/.
#include "../Primitives.h"

extern "C" {


// Wraps single x86 instructions, or very short sequences, in inline assembly, with operands bound
// to the registers each instruction demands. The routines share no variables; what they change is
// processor, device or caller memory state. The cache routines are built from small CR0 and WBINVD
// helpers, while the waiting routines loop over a memory read or exchange followed by PAUSE.
// Memory clobbers mark the places where the compiler must not carry memory values across an
// instruction.
UINT8 PortIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT8 PortOut8(UINT16 Port, UINT8 Value) {
  // The constraint lets the compiler encode a constant port up to 255 in the instruction; other
  // ports go through DX.
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
  return Value;
}
#if defined(FW_ARCH_X64)
VOID PostCodeOut(UINT8 Code) { PortOut8(PORT_POST_CODE, Code); }

UINT16 PortIn16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT16 PortOut16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
  return Value;
}
UINT32 PortIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
UINT32 PortOut32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
  return Value;
}
#endif

UINT32 CpuidQuery(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A, B, C, D;
  // All four outputs land in locals first, so the stores below cannot disturb the *Ecx input. If
  // two pointers are equal, the later store wins.
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(*Ecx));
  *Eax = A;
  *Ebx = B;
  *Ecx = C;
  *Edx = D;
  return A;
}

UINT64 MsrRead(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return ((UINT64)High << 32) | Low;
}
UINT64 MsrWrite(UINT32 Index, UINT64 Value) {
  // The value is split across two registers: 0x0000000100000002 puts 2 in EAX and 1 in EDX.
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
  return Value;
}

static inline UINTN Cr0Read() {
  UINTN Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}
static inline void Cr0Write(UINTN Value) {
  // UINTN gives the operand the register width that a control register move requires in either
  // mode.
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Value) : "memory");
}
static inline void Wbinvd() { __asm__ __volatile__("wbinvd" : : : "memory"); }

UINTN CacheDisable(VOID) {
  Wbinvd();
  UINTN Cr0 = Cr0Read() | (UINTN)(CR0_CD | CR0_NW);
  Cr0Write(Cr0);
  // The second flush removes lines that were cached between the first one and the moment CD took
  // effect.
  Wbinvd();
  return Cr0;
}
UINTN CacheEnable(VOID) {
  UINTN Cr0 = Cr0Read() & ~(UINTN)(CR0_CD | CR0_NW);
  Cr0Write(Cr0);
  Wbinvd();
  return Cr0;
}

VOID InterruptsOn(VOID) { __asm__ __volatile__("sti" : : : "memory"); }
// The clobber keeps the compiler from moving memory accesses out of the region that runs with
// interrupts off.
VOID InterruptsOff(VOID) { __asm__ __volatile__("cli" : : : "memory"); }
BOOLEAN InterruptsEnabled(VOID) {
  UINTN Flags;
  __asm__ __volatile__("pushf; pop %0" : "=r"(Flags));
  return (Flags & EFLAGS_IF) != 0 ? 1 : 0;
}
UINT16 CodeSegmentRead(VOID) {
  UINT16 Cs;
  __asm__ __volatile__("mov %%cs, %0" : "=r"(Cs));
  return Cs;
}
UINT64 TimestampRead(VOID) {
  UINT32 Low, High;
  // RDTSC is not serialising, so neighbouring instructions may execute on either side of the
  // reading.
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}
UINTN MachineCheckEnable(VOID) {
  UINTN Cr4;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(Cr4));
  Cr4 |= CR4_MCE;
  __asm__ __volatile__("mov %0, %%cr4" : : "r"(Cr4) : "memory");
  // This is the value that was written, not a fresh read of CR4.
  return Cr4;
}
#if defined(FW_ARCH_X64)
UINT64 Cr3Read(VOID) {
  UINT64 Cr3;
  __asm__ __volatile__("mov %%cr3, %0" : "=r"(Cr3));
  return Cr3;
}
#endif

VOID GdtLoad(const DESCRIPTOR_TABLE_REGISTER *Descriptor) {
  // Only the table register changes. Segment registers keep the descriptors they already hold
  // until they are reloaded.
  __asm__ __volatile__("lgdt %0" : : "m"(*Descriptor));
}
VOID GdtStore(DESCRIPTOR_TABLE_REGISTER *Descriptor) {
  __asm__ __volatile__("sgdt %0" : "=m"(*Descriptor));
}
VOID IdtLoad(const DESCRIPTOR_TABLE_REGISTER *Descriptor) {
  __asm__ __volatile__("lidt %0" : : "m"(*Descriptor));
}
VOID IdtStore(DESCRIPTOR_TABLE_REGISTER *Descriptor) {
  __asm__ __volatile__("sidt %0" : "=m"(*Descriptor));
}

VOID CpuPause(VOID) { __asm__ __volatile__("pause" : : : "memory"); }

VOID DeadLoop(VOID) {
#if defined(FW_ARCH_X64)
  for (;;) {
    __asm__ __volatile__("pause" : : : "memory");
  }
#else
  // The 32-bit build spins on a jump to itself, without PAUSE.
  __asm__ __volatile__("1: jmp 1b" : : : "memory");
  // The compiler cannot see that the assembly never falls through; this tells it so, as the
  // noreturn declaration requires.
  __builtin_unreachable();
#endif
}

VOID HaltLoop(VOID) {
  for (;;) {
    // An NMI or SMI can end HLT even with interrupts masked, so the loop masks and halts again.
    __asm__ __volatile__("cli; hlt" : : : "memory");
  }
}

VOID SpinLockAcquire(volatile UINT8 *Lock) {
  UINT8 Taken;
  do {
    // Reset on each pass because the exchange overwrites Taken with the old lock byte, and the
    // value stored must be 1.
    Taken = 1;
    // XCHG with a memory operand is locked by the processor itself, so it needs no LOCK prefix.
    __asm__ __volatile__("xchgb %0, %1" : "+q"(Taken), "+m"(*Lock) : : "memory");
    __asm__ __volatile__("pause" : : : "memory");
  } while (Taken != 0);
}

UINT8 WaitUntilZero8(volatile UINT8 *Flag) {
  UINT8 Value;
  do {
    // The volatile read forces a new load on each pass; otherwise the compiler could test one
    // stale value forever.
    Value = *Flag;
    __asm__ __volatile__("pause" : : : "memory");
  } while (Value != 0);
  return 0;
}
UINT32 WaitUntilZero32(volatile UINT32 *Flag) {
  UINT32 Value;
  do {
    Value = *Flag;
    __asm__ __volatile__("pause" : : : "memory");
  } while (Value != 0);
  return 0;
}

VOID LockedIncrement8(volatile UINT8 *Counter) {
  // Without LOCK, two processors could both read 3 and both write 4, losing one count.
  __asm__ __volatile__("lock incb %0" : "+m"(*Counter) : : "memory");
}
VOID LockedDecrement8(volatile UINT8 *Counter) {
  // A counter already at 0 wraps to 0xFF.
  __asm__ __volatile__("lock decb %0" : "+m"(*Counter) : : "memory");
}

UINT32 MmioRead32(volatile UINT32 *Address) { return *Address; }
UINT32 MmioAndOr32(volatile UINT32 *Address, UINT32 OrData, UINT32 AndData) {
  // The register is read once and written once, so a change made by another agent between the two
  // is overwritten.
  UINT32 Value = (*Address & AndData) | OrData;
  *Address = Value;
  return Value;
}
UINT8 MmioRead8(volatile UINT8 *Address) { return *Address; }
UINT16 MmioRead16(volatile UINT16 *Address) { return *Address; }
UINT8 MmioWrite8(volatile UINT8 *Address, UINT8 Value) {
  *Address = Value;
  // Returns the argument rather than reading back, because a device register may read differently
  // or react to the read.
  return Value;
}
UINT16 MmioWrite16(volatile UINT16 *Address, UINT16 Value) {
  *Address = Value;
  return Value;
}
UINT32 MmioWrite32(volatile UINT32 *Address, UINT32 Value) {
  *Address = Value;
  return Value;
}

} // extern "C"
