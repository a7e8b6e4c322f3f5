// The host instance of the processor primitives: each routine's contract, checked on
// the board's model of the processor and in the trace it leaves.
#include "Library/Primitives/Primitives.h"
#include "Tests/Support/SimFixture.h"

#include <array>
#include <cstring>

using namespace simtest;

namespace {

// Runs each primitive against the simulated board and checks both what it returns and what it
// leaves behind. A typical test seeds Board.Cpu() or a device register, calls the primitive, then
// compares the recorded trace with an expected list. Where order matters the whole list is
// compared, so an added, lost or swapped access fails. Waiting loops run on a single thread: the
// OnPause hook plays the other agent from inside the loop. The memory routines at the end need no
// board and work on local buffers with known fill bytes.
class PrimitivesTest : public SimFixture {
protected:
  PrimitivesTest() { AttachStaticImage("primitives"); }

  // The processor-side trace entries (kind cpu), as "what=value" strings.
  std::vector<std::string> CpuOps(size_t From = 0) {
    // From is a position in the trace: a test passes the size it noted before a call to see only
    // the entries that call added.
    std::vector<std::string> Out;
    const auto &All = Board.GetTrace().All();
    for (size_t Index = From; Index < All.size(); Index++) {
      if (All[Index].Kind == sim::AccessKind::Cpu) {
        char Text[96];
        // The # flag prefixes 0x to nonzero values only, so a zero prints as a bare 0. Expected
        // strings such as "write wbinvd 0" and "read cr4 0" depend on this.
        std::snprintf(Text, sizeof Text, "%s %s %#llx", sim::DirectionName(All[Index].Dir),
                      All[Index].Detail.c_str(), (unsigned long long)All[Index].Value);
        Out.push_back(Text);
      }
    }
    return Out;
  }
};

TEST_F(PrimitivesTest, PortWritesReturnTheValueAndEveryAccessIsOneRecordedAccess) {
  EXPECT_EQ(PortOut8(0x80, 0x5A), 0x5A);
  EXPECT_EQ(PortOut16(0x500, 0x1234), 0x1234);
  EXPECT_EQ(PortOut32(0xCF8, 0x80000000u), 0x80000000u);
  PostCodeOut(0x42);
  // The monitor is reached through an index and a data port: the write of 0x10 to 0x295 selects
  // the register that the read of 0x296 then returns.
  Hwm.Register(0x10) = 0x77;
  PortOut8(0x295, 0x10);
  EXPECT_EQ(PortIn8(0x296), 0x77);
  EXPECT_EQ(PortIn16(0x700), 0xFFFF); // nothing there: the bus floats high
  EXPECT_EQ(PortIn32(0x704), 0xFFFFFFFFu);
  // Eight port calls give eight entries in call order. PostCodeOut appears as a write to port
  // 0x80, while setting Hwm.Register directly leaves no entry.
  EXPECT_TRUE(SameSequence(HardwareAccesses(Board.GetTrace()),
                           {Io(W, 0x80, 0x5A), Io(W, 0x500, 0x1234, 16),
                            Io(W, 0xCF8, 0x80000000u, 32), Io(W, 0x80, 0x42), Io(W, 0x295, 0x10),
                            Io(R, 0x296, 0x77), Io(R, 0x700, 0xFFFF, 16),
                            Io(R, 0x704, 0xFFFFFFFFu, 32)}));
}

TEST_F(PrimitivesTest, CpuidTakesTheSubLeafFromEcxAndStoresAllFourOutputs) {
  // Four different values, in EAX, EBX, ECX, EDX order, so that two swapped outputs would show.
  Board.Cpu().Cpuid[7] = {0x11, 0x22, 0x33, 0x44};
  // Ecx is an input as well as an output, so it needs a defined value before the call.
  UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  EXPECT_EQ(CpuidQuery(7, &Eax, &Ebx, &Ecx, &Edx), 0x11u);
  const std::array<UINT32, 4> Got = {Eax, Ebx, Ecx, Edx}, Want = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(Got, Want);
}

TEST_F(PrimitivesTest, MsrsRoundTripAndWriteReturnsTheValue) {
  // The two 32-bit halves differ, so losing or swapping EDX and EAX would change the value read
  // back.
  EXPECT_EQ(MsrWrite(0x1B, 0x12345678ABCDEF00ULL), 0x12345678ABCDEF00ULL);
  EXPECT_EQ(MsrRead(0x1B), 0x12345678ABCDEF00ULL);
  EXPECT_EQ(CpuOps(), (std::vector<std::string>{"write msr 0x12345678abcdef00",
                                                "read msr 0x12345678abcdef00"}));
}

TEST_F(PrimitivesTest, CacheDisableWritesBackBeforeAndAfterSettingCdNw) {
  // CD is bit 30 and NW bit 29, so 0x80000011 | 0x60000000 gives 0xE0000011. The first WBINVD
  // writes dirty lines back while the cache still works normally; the second empties whatever was
  // filled before CR0 changed.
  Board.Cpu().Cr0 = 0x80000011;
  EXPECT_EQ(CacheDisable(), 0xE0000011u);
  EXPECT_EQ(CpuOps(), (std::vector<std::string>{"write wbinvd 0", "read cr0 0x80000011",
                                                "write cr0 0xe0000011", "write wbinvd 0"}));
  // Marks the trace so that the entries of CacheDisable stay out of the second comparison.
  // Enabling clears both bits again and flushes once, after the CR0 write.
  size_t From = Board.GetTrace().Size();
  EXPECT_EQ(CacheEnable(), 0x80000011u);
  EXPECT_EQ(CpuOps(From), (std::vector<std::string>{"read cr0 0xe0000011", "write cr0 0x80000011",
                                                    "write wbinvd 0"}));
}

TEST_F(PrimitivesTest, InterruptFlagSegmentsTscAndMachineCheck) {
  InterruptsOff();
  EXPECT_EQ(InterruptsEnabled(), 0);
  InterruptsOn();
  EXPECT_EQ(InterruptsEnabled(), 1);
  EXPECT_EQ(CodeSegmentRead(), 0x38);
  UINT64 First = TimestampRead();
  EXPECT_GT(TimestampRead(), First);
  // Machine check enable is bit 6 of CR4: 0x20 | 0x40 = 0x60, so the bit already set must survive.
  Board.Cpu().Cr4 = 0x20;
  EXPECT_EQ(MachineCheckEnable(), 0x60u);
  Board.Cpu().Cr3 = 0x1000;
  EXPECT_EQ(Cr3Read(), 0x1000u);
}

TEST_F(PrimitivesTest, DescriptorTablesStoreWhatWasLoaded) {
  // The two tables differ in limit and base, so a store that returned the other table's register
  // would fail. Out is reused, which also means IdtStore must overwrite both fields.
  DESCRIPTOR_TABLE_REGISTER Gdt = {0x3F, 0x7F000}, Idt = {0xFFF, 0x7E000}, Out{};
  GdtLoad(&Gdt);
  IdtLoad(&Idt);
  // The pseudo-descriptor is packed: copy its fields out before comparing them.
  GdtStore(&Out);
  UINT16 Limit = Out.Limit;
  UINTN Base = Out.Base;
  EXPECT_EQ(Limit, 0x3F);
  EXPECT_EQ(Base, 0x7F000u);
  IdtStore(&Out);
  Limit = Out.Limit;
  Base = Out.Base;
  EXPECT_EQ(Limit, 0xFFF);
  EXPECT_EQ(Base, 0x7E000u);
}

TEST_F(PrimitivesTest, SpinLockOnAFreeLockTakesOneExchangeAndOnePause) {
  volatile UINT8 Lock = 0;
  SpinLockAcquire(&Lock);
  EXPECT_EQ(Lock, 1);
  EXPECT_EQ(Board.Cpu().Pauses, 1u);
}

TEST_F(PrimitivesTest, SpinLockOnAHeldLockWaitsForTheOtherAgent) {
  volatile UINT8 Lock = 1;
  // Runs inside SpinLockAcquire, on the same thread; without it nothing would ever release the
  // lock. Pauses already includes the current pause, so the release comes at the third and the
  // fourth exchange succeeds.
  Board.Cpu().OnPause = [&] {
    if (Board.Cpu().Pauses == 3) {
      Lock = 0; // the holder releases after the third failed try
    }
  };
  SpinLockAcquire(&Lock);
  EXPECT_EQ(Lock, 1);
  EXPECT_EQ(Board.Cpu().Pauses, 4u); // PAUSE follows the successful exchange too
}

// The flag is cleared by another agent after a few passes (played at a PAUSE): the
// loop must see the change, so it reads memory again on every pass, at its width.
TEST_F(PrimitivesTest, WaitUntilZeroReadsAfreshOnEveryPass) {
  struct Case {
    bool Wide;
    UINT32 Initial;
    uint64_t ClearedAtPause; // 0: already zero
  };
  // The value 0x100 has a zero low byte, so a 32-bit wait that looked at one byte would return too
  // early. 0x80 and 0x80000000 test the top bit of each width.
  const Case Cases[] = {{false, 0, 0}, {false, 0x80, 3}, {true, 0, 0}, {true, 0x100, 6},
                        {true, 0x80000000u, 2}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << (C.Wide ? "32" : "8") << "-bit, cleared at pause "
                                    << C.ClearedAtPause);
    // ClearedAtPause counts from the start of its own case, so the pauses of the previous one must
    // be dropped. The hook first sees a count of 1, so a case with 0 never triggers it.
    Board.Cpu().Pauses = 0;
    volatile UINT8 Flag8 = (UINT8)C.Initial;
    volatile UINT32 Flag32 = C.Initial;
    Board.Cpu().OnPause = [&] {
      if (Board.Cpu().Pauses == C.ClearedAtPause) {
        Flag8 = 0;
        Flag32 = 0;
      }
    };
    UINT32 Result = C.Wide ? WaitUntilZero32(&Flag32) : WaitUntilZero8(&Flag8);
    EXPECT_EQ(Result, 0u);
    // One more pass reads the zero; PAUSE follows that read too.
    EXPECT_EQ(Board.Cpu().Pauses, C.ClearedAtPause + 1);
  }
  // The hook holds references to flags and a case that no longer exist here, so it must not run
  // again.
  Board.Cpu().OnPause = nullptr;
}

TEST_F(PrimitivesTest, LockedCountersWrap) {
  // The counters wrap and do not saturate: 0xFF + 1 gives 0x00, and 0x00 - 1 gives 0xFF.
  volatile UINT8 Counter = 0xFF;
  LockedIncrement8(&Counter);
  EXPECT_EQ(Counter, 0x00);
  LockedDecrement8(&Counter);
  EXPECT_EQ(Counter, 0xFF);
}

TEST_F(PrimitivesTest, MmioAndOr32AppliesAndThenOrInOneReadAndOneWrite) {
  auto *Word = reinterpret_cast<volatile UINT32 *>(0x90000000ULL);
  // The first row fixes the order of the two steps: AND then OR gives 0x12, whereas OR then AND
  // with 0 would give 0. In the last row 0xFF00 & 0xFFFF0FFF is 0x0F00, and OR 0xF0 makes it
  // 0x0FF0.
  const struct {
    UINT32 Before, Or, And, After;
  } Cases[] = {
      {0xDEADBEEF, 0x12, 0x00000000, 0x12},             // And 0 stores Or
      {0xDEADBEEF, 0x00, 0xFFFFFFFF, 0xDEADBEEF},       // still a read and a write
      {0x0000FF00, 0x000000F0, 0xFFFF0FFF, 0x00000FF0}, // the AND comes first
  };
  for (const auto &C : Cases) {
    MmioWrite32(Word, C.Before);
    // Taken after the seeding write, so that only the accesses of MmioAndOr32 itself are counted.
    size_t From = Board.GetTrace().Size();
    EXPECT_EQ(MmioAndOr32(Word, C.Or, C.And), C.After);
    auto Mmio = Board.GetTrace().Where([&](const sim::Access &A) {
      return A.Seq >= From && A.Kind == sim::AccessKind::Mmio;
    });
    // Stops the test here on a wrong count, because the next lines index both entries.
    ASSERT_EQ(Mmio.size(), 2u);
    EXPECT_EQ(Mmio[0].Dir, sim::Direction::Read);
    EXPECT_EQ(Mmio[1].Dir, sim::Direction::Write);
    EXPECT_EQ(Mmio[1].Value, C.After);
    EXPECT_EQ(MmioRead32(Word), C.After);
  }
}

// Neither loop returns; the board's exception is what gives control back to the test.
TEST_F(PrimitivesTest, DeadAndHaltLoopsEndTheBoot) {
  EXPECT_THROW(DeadLoop(), sim::BoardStop);
  EXPECT_THROW(HaltLoop(), sim::BoardStop);
  EXPECT_EQ(InterruptsEnabled(), 0); // HaltLoop cleared IF first
}

UINT64 gLongModeContext = 0;
// Throws a type other than BoardStop, so the test can tell an entry that was reached from a board
// that stopped. The context goes through a global because a plain function cannot capture.
void LongModeEntry(unsigned long long Context) {
  gLongModeContext = Context;
  throw std::runtime_error("entered"); // an entry point never returns
}

TEST_F(PrimitivesTest, EnterLongModeAndCallSwitchesInOrderAndPassesTheContext) {
  // The starting values make each added bit visible: CR4 gains 0x620 (PAE and the two SSE
  // enables), EFER goes from 0x1 to 0x101 (LME), and CR0 gains bit 31 (paging). The page table
  // base, PAE and LME must all be in place before paging is switched on.
  Board.Cpu().Cr0 = 0x11;
  Board.Cpu().Cr4 = 0x0;
  Board.Cpu().Msrs[0xC0000080] = 0x1;
  uint32_t Handle = Board.RegisterLongModeEntry(LongModeEntry);
  EXPECT_THROW(EnterLongModeAndCall(0x9000, Handle, 0xC0FFEE), std::runtime_error);
  EXPECT_EQ(gLongModeContext, 0xC0FFEEu);
  EXPECT_EQ(CpuOps(), (std::vector<std::string>{
                          "write cr3 0x9000", "read cr4 0", "write cr4 0x620", "read msr 0x1",
                          "write msr 0x101", "read cr0 0x11", "write cr0 0x80000011",
                          "write cs 0x38", "write ds 0x30", "write es 0x30", "write ss 0x30"}));
  // An entry point that returns has nowhere to go: the board stops.
  EXPECT_THROW(EnterLongModeAndCall(0x9000, Board.RegisterLongModeEntry([](unsigned long long) {}), 1),
               sim::BoardStop);
}

TEST(Memory, HighestPowerOfTwo) {
  // Rounds down to a power of two: 0x50 is 0x40 + 0x10 and gives 0x40. Zero has no bit set and
  // gives 0.
  const struct {
    UINT64 Value, Power;
  } Cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {0x50, 0x40}, {0x8000000000000000ULL, 0x8000000000000000ULL},
               {0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL}};
  for (const auto &C : Cases) {
    EXPECT_EQ(HighestPowerOfTwo(C.Value), C.Power) << std::hex << C.Value;
  }
}

TEST(Memory, SetMemoryFillsExactlyLengthBytesAtAnyAlignment) {
  for (size_t Offset = 0; Offset < 4; Offset++) {
    // Lengths around 4 and 11 leave partial words at the ends, and 0 must write nothing. The
    // largest fill ends at 4 + 3 + 64 = 71, so guard bytes remain on both sides of the 80-byte
    // buffer.
    for (size_t Length : {0, 1, 3, 4, 5, 11, 64}) {
      std::array<UINT8, 80> Buffer;
      Buffer.fill(0xEE);
      SetMemory(Buffer.data() + 4 + Offset, Length, 0x5C);
      for (size_t Index = 0; Index < Buffer.size(); Index++) {
        bool Inside = Index >= 4 + Offset && Index < 4 + Offset + Length;
        ASSERT_EQ(Buffer[Index], Inside ? 0x5C : 0xEE)
            << "offset " << Offset << " length " << Length << " index " << Index;
      }
    }
  }
}

TEST(Memory, CopyMemoryIsOverlapSafeInBothDirections) {
  // Against a copy through a separate buffer, for every small shift and length,
  // at every alignment of both areas.
  for (int Shift = -9; Shift <= 9; Shift++) {
    for (size_t Length = 0; Length <= 24; Length++) {
      // The bounds keep every copy inside the 64 bytes: the lowest byte written is 16 - 9 = 7, and
      // the highest end is 19 + 9 + 24 = 52.
      for (size_t Base = 16; Base < 20; Base++) {
        std::array<UINT8, 64> Buffer, Expected;
        for (size_t Index = 0; Index < Buffer.size(); Index++) {
          // An odd multiplier gives 64 different bytes, so any misplaced byte is noticed.
          Buffer[Index] = (UINT8)(Index * 13 + 5);
        }
        Expected = Buffer;
        UINT8 Temp[64];
        std::memcpy(Temp, Expected.data() + Base, Length);
        std::memcpy(Expected.data() + Base + Shift, Temp, Length);
        CopyMemory(Buffer.data() + Base + Shift, Buffer.data() + Base, Length);
        // Compares the whole buffer, which also catches writes outside the destination.
        ASSERT_EQ(Buffer, Expected) << "shift " << Shift << " length " << Length << " base " << Base;
      }
    }
  }
}

} // namespace
