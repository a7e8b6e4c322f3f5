// The checks both primitives applications make, for the 64-bit and the 32-bit
// instance alike. Each looks at the effect through a second, independent path where
// the machine offers one (the firmware's TPL for the interrupt flag, a timer event as
// the "other agent" that releases a lock, RDTSC around TimestampRead).
#include "PrimitiveChecks.h"

#include "../../../Library/Primitives/Primitives.h"

namespace {

// IA32_SYSENTER_ESP: every processor of the family has it, and UEFI never uses it.
constexpr UINT32 kHarmlessMsr = 0x175;

UINTN RawCr0() {
  UINTN Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

UINT64 RawTsc() {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

VOID CheckCpuid() {
  UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  UINT32 Max = CpuidQuery(0, &Eax, &Ebx, &Ecx, &Edx);
  TestCheckEq("CpuidQuery returns the EAX output", Max, Eax);
  TestCheck("CpuidQuery leaf 0 gives a vendor string", Ebx != 0 && Ecx != 0 && Edx != 0);
  if (Max >= 4) {
    // Leaf 4 takes its sub-leaf from ECX; a sub-leaf far beyond the caches gives type 0.
    Ecx = 0;
    CpuidQuery(4, &Eax, &Ebx, &Ecx, &Edx);
    UINT32 FirstType = Eax & 0x1F;
    Ecx = 31;
    CpuidQuery(4, &Eax, &Ebx, &Ecx, &Edx);
    TestCheck("CpuidQuery passes the sub-leaf in ECX", FirstType != 0 && (Eax & 0x1F) == 0);
  } else {
    TestNote("CpuidQuery sub-leaf", "this processor model has no leaf 4");
  }
}

VOID CheckMsr() {
  UINT64 Saved = MsrRead(kHarmlessMsr);
  const UINT64 Pattern = 0x1122334455667788ULL;
  TestCheckEq("MsrWrite returns the value written", MsrWrite(kHarmlessMsr, Pattern), Pattern);
  TestCheckEq("MsrRead joins EDX:EAX", MsrRead(kHarmlessMsr), Pattern);
  MsrWrite(kHarmlessMsr, Saved);
  TestCheckEq("MsrWrite restores the saved value", MsrRead(kHarmlessMsr), Saved);
}

VOID CheckCacheControl() {
  UINTN Before = RawCr0();
  TestCheck("caches are on at start", (Before & (CR0_CD | CR0_NW)) == 0);
  UINTN Disabled = CacheDisable();
  TestCheckEq("CacheDisable returns the new CR0", Disabled, RawCr0());
  TestCheckEq("CacheDisable sets CD and NW", RawCr0() & (CR0_CD | CR0_NW), CR0_CD | CR0_NW);
  UINTN Enabled = CacheEnable();
  TestCheckEq("CacheEnable returns the new CR0", Enabled, RawCr0());
  TestCheckEq("CacheEnable restores CR0", RawCr0(), Before);
  UINTN Cr4 = MachineCheckEnable();
  TestCheck("MachineCheckEnable sets CR4.MCE", (Cr4 & CR4_MCE) != 0);
}

VOID CheckInterruptFlag() {
  EFI_BOOT_SERVICES *Bs = TestBootServices();
  // The firmware core clears IF at TPL_HIGH_LEVEL and sets it again below it.
  EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  TestCheckEq("InterruptsEnabled is 0 at TPL_HIGH_LEVEL", InterruptsEnabled(), 0);
  Bs->RestoreTPL(Old);
  TestCheckEq("InterruptsEnabled is 1 at TPL_APPLICATION", InterruptsEnabled(), 1);
  InterruptsOff();
  TestCheckEq("InterruptsOff clears IF", InterruptsEnabled(), 0);
  InterruptsOn();
  TestCheckEq("InterruptsOn sets IF", InterruptsEnabled(), 1);
}

// A descriptor-table copy in pool, loaded, checked and the original put back.
VOID CheckDescriptorTables() {
  DESCRIPTOR_TABLE_REGISTER Gdt = {0, 0};
  GdtStore(&Gdt);
  TestCheck("GdtStore gives a limit of whole descriptors", ((UINTN)Gdt.Limit + 1) % 8 == 0);
  UINT16 Cs = CodeSegmentRead();
  TestCheck("CodeSegmentRead gives a ring-0 GDT selector", (Cs & 7) == 0 && Cs <= Gdt.Limit);
  UINT64 CodeDescriptor = ((const UINT64 *)Gdt.Base)[Cs / 8];
#if defined(FW_ARCH_X64)
  TestCheck("the CS descriptor is 64-bit code (L set)", ((CodeDescriptor >> 53) & 1) == 1);
#else
  TestCheck("the CS descriptor is 32-bit code (D set, L clear)",
            ((CodeDescriptor >> 53) & 3) == 2);
#endif

  UINT64 *Copy = nullptr;
  TestBootServices()->AllocatePool(EfiLoaderData, (UINTN)Gdt.Limit + 1, (VOID **)&Copy);
  for (UINTN Index = 0; Index < ((UINTN)Gdt.Limit + 1) / 8; Index++) {
    Copy[Index] = ((const UINT64 *)Gdt.Base)[Index];
  }
  DESCRIPTOR_TABLE_REGISTER Moved = {Gdt.Limit, (UINTN)Copy};
  InterruptsOff();
  GdtLoad(&Moved);
  DESCRIPTOR_TABLE_REGISTER Seen = {0, 0};
  GdtStore(&Seen);
  GdtLoad(&Gdt);
  InterruptsOn();
  TestCheckEq("GdtLoad takes the new base", Seen.Base, (UINTN)Copy);
  TestCheckEq("GdtLoad takes the limit", Seen.Limit, Gdt.Limit);
  TestBootServices()->FreePool(Copy);

  DESCRIPTOR_TABLE_REGISTER Idt = {0, 0};
  IdtStore(&Idt);
  // A gate is 16 bytes in 64-bit mode, 8 in 32-bit mode.
  TestCheck("IdtStore gives a limit of whole gates", ((UINTN)Idt.Limit + 1) % (2 * sizeof(UINTN)) == 0);
  TestBootServices()->AllocatePool(EfiLoaderData, (UINTN)Idt.Limit + 1, (VOID **)&Copy);
  for (UINTN Index = 0; Index < ((UINTN)Idt.Limit + 1) / 8; Index++) {
    Copy[Index] = ((const UINT64 *)Idt.Base)[Index];
  }
  Moved = {Idt.Limit, (UINTN)Copy};
  IdtLoad(&Moved);
  // Timer interrupts keep arriving through the copy while we wait: a bad load would
  // end the run in a triple fault here.
  ((TEST_STALL)TestBootServices()->Stall)(20000);
  Seen = {0, 0};
  IdtStore(&Seen);
  IdtLoad(&Idt);
  TestCheckEq("IdtLoad takes the new base", Seen.Base, (UINTN)Copy);
  TestCheckEq("IdtLoad takes the limit", Seen.Limit, Idt.Limit);
  TestBootServices()->FreePool(Copy);
}

VOID CheckTimestamp() {
  UINT64 Before = RawTsc();
  UINT64 Middle = TimestampRead();
  ((TEST_STALL)TestBootServices()->Stall)(1000);
  UINT64 After = RawTsc();
  TestCheck("TimestampRead lies between two RDTSC", Before <= Middle && Middle <= After);
  TestCheck("the time-stamp counter advances", After > Before);
}

// The "other agent" for the polling primitives: a timer event's notify function,
// which the firmware runs at TPL_NOTIFY while the application spins.
volatile UINT8 mLock = 0;
volatile UINT32 mFlag32 = 0;
VOID EFIAPI ReleaseFromTimer(EFI_EVENT, VOID *) {
  mLock = 0;
  mFlag32 = 0;
}

VOID ArmRelease() {
  EFI_BOOT_SERVICES *Bs = TestBootServices();
  EFI_EVENT Event = nullptr;
  Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ReleaseFromTimer, nullptr, &Event);
  ((TEST_SET_TIMER)Bs->SetTimer)(Event, TimerRelative, 100000); // 10 ms
}

VOID CheckSynchronisation() {
  mLock = 0;
  SpinLockAcquire(&mLock);
  TestCheckEq("SpinLockAcquire on a free lock stores 1", mLock, 1);
  ArmRelease();
  SpinLockAcquire(&mLock); // held: returns once the timer has released it
  TestCheckEq("SpinLockAcquire on a held lock waits for the release", mLock, 1);

  mFlag32 = 7;
  ArmRelease();
  TestCheckEq("WaitUntilZero32 returns 0 once cleared", WaitUntilZero32(&mFlag32), 0);
  TestCheckEq("WaitUntilZero32 saw the clear", mFlag32, 0);
  volatile UINT8 Zero = 0;
  TestCheckEq("WaitUntilZero8 on a clear flag returns 0", WaitUntilZero8(&Zero), 0);

  volatile UINT8 Counter = 0xFF;
  LockedIncrement8(&Counter);
  TestCheckEq("LockedIncrement8 wraps 0xFF to 0", Counter, 0);
  LockedDecrement8(&Counter);
  TestCheckEq("LockedDecrement8 wraps 0 to 0xFF", Counter, 0xFF);
  CpuPause();
}

VOID CheckMmio() {
  volatile UINT32 Word = 0xF0F0F0F0U;
  TestCheckEq("MmioAndOr32 applies AND before OR",
              MmioAndOr32(&Word, 0x0000000FU, 0xFFFF00FFU), 0xF0F000FFU);
  TestCheckEq("MmioAndOr32 stores what it returns", Word, 0xF0F000FFU);
  TestCheckEq("MmioAndOr32 with AndData 0 stores OrData", MmioAndOr32(&Word, 0x1234U, 0), 0x1234U);
  TestCheckEq("MmioRead32 reads the word", MmioRead32(&Word), 0x1234U);
}

} // namespace

extern "C" VOID TestCommonPrimitives(VOID) {
  TestCheckEq("PortIn8 of an undecoded port reads 0xFF", PortIn8(0x295), 0xFF);
  TestCheckEq("PortOut8 returns the value written", PortOut8(0x80, 0x5A), 0x5A);
  CheckCpuid();
  CheckMsr();
  CheckCacheControl();
  CheckInterruptFlag();
  CheckDescriptorTables();
  CheckTimestamp();
  CheckSynchronisation();
  CheckMmio();
}
