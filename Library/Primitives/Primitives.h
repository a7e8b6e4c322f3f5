// Processor primitives: the x86 instructions plain code cannot express.
//
// This header is the contract. Three instances implement it:
//   X64/   real instructions, linked into the 64-bit DXE and SMM images;
//   Ia32/  real instructions, linked into the 32-bit PEI images (a subset, below);
//   Host/  routes every access to the simulated board, which records it.
// No routine keeps state, takes a lock, validates its arguments or returns a status.
// Pointer arguments must be valid; a processor fault is not caught.
#pragma once

#include "../FirmwareServices/Uefi.h"

extern "C" {

// ---------------------------------------------------------------------------
// Port I/O and CPUID (both builds unless marked).

// Writes Code to the POST code port 0x80. 64-bit build.
VOID PostCodeOut(UINT8 Code);
// One 8-bit IN from Port.
UINT8 PortIn8(UINT16 Port);
// One 8-bit OUT of Value to Port; returns Value.
UINT8 PortOut8(UINT16 Port, UINT8 Value);
#if !defined(FW_ARCH_IA32)
// 16- and 32-bit port access. 64-bit build.
UINT16 PortIn16(UINT16 Port);
UINT16 PortOut16(UINT16 Port, UINT16 Value);
UINT32 PortIn32(UINT16 Port);
UINT32 PortOut32(UINT16 Port, UINT32 Value);
#endif

// CPUID with EAX = Leaf and ECX = *Ecx (the sub-leaf, read before the instruction);
// then stores EAX, EBX, ECX and EDX through the four pointers, in that order.
// Returns the EAX output.
UINT32 CpuidQuery(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// ---------------------------------------------------------------------------
// Model-specific and control registers.

// RDMSR; the result is EDX in the high and EAX in the low 32 bits.
UINT64 MsrRead(UINT32 Index);
// WRMSR with EAX = low and EDX = high 32 bits of Value; returns Value.
UINT64 MsrWrite(UINT32 Index, UINT64 Value);
// WBINVD; CR0 |= CD | NW; WBINVD. Returns the new CR0.
UINTN CacheDisable(VOID);
// CR0 &= ~(CD | NW); WBINVD. Returns the new CR0.
UINTN CacheEnable(VOID);
VOID InterruptsOn(VOID);
VOID InterruptsOff(VOID);
// 1 if EFLAGS.IF is set, else 0.
BOOLEAN InterruptsEnabled(VOID);
// The current CS selector.
UINT16 CodeSegmentRead(VOID);
// RDTSC; EDX in the high and EAX in the low 32 bits.
UINT64 TimestampRead(VOID);
// CR4 |= MCE (bit 6). Returns the new CR4.
UINTN MachineCheckEnable(VOID);
#if !defined(FW_ARCH_IA32)
// The current CR3. 64-bit build.
UINT64 Cr3Read(VOID);
#endif

// Pseudo-descriptor as the processor stores it: a 16-bit limit, then the base
// (32 bits wide in the 32-bit build, 64 bits in the 64-bit build).
#pragma pack(push, 1)
typedef struct {
  UINT16 Limit;
  UINTN Base;
} DESCRIPTOR_TABLE_REGISTER;
#pragma pack(pop)
static_assert(sizeof(DESCRIPTOR_TABLE_REGISTER) == 2 + sizeof(UINTN), "pseudo-descriptor");

VOID GdtLoad(const DESCRIPTOR_TABLE_REGISTER *Descriptor);
VOID GdtStore(DESCRIPTOR_TABLE_REGISTER *Descriptor);
VOID IdtLoad(const DESCRIPTOR_TABLE_REGISTER *Descriptor);
VOID IdtStore(DESCRIPTOR_TABLE_REGISTER *Descriptor);

// ---------------------------------------------------------------------------
// Waiting and synchronisation.

// One PAUSE.
VOID CpuPause(VOID);
// Never returns. 64-bit build: PAUSE forever; 32-bit build: a jump to itself.
[[noreturn]] VOID DeadLoop(VOID);
// Never returns: CLI, HLT, again from CLI.
[[noreturn]] VOID HaltLoop(VOID);
// Exchanges the lock byte with 1 atomically, then PAUSE, until the byte taken out
// was 0. PAUSE follows every exchange, the successful one included.
VOID SpinLockAcquire(volatile UINT8 *Lock);
// Reads the flag afresh and PAUSEs until a read gives 0; returns 0. No time limit:
// another agent is expected to clear the flag.
UINT8 WaitUntilZero8(volatile UINT8 *Flag);
UINT32 WaitUntilZero32(volatile UINT32 *Flag);
// One locked byte increment or decrement, wrapping modulo 256.
VOID LockedIncrement8(volatile UINT8 *Counter);
VOID LockedDecrement8(volatile UINT8 *Counter);

// ---------------------------------------------------------------------------
// Memory-mapped I/O and memory.

// One 32-bit load.
UINT32 MmioRead32(volatile UINT32 *Address);
// One read, AND with AndData first, then OR with OrData, one 32-bit write; returns the
// value written. Not atomic against other agents.
UINT32 MmioAndOr32(volatile UINT32 *Address, UINT32 OrData, UINT32 AndData);
// Single accesses of an exact width, for device registers whose width matters.
UINT8 MmioRead8(volatile UINT8 *Address);
UINT16 MmioRead16(volatile UINT16 *Address);
UINT8 MmioWrite8(volatile UINT8 *Address, UINT8 Value);
UINT16 MmioWrite16(volatile UINT16 *Address, UINT16 Value);
UINT32 MmioWrite32(volatile UINT32 *Address, UINT32 Value);

#if !defined(FW_ARCH_IA32)
// The largest power of two not above Value; 0 for a Value of 0. 64-bit build.
UINT64 HighestPowerOfTwo(UINT64 Value);
// Fills Length bytes with Value: single bytes up to a 4-byte boundary, 32-bit words,
// then the last 0 to 3 bytes. 64-bit build.
VOID SetMemory(VOID *Buffer, UINTN Length, UINT8 Value);
// Copies Length bytes; the areas may overlap in either direction, the result is as
// if the source had first been copied to a separate buffer. The direction flag is
// the same after the call as before. 64-bit build.
VOID CopyMemory(VOID *Destination, const VOID *Source, UINTN Length);
#endif

#if defined(FW_ARCH_IA32) || defined(FW_HOST_BUILD)
// Loads CR3, sets CR4 PAE|OSFXSR|OSXMMEXCPT, sets EFER.LME, sets CR0.PG, far-jumps to
// selector 0x38, loads 0x30 into DS/ES/SS, aligns the stack to 16 and calls
// EntryPoint(Context). Never returns. 32-bit build (and the host model).
[[noreturn]] VOID EnterLongModeAndCall(UINT32 PageTableBase, UINT32 EntryPoint, UINT32 Context);
#endif

} // extern "C"

// Register numbers and bits the primitives use, named once.
#define PORT_POST_CODE 0x80
#define CR0_NW (1ULL << 29)
#define CR0_CD (1ULL << 30)
#define CR0_PG (1ULL << 31)
#define CR4_PAE (1ULL << 5)
#define CR4_MCE (1ULL << 6)
#define CR4_OSFXSR (1ULL << 9)
#define CR4_OSXMMEXCPT (1ULL << 10)
#define EFLAGS_IF (1ULL << 9)
#define MSR_IA32_EFER 0xC0000080U
#define EFER_LME (1ULL << 8)
#define LONG_MODE_CODE_SELECTOR 0x38
#define LONG_MODE_DATA_SELECTOR 0x30
