// SleepWakeSmm as the board runs it: both entry runs, the Communicate records, the
// Sx registrations, and the wake ports on each sleep-state entry.
#include "SleepWakeSmm/SleepWakeSmm.h"
#include "SmmFixture.h"

#include <cstring>

using namespace simtest;

namespace {

const EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID kSxGuid = EFI_SMM_SX_DISPATCH_PROTOCOL_GUID_VALUE;
const EFI_GUID kCommGuid = SLEEP_WAKE_COMM_GUID_VALUE;
constexpr size_t kEnable = FW_OFFSET_OF(SETUP_CONFIGURATION, SleepWakeEnable);
// Pending status in bits 3 and 0; enable byte with bit 3 set among others.
constexpr uint8_t kStatus = 0x09, kEnableByte = 0xC9;

class SleepWakeTest : public SmmFixture {
protected:
  SleepWakeTest() { SetSetupByte(kEnable, 0); }
  EFI_STATUS Start() { return Load("SleepWakeSmm", "SleepWakeEntry"); }

  std::vector<EFI_SLEEP_TYPE> RegisteredTypes() {
    std::vector<EFI_SLEEP_TYPE> Out;
    for (const auto &Reg : Smm.SxHandlers()) {
      EXPECT_EQ(Reg.Context.Phase, SxEntry);
      Out.push_back(Reg.Context.Type);
    }
    return Out;
  }

  // The port accesses of one sleep-state entry, from fresh port contents.
  std::vector<sim::Access> Enter(EFI_SLEEP_TYPE Type) {
    WakePorts.Status = kStatus;
    WakePorts.Enable = kEnableByte;
    size_t From = Board.GetTrace().Size();
    Smm.EnterSleepState(Type);
    return HardwareAccesses(Board.GetTrace(), From);
  }
};

// The sequences for every sleep type, for each value of SleepWakeEnable.
class SleepWakeSequences : public SleepWakeTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(SleepWakeSequences, EachSleepTypeEntry) {
  uint8_t Setting = GetParam();
  SetSetupByte(kEnable, Setting);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const std::vector<Expect> Clear = {Io(R, 0x429, kEnableByte), Io(W, 0x429, kEnableByte & 0xF7)};
  const std::vector<Expect> Set = {Io(R, 0x421, kStatus), Io(W, 0x421, kStatus | 0x08),
                                   Io(R, 0x429, kEnableByte), Io(W, 0x429, kEnableByte | 0x08)};
  const std::vector<Expect> &Apply = Setting == 0 ? Clear : Set;
  const struct {
    EFI_SLEEP_TYPE Type;
    bool Applies;
  } Types[] = {{SxS0, false}, {SxS1, true}, {SxS2, false},
               {SxS3, true},  {SxS4, true}, {SxS5, true}};
  for (const auto &C : Types) {
    std::vector<sim::Access> Accesses = Enter(C.Type);
    EXPECT_TRUE(SameSequence(Accesses, C.Applies ? Apply : std::vector<Expect>{}))
        << "S" << C.Type;
    for (const sim::Access &A : Accesses) {
      EXPECT_TRUE(A.Smm);
      EXPECT_EQ(A.Image, "SleepWakeSmm(SMRAM)");
    }
  }
  // The S0 handler is registered and called; it just does nothing. S2 never is.
  EXPECT_EQ(RegisteredTypes(), std::vector<EFI_SLEEP_TYPE>({SxS0, SxS1, SxS3, SxS4, SxS5}));
}
INSTANTIATE_TEST_SUITE_P(Settings, SleepWakeSequences, ::testing::Values(0, 1, 0xFF));

TEST_F(SleepWakeTest, WriteOneClearsOnlyThePendingWakeStatus) {
  SetSetupByte(kEnable, 1);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Enter(SxS3);
  EXPECT_EQ(WakePorts.Enable, kEnableByte | 0x08);
  // The status byte is written back whole with bit 3 set: the other pending bit
  // (bit 0) is acknowledged along with it.
  EXPECT_EQ(WakePorts.Status, 0x00);
}

TEST_F(SleepWakeTest, BothRunsSendTheirOwnRecordAndTheSmramCopysSettingApplies) {
  // Setup changes between the two runs: each copy reads it into its own record.
  Smm.BeforeSmmEntry([this] { SetSetupByte(kEnable, 1); });
  ASSERT_EQ(Start(), EFI_SUCCESS);

  const auto &Inbox = Smm.Communications();
  ASSERT_EQ(Inbox.size(), 2u);
  const struct {
    const char *Image;
    bool InSmm;
    uint8_t Setting;
  } Expected[] = {{"SleepWakeSmm", false, 0}, {"SleepWakeSmm(SMRAM)", true, 1}};
  for (size_t Index = 0; Index < 2; Index++) {
    const auto &Got = Inbox[Index];
    EXPECT_EQ(Got.Image, Expected[Index].Image);
    EXPECT_EQ(Got.CallerInSmm, Expected[Index].InSmm);
    ASSERT_EQ(Got.Bytes.size(), 40u);
    SLEEP_WAKE_COMM_RECORD Record;
    std::memcpy(&Record, Got.Bytes.data(), sizeof Record);
    EXPECT_EQ(std::memcmp(&Record.HeaderGuid, &kCommGuid, sizeof kCommGuid), 0);
    EXPECT_EQ(Record.MessageLength, 40u);
    EXPECT_EQ(Record.Reserved, 0u);
    EXPECT_EQ(Record.WakeSetting, Expected[Index].Setting);
    EXPECT_EQ(std::vector<uint8_t>(Record.Fill, Record.Fill + 7), std::vector<uint8_t>(7, 0));
  }
  // Two records in two copies of the image.
  EXPECT_EQ(Inbox[0].ImageHandle, DxeImage);
  EXPECT_NE(CopyBase(Inbox[0].Address), CopyBase(Inbox[1].Address));
  EXPECT_EQ(CopyBase(Inbox[1].Address), Smm.Images().at(0).Base);

  // The handler applies the SMRAM copy's setting (1), not the first run's (0).
  EXPECT_EQ(Enter(SxS3).size(), 4u);
  EXPECT_EQ(WakePorts.Enable, kEnableByte | 0x08);
}

TEST_F(SleepWakeTest, RegistrationFailureMidwayKeepsTheEarlierTypes) {
  SetSetupByte(kEnable, 1);
  Smm.FailSxRegistration(3); // the third registration: S3
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(RegisteredTypes(), std::vector<EFI_SLEEP_TYPE>({SxS0, SxS1}));
  EXPECT_EQ(Core.CallsTo("SxDispatch.Register").size(), 3u); // S4 and S5 never tried
  ASSERT_EQ(Smm.Images().size(), 1u);
  EXPECT_EQ(Smm.Images()[0].EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(Enter(SxS1).size(), 4u);
  for (EFI_SLEEP_TYPE Type : {SxS3, SxS4, SxS5}) {
    EXPECT_TRUE(Enter(Type).empty()) << "S" << Type;
  }
}

TEST_F(SleepWakeTest, ShortRecordClearsTheEnableBit) {
  SetSetup(SetupRecord(kEnable, {})); // ends just before byte 115
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Enter(SxS5).size(), 2u);
  EXPECT_EQ(WakePorts.Enable, kEnableByte & 0xF7);
}

struct Failure {
  const char *What;
  void (*Arrange)(sim::DxeCore &, sim::SmmCore &);
  EFI_STATUS Entry;
  unsigned SetupReads;
  bool Sent;
  bool Loaded;
  size_t Registered;
};
void PrintTo(const Failure &F, std::ostream *Out) { *Out << F.What; }

const Failure kFailures[] = {
    {"no Setup", [](sim::DxeCore &C, sim::SmmCore &) { C.Variables().FailReads(EFI_NOT_FOUND); },
     EFI_NOT_FOUND, 1, false, false, 0},
    {"no SMM base", [](sim::DxeCore &C, sim::SmmCore &) { C.HideProtocol(kSmmBaseGuid); },
     EFI_NOT_FOUND, 2, false, false, 0},
    {"SMM load fails", [](sim::DxeCore &, sim::SmmCore &S) { S.FailRegister(EFI_DEVICE_ERROR); },
     EFI_SUCCESS, 2, true, true, 0},
    {"no Sx dispatcher", [](sim::DxeCore &C, sim::SmmCore &) { C.HideProtocol(kSxGuid); },
     EFI_SUCCESS, 4, true, true, 0},
};

class SleepWakeFailure : public SleepWakeTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(SleepWakeFailure, EndsWhereItShould) {
  const Failure &F = GetParam();
  F.Arrange(Core, Smm);
  EXPECT_EQ(Start(), F.Entry);
  EXPECT_EQ(Core.Variables().Reads(), F.SetupReads);
  EXPECT_EQ(Smm.Communications().empty(), !F.Sent);
  EXPECT_EQ(Core.CallsTo("SmmBase.Register").empty(), !F.Loaded);
  EXPECT_EQ(Smm.SxHandlers().size(), F.Registered);
  EXPECT_TRUE(HardwareAccesses(Board.GetTrace()).empty());
  if (EFI_ERROR(F.Entry)) {
    EXPECT_EQ(Core.LiveAllocations(), 0u); // a failed load keeps no buffer
  }
}
INSTANTIATE_TEST_SUITE_P(Paths, SleepWakeFailure, ::testing::ValuesIn(kFailures));

TEST_F(SleepWakeTest, MissingSxDispatcherEndsTheSmramRunWithItsStatus) {
  Core.HideProtocol(kSxGuid);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The SMRAM copy's entry point returns success whatever SleepWakeRegister met; the
  // LocateProtocol it made shows the status that ended the registration.
  auto Located = Core.CallsTo("LocateProtocol");
  ASSERT_FALSE(Located.empty());
  EXPECT_EQ(Located.back().Image, "SleepWakeSmm(SMRAM)");
  EXPECT_EQ(std::memcmp(&Located.back().Guid, &kSxGuid, sizeof kSxGuid), 0);
  EXPECT_EQ(Located.back().Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Core.CallsTo("SxDispatch.Register").empty());
}

} // namespace
