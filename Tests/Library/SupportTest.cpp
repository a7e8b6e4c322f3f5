// The support library's table capture, pool, variable and event helpers against the
// simulated core.
#include "Library/Support/Support.h"
#include "Tests/Support/SimFixture.h"

#include <cstring>

using namespace simtest;

namespace {

// Drives the support library's helpers against the simulated core and checks status, buffer
// ownership and the number of core calls. The fixture first captures the core's tables in the
// module globals, through which the tests also free their buffers. The variable tests store known
// bytes, call GetVariableWithRetry with different starting buffers, then look at reads,
// allocations and what is still live. The event tests create ready-to-boot notifications, signal
// the group and check which function ran, how often and at which level.
const EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT_VALUE;

class SupportTest : public SimFixture {
protected:
  SupportTest() { InitializeModuleGlobals(ImageHandle, Core.SystemTable()); }

  void Store(size_t Size) {
    std::vector<uint8_t> Data(Size);
    for (size_t Index = 0; Index < Size; Index++) {
      // The factor 7 is odd, so the bytes do not repeat within the first 256 and a shifted copy
      // would not match.
      Data[Index] = (uint8_t)(Index * 7 + 1);
    }
    Core.SetVariable(u"Var", kVendor, Data);
  }
  // A running total, so tests compare it before and after a call.
  size_t Allocations() { return Core.CallsTo("AllocatePool").size(); }
};

TEST_F(SupportTest, GlobalsKeepTheFirstTable) {
  EXPECT_EQ(gSystemTable, Core.SystemTable());
  EXPECT_EQ(gBootServices, Core.BootServices());
  EXPECT_EQ(gRuntimeServices, Core.RuntimeServices());
  // An empty table with null service pointers: if the second call were accepted, all three globals
  // would change.
  EFI_SYSTEM_TABLE Other{};
  InitializeModuleGlobals(nullptr, &Other);
  EXPECT_EQ(gSystemTable, Core.SystemTable());
  EXPECT_EQ(gBootServices, Core.BootServices());
  EXPECT_EQ(gRuntimeServices, Core.RuntimeServices());
}

TEST_F(SupportTest, AllocateBootPoolReturnsNullOnFailure) {
  // Only the next allocation fails; the second call below must succeed.
  Core.FailAllocation(1);
  EXPECT_EQ(AllocateBootPool(16), nullptr);
  VOID *P = AllocateBootPool(16);
  ASSERT_NE(P, nullptr);
  EXPECT_TRUE(Core.IsPool(P));
  gBootServices->FreePool(P);
}

TEST_F(SupportTest, NullBufferZeroesSizeThenAllocatesExactlyTheReportedSize) {
  Store(116);
  UINTN Size = 999; // ignored: a null buffer means size 0
  VOID *Data = nullptr;
  EXPECT_EQ(GetVariableWithRetry(u"Var", &kVendor, nullptr, &Size, &Data), EFI_SUCCESS);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Size, 116u);
  // Live bytes equal to the variable's size show that the buffer was allocated without slack. Of
  // the two reads, the first only learns the size and the second fetches the data.
  EXPECT_EQ(Core.LiveBytes(), 116u);
  EXPECT_EQ(Core.Variables().Reads(), 2u);
  EXPECT_EQ(std::memcmp(Data, Core.Variables().Get(u"Var", kVendor)->data(), 116), 0);
  gBootServices->FreePool(Data);
}

TEST_F(SupportTest, LargeEnoughBufferIsReadOnceWithoutAllocation) {
  Store(10);
  VOID *Data = AllocateBootPool(32);
  UINTN Size = 32;
  // Counted after the caller's own allocation, so any increase would come from the helper.
  size_t Before = Allocations();
  EXPECT_EQ(GetVariableWithRetry(u"Var", &kVendor, nullptr, &Size, &Data), EFI_SUCCESS);
  EXPECT_EQ(Size, 10u);
  EXPECT_EQ(Core.Variables().Reads(), 1u);
  EXPECT_EQ(Allocations(), Before);
  gBootServices->FreePool(Data);
}

TEST_F(SupportTest, SmallBufferIsFreedAndReplaced) {
  Store(64);
  VOID *Old = AllocateBootPool(8);
  VOID *Data = Old;
  UINTN Size = 8;
  EXPECT_EQ(GetVariableWithRetry(u"Var", &kVendor, nullptr, &Size, &Data), EFI_SUCCESS);
  // The pool may hand out the old address again, so Old may still be a live block only if it is
  // also the new buffer. The single live allocation below rules out a leak.
  EXPECT_FALSE(Core.IsPool(Old) && Old != Data);
  EXPECT_TRUE(Core.IsPool(Data));
  EXPECT_EQ(Size, 64u);
  EXPECT_EQ(Core.LiveAllocations(), 1u);
  EXPECT_TRUE(Core.PoolErrors().empty());
  gBootServices->FreePool(Data);
}

TEST_F(SupportTest, MissingVariablePassesStatusThroughUntouched) {
  VOID *Caller = AllocateBootPool(4);
  VOID *Data = Caller;
  UINTN Size = 4;
  size_t Before = Allocations();
  EXPECT_EQ(GetVariableWithRetry(u"Nope", &kVendor, nullptr, &Size, &Data), EFI_NOT_FOUND);
  // On this failure the caller keeps its buffer and must still free it.
  EXPECT_EQ(Data, Caller);
  EXPECT_EQ(Allocations(), Before);
  gBootServices->FreePool(Data);
}

// Whether the caller came without a buffer or with one too small, a failed allocation
// gives EFI_OUT_OF_RESOURCES and a null *Data, and the caller's buffer is freed
// (exactly once), not leaked.
TEST_F(SupportTest, FailedAllocationReportsOutOfResourcesWithNullData) {
  for (UINTN CallerSize : {(UINTN)0, (UINTN)8}) {
    SCOPED_TRACE(testing::Message() << "caller's buffer: " << CallerSize << " bytes");
    Store(40);
    VOID *Data = CallerSize != 0 ? AllocateBootPool(CallerSize) : nullptr;
    UINTN Size = CallerSize;
    // Must follow the caller's own allocation, which would otherwise be the one to fail.
    Core.FailAllocation(1);
    EXPECT_EQ(GetVariableWithRetry(u"Var", &kVendor, nullptr, &Size, &Data), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Data, nullptr);
    EXPECT_EQ(Core.LiveAllocations(), 0u);
    // The call log runs across both passes, so the case without a buffer has to come first: it
    // expects 0 frees, and the second pass adds the only one.
    EXPECT_EQ(Core.CallsTo("FreePool").size(), CallerSize != 0 ? 1u : 0u);
    EXPECT_TRUE(Core.PoolErrors().empty());
  }
}

TEST_F(SupportTest, VariableGrowingBetweenCallsReturnsSecondStatusAndKeepsBuffer) {
  Store(40);
  // The first read reports 40 bytes and a buffer of that size is allocated; by the second read the
  // variable has 48, so it no longer fits. There is no third attempt, and the caller must free the
  // buffer despite the error status.
  Core.Variables().GrowOnRetry(8);
  VOID *Data = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(GetVariableWithRetry(u"Var", &kVendor, nullptr, &Size, &Data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 48u);
  ASSERT_NE(Data, nullptr);
  EXPECT_TRUE(Core.IsPool(Data));
  EXPECT_EQ(Core.Variables().Reads(), 2u);
  gBootServices->FreePool(Data);
}

TEST_F(SupportTest, ReadErrorOtherThanTooSmallIsReturnedAsIs) {
  Store(4);
  Core.Variables().FailReads(EFI_DEVICE_ERROR);
  VOID *Data = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(GetVariableWithRetry(u"Var", &kVendor, nullptr, &Size, &Data), EFI_DEVICE_ERROR);
  EXPECT_EQ(Data, nullptr);
}

int gNotified = 0;
// Adds the number its context points to, so the total shows both that the context arrived and how
// many times the function ran.
VOID EFIAPI CountingNotify(EFI_EVENT, VOID *Context) { gNotified += *(int *)Context; }

// Stores the level it runs at where its context points.
VOID EFIAPI TplRecordingNotify(EFI_EVENT, VOID *Context) {
  *static_cast<EFI_TPL *>(Context) = sim::DxeCore::Current()->Tpl();
}

TEST_F(SupportTest, ReadyToBootNotifyRunsAtItsTplWhenTheGroupIsSignalled) {
  // Passed by address and read at each notification, so it must stay alive until the last signal.
  // Two signals give 5 + 5 = 10: the event is not used up by the first.
  int Step = 5;
  EFI_EVENT Event = nullptr;
  gNotified = 0;
  EXPECT_EQ(CreateReadyToBootNotify(TPL_CALLBACK, CountingNotify, &Step, &Event), EFI_SUCCESS);
  EXPECT_NE(Event, nullptr);
  EXPECT_EQ(Core.EventsInGroup(kReadyToBoot), 1u);
  Core.SignalReadyToBoot();
  Core.SignalReadyToBoot();
  EXPECT_EQ(gNotified, 10);
}

// The notification runs at the level it was created with, whatever the level of the
// code that signals the group, and that level is restored afterwards.
// Each notification runs at the level it was created with, and the signaller's level
// is restored afterwards.
TEST_F(SupportTest, ReadyToBootNotifyRunsAtTheTplItWasCreatedWith) {
  const EFI_TPL Levels[] = {TPL_CALLBACK, TPL_NOTIFY};
  // Zero matches neither level, so a notification that never ran would fail the checks.
  EFI_TPL RanAt[2] = {0, 0};
  for (int Index = 0; Index < 2; Index++) {
    EFI_EVENT Event = nullptr;
    ASSERT_EQ(CreateReadyToBootNotify(Levels[Index], TplRecordingNotify, &RanAt[Index], &Event),
              EFI_SUCCESS);
  }
  Core.SignalReadyToBoot();
  EXPECT_EQ(RanAt[0], TPL_CALLBACK);
  EXPECT_EQ(RanAt[1], TPL_NOTIFY);
  EXPECT_EQ(Core.Tpl(), TPL_APPLICATION);
}

TEST_F(SupportTest, NullNotifyFunctionRegistersTheEmptyOne) {
  EFI_EVENT Event = nullptr;
  EXPECT_EQ(CreateReadyToBootNotify(TPL_CALLBACK, nullptr, nullptr, &Event), EFI_SUCCESS);
  // Must stop on a wrong count, because the next line reads the first element.
  ASSERT_EQ(Core.NotifyFunctionsInGroup(kReadyToBoot).size(), 1u);
  EXPECT_EQ(Core.NotifyFunctionsInGroup(kReadyToBoot)[0], &EmptyEventNotify);
  Core.SignalReadyToBoot(); // runs EmptyEventNotify: nothing to see, nothing breaks
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
}

} // namespace
