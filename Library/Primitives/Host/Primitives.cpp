// Host instance of the processor primitives: every port, MMIO and privileged CPU
// access goes to the simulated board through the attached bus, which records it.
// Atomics and memory routines work on real host memory, as they do on the board;
// every PAUSE is reported so that a test can play the other agent.
#include "../Primitives.h"
#include "HostBus.h"

namespace {
// Forwards processor, port and MMIO requests to callbacks in a table supplied by the board, so
// firmware code can run as an ordinary host program. HostPrimitivesAttach must run first: it fills
// the two pointers below, which the other routines share through Bus(). A request then goes out
// with its width or register name, and the answer is narrowed to the type the caller expects. Spin
// locks, flag waits and counters act directly on host memory and use the bus only to report a
// PAUSE. Routines that cannot come back on real hardware end in StopHere.
const HOST_BOARD_BUS *mBus = nullptr;
void *mContext = nullptr;

const HOST_BOARD_BUS &Bus() {
  if (mBus == nullptr) {
    // A host image used before the board attached itself is a harness bug.
    __builtin_trap();
  }
  return *mBus;
}

[[noreturn]] void StopHere(const char *Why) {
  Bus().Stop(mContext, Why);
  // The board promised not to return; never run on if it did.
  __builtin_trap();
}
} // namespace

extern "C" {

// Keeps the pointer, not a copy, so the table must stay alive as long as the image makes calls. A
// second attach simply replaces the first.
__attribute__((visibility("default"))) void HostPrimitivesAttach(const HOST_BOARD_BUS *NewBus,
                                                                  void *Context) {
  mBus = NewBus;
  mContext = Context;
}

VOID PostCodeOut(UINT8 Code) { Bus().IoWrite(mContext, PORT_POST_CODE, 1, Code); }

// The bus answers in 32 bits whatever the width, so the cast drops anything above the port size:
// 0x1FF becomes 0xFF.
UINT8 PortIn8(UINT16 Port) { return (UINT8)Bus().IoRead(mContext, Port, 1); }
UINT8 PortOut8(UINT16 Port, UINT8 Value) {
  Bus().IoWrite(mContext, Port, 1, Value);
  return Value;
}
UINT16 PortIn16(UINT16 Port) { return (UINT16)Bus().IoRead(mContext, Port, 2); }
UINT16 PortOut16(UINT16 Port, UINT16 Value) {
  Bus().IoWrite(mContext, Port, 2, Value);
  return Value;
}
UINT32 PortIn32(UINT16 Port) { return Bus().IoRead(mContext, Port, 4); }
UINT32 PortOut32(UINT16 Port, UINT32 Value) {
  Bus().IoWrite(mContext, Port, 4, Value);
  return Value;
}

UINT32 CpuidQuery(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  uint32_t Out[4] = {0, 0, 0, 0};
  // The sub-leaf is taken from *Ecx before the outputs are stored, so the caller must set it even
  // for leaves that ignore it.
  Bus().Cpuid(mContext, Leaf, *Ecx, Out);
  *Eax = Out[0];
  *Ebx = Out[1];
  *Ecx = Out[2];
  *Edx = Out[3];
  return Out[0];
}

UINT64 MsrRead(UINT32 Index) { return Bus().MsrRead(mContext, Index); }
UINT64 MsrWrite(UINT32 Index, UINT64 Value) {
  Bus().MsrWrite(mContext, Index, Value);
  return Value;
}

// Produces four bus calls in a fixed order: flush, CR0 read, CR0 write, flush. A CR0 of 0x80000011
// is written back as 0xE0000011.
UINTN CacheDisable(VOID) {
  Bus().Op(mContext, HostCpuOpWbinvd);
  UINT64 Cr0 = Bus().RegRead(mContext, HostCpuRegCr0) | CR0_CD | CR0_NW;
  Bus().RegWrite(mContext, HostCpuRegCr0, Cr0);
  Bus().Op(mContext, HostCpuOpWbinvd);
  return (UINTN)Cr0;
}

// Flushes only after the CR0 write, unlike CacheDisable, which flushes on both sides of it.
UINTN CacheEnable(VOID) {
  UINT64 Cr0 = Bus().RegRead(mContext, HostCpuRegCr0) & ~(CR0_CD | CR0_NW);
  Bus().RegWrite(mContext, HostCpuRegCr0, Cr0);
  Bus().Op(mContext, HostCpuOpWbinvd);
  return (UINTN)Cr0;
}

VOID InterruptsOn(VOID) { Bus().Op(mContext, HostCpuOpSti); }
VOID InterruptsOff(VOID) { Bus().Op(mContext, HostCpuOpCli); }
BOOLEAN InterruptsEnabled(VOID) {
  // IF is bit 9, so the masked value is 0x200. Converting that straight to the 8-bit BOOLEAN would
  // give 0, hence the explicit 1 or 0.
  return (Bus().RegRead(mContext, HostCpuRegEflags) & EFLAGS_IF) != 0 ? 1 : 0;
}
UINT16 CodeSegmentRead(VOID) { return (UINT16)Bus().RegRead(mContext, HostCpuRegCs); }
UINT64 TimestampRead(VOID) { return Bus().RegRead(mContext, HostCpuRegTsc); }
UINTN MachineCheckEnable(VOID) {
  UINT64 Cr4 = Bus().RegRead(mContext, HostCpuRegCr4) | CR4_MCE;
  Bus().RegWrite(mContext, HostCpuRegCr4, Cr4);
  return (UINTN)Cr4;
}
UINT64 Cr3Read(VOID) { return Bus().RegRead(mContext, HostCpuRegCr3); }

VOID GdtLoad(const DESCRIPTOR_TABLE_REGISTER *Descriptor) {
  Bus().TableLoad(mContext, HostTableGdt, Descriptor->Limit, Descriptor->Base);
}
VOID GdtStore(DESCRIPTOR_TABLE_REGISTER *Descriptor) {
  // The board writes into locals because Base sits at offset 2 of the packed descriptor, where a
  // uint64_t pointer would be misaligned.
  uint16_t Limit = 0;
  uint64_t Base = 0;
  Bus().TableStore(mContext, HostTableGdt, &Limit, &Base);
  Descriptor->Limit = Limit;
  Descriptor->Base = (UINTN)Base;
}
VOID IdtLoad(const DESCRIPTOR_TABLE_REGISTER *Descriptor) {
  Bus().TableLoad(mContext, HostTableIdt, Descriptor->Limit, Descriptor->Base);
}
VOID IdtStore(DESCRIPTOR_TABLE_REGISTER *Descriptor) {
  uint16_t Limit = 0;
  uint64_t Base = 0;
  Bus().TableStore(mContext, HostTableIdt, &Limit, &Base);
  Descriptor->Limit = Limit;
  Descriptor->Base = (UINTN)Base;
}

VOID CpuPause(VOID) { Bus().Op(mContext, HostCpuOpPause); }

// Reports a single PAUSE and then stops, since really spinning would hang the host process.
VOID DeadLoop(VOID) {
  Bus().Op(mContext, HostCpuOpPause);
  StopHere("DeadLoop");
}

VOID HaltLoop(VOID) {
  Bus().Op(mContext, HostCpuOpCli);
  Bus().Op(mContext, HostCpuOpHlt);
  StopHere("HaltLoop");
}

// The lock is retried after each PAUSE, which gives the board a chance to release it. With the
// lock at 1, the first exchange returns 1; if the board clears the byte during that PAUSE, the
// second returns 0 and the loop ends after two PAUSEs. The owner releases the lock by storing 0.
VOID SpinLockAcquire(volatile UINT8 *Lock) {
  UINT8 Taken;
  do {
    Taken = __atomic_exchange_n(Lock, (UINT8)1, __ATOMIC_SEQ_CST);
    CpuPause();
  } while (Taken != 0);
}

UINT8 WaitUntilZero8(volatile UINT8 *Flag) {
  UINT8 Value;
  do {
    Value = *Flag;
    // The test below uses the value read before this PAUSE, so a flag cleared during it is noticed
    // only on the next pass.
    CpuPause();
  } while (Value != 0);
  return 0;
}

UINT32 WaitUntilZero32(volatile UINT32 *Flag) {
  UINT32 Value;
  do {
    Value = *Flag;
    CpuPause();
  } while (Value != 0);
  return 0;
}

VOID LockedIncrement8(volatile UINT8 *Counter) {
  // The previous count is discarded, so a caller cannot learn from this call which agent brought
  // the counter to a given value.
  __atomic_fetch_add(Counter, (UINT8)1, __ATOMIC_SEQ_CST);
}
VOID LockedDecrement8(volatile UINT8 *Counter) {
  __atomic_fetch_sub(Counter, (UINT8)1, __ATOMIC_SEQ_CST);
}

UINT32 MmioRead32(volatile UINT32 *Address) {
  // The address is passed on as a number and never dereferenced here, so it need not be mapped in
  // the host process.
  return (UINT32)Bus().MmioRead(mContext, (uint64_t)(UINTN)Address, 4);
}
UINT32 MmioAndOr32(volatile UINT32 *Address, UINT32 OrData, UINT32 AndData) {
  // The mask is applied before the OR, so OrData can set bits that AndData clears: 0x12345678 with
  // AndData 0xFFFF00FF and OrData 0xAB00 gives 0x1234AB78.
  UINT32 Value = (MmioRead32(Address) & AndData) | OrData;
  Bus().MmioWrite(mContext, (uint64_t)(UINTN)Address, 4, Value);
  return Value;
}
UINT8 MmioRead8(volatile UINT8 *Address) {
  return (UINT8)Bus().MmioRead(mContext, (uint64_t)(UINTN)Address, 1);
}
UINT16 MmioRead16(volatile UINT16 *Address) {
  return (UINT16)Bus().MmioRead(mContext, (uint64_t)(UINTN)Address, 2);
}
UINT8 MmioWrite8(volatile UINT8 *Address, UINT8 Value) {
  Bus().MmioWrite(mContext, (uint64_t)(UINTN)Address, 1, Value);
  return Value;
}
UINT16 MmioWrite16(volatile UINT16 *Address, UINT16 Value) {
  Bus().MmioWrite(mContext, (uint64_t)(UINTN)Address, 2, Value);
  return Value;
}
UINT32 MmioWrite32(volatile UINT32 *Address, UINT32 Value) {
  Bus().MmioWrite(mContext, (uint64_t)(UINTN)Address, 4, Value);
  return Value;
}

// The long-mode switch is modelled step by step on the board's processor state, so
// its order is visible in the trace; the call itself is an ordinary host call.
VOID EnterLongModeAndCall(UINT32 PageTableBase, UINT32 EntryPoint, UINT32 Context) {
  const HOST_BOARD_BUS &B = Bus();
  // The page table base, PAE and LME must all be in place before PG is set, because setting PG
  // with LME on is what activates long mode. The selectors follow, standing for the far jump and
  // the segment loads.
  B.RegWrite(mContext, HostCpuRegCr3, PageTableBase);
  B.RegWrite(mContext, HostCpuRegCr4,
             B.RegRead(mContext, HostCpuRegCr4) | CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT);
  B.MsrWrite(mContext, MSR_IA32_EFER, B.MsrRead(mContext, MSR_IA32_EFER) | EFER_LME);
  B.RegWrite(mContext, HostCpuRegCr0, B.RegRead(mContext, HostCpuRegCr0) | CR0_PG);
  B.RegWrite(mContext, HostCpuRegCs, LONG_MODE_CODE_SELECTOR);
  B.RegWrite(mContext, HostCpuRegDs, LONG_MODE_DATA_SELECTOR);
  B.RegWrite(mContext, HostCpuRegEs, LONG_MODE_DATA_SELECTOR);
  B.RegWrite(mContext, HostCpuRegSs, LONG_MODE_DATA_SELECTOR);
  typedef void (*LONG_MODE_ENTRY)(UINT64 Context);
  LONG_MODE_ENTRY Entry = (LONG_MODE_ENTRY)B.ResolveEntry(mContext, EntryPoint);
  // A handle that resolves to null skips the call and ends in the same stop as an entry point that
  // returns.
  if (Entry != nullptr) {
    Entry(Context);
  }
  StopHere("EnterLongModeAndCall: entry point returned");
}

} // extern "C"
