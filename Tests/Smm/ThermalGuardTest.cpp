// ThermalGuardSmm as the board runs it: the host image started by the DXE core, its
// copy started in SMM by the SMM core, and the handler driven by periodic SMIs.
#include "Include/HwMonitorRegisters.h"
#include "SmmFixture.h"
#include "ThermalGuardSmm/ThermalGuardSmm.h"

using namespace simtest;

namespace {

const EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID kRootBridgeGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;
const EFI_GUID kPeriodicGuid = EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL_GUID_VALUE;
constexpr size_t kSelect = FW_OFFSET_OF(SETUP_CONFIGURATION, ThermalGuardSelect);
constexpr uint64_t kRateRegister = 0x001F00A0;
// Register 0xA0 as found, its upper bytes seeded: a narrower read-modify-write than
// the dword would lose them, a wider one would reach past the register.
constexpr uint32_t kRateBefore = 0xC3A50610;
constexpr uint32_t kRateAfter = kRateBefore | 3;

class ThermalGuardTest : public SmmFixture {
protected:
  ThermalGuardTest() {
    SetSetupByte(kSelect, 0);
    LpcBridge.Write32(0xA0, kRateBefore);
    Hwm.Register(HWM_TEMP1) = 40;
    Hwm.Register(HWM_LIMIT_CONTROL_A) = 0xFF;
    Hwm.Register(HWM_LIMIT_CONTROL_B) = 0x00;
  }

  EFI_STATUS Start() { return Load("ThermalGuardSmm", "ThermalGuardEntry"); }

  // The accesses of one limit update for the reading T, the control registers
  // reading back A and B.
  static std::vector<Expect> Update(uint8_t T, uint8_t A, uint8_t B) {
    uint8_t Limit = T > 253 ? 255 : T + 2;
    return {Io(W, 0x295, 0x82), Io(W, 0x296, Limit), Io(W, 0x295, 0x6D), Io(W, 0x296, 0x40),
            Io(W, 0x295, 0x02), Io(R, 0x296, A),     Io(W, 0x296, A & 0xCF),
            Io(W, 0x295, 0x62), Io(R, 0x296, B),     Io(W, 0x296, B | 0x20)};
  }

  bool SmmLoaded() { return !Core.CallsTo("SmmBase.Register").empty(); }
};

TEST_F(ThermalGuardTest, EntryRunsOutsideSmmThenInItsSmramCopy) {
  ASSERT_EQ(Start(), EFI_SUCCESS);

  // Each run: the rate select (bits 1:0 set, the rest kept), the limit from T = 40.
  std::vector<Expect> Run = {Pci(R, kRateRegister, kRateBefore, 32), Pci(W, kRateRegister, kRateAfter, 32),
                             Io(W, 0x295, 0x72), Io(R, 0x296, 40)};
  std::vector<Expect> First = Run, Second = Run;
  for (const Expect &E : Update(40, 0xFF, 0x00)) {
    First.push_back(E);
  }
  Second[0].Value = Second[1].Value = kRateAfter; // the first run already set the bits
  for (const Expect &E : Update(40, 0xCF, 0x20)) {
    Second.push_back(E);
  }
  EXPECT_TRUE(SameSequence(HardwareIn(false), First));
  EXPECT_TRUE(SameSequence(HardwareIn(true), Second));
  // The outside run comes first, entirely.
  auto All = HardwareAccesses(Board.GetTrace());
  EXPECT_FALSE(All.front().Smm);
  EXPECT_TRUE(All.back().Smm);
  EXPECT_EQ(Hwm.Register(HWM_TEMP_LIMIT), 42);

  // The SMM core loaded the image the DXE core started, named by its full path.
  ASSERT_EQ(Smm.Images().size(), 1u);
  EXPECT_EQ(Smm.Images()[0].Name, "ThermalGuardSmm(SMRAM)");
  EXPECT_EQ(Smm.Images()[0].EntryStatus, EFI_SUCCESS);
  const auto *Full =
      static_cast<const uint8_t *>(Core.FindOnHandle(DxeImage, kLoadedImageDevicePathGuid));
  ASSERT_EQ(Smm.RegisteredPaths().size(), 1u);
  const std::vector<uint8_t> &Registered = Smm.RegisteredPaths()[0];
  EXPECT_EQ(Registered, std::vector<uint8_t>(Full, Full + Registered.size()));

  // Two copies with their own globals: the handler belongs to the SMRAM copy.
  ASSERT_EQ(Smm.PeriodicHandlers().size(), 1u);
  const auto &Handler = Smm.PeriodicHandlers()[0];
  EXPECT_EQ(Handler.Image, "ThermalGuardSmm(SMRAM)");
  const void *DxeCopy = CopyBase(Core.Loader().All().at(0).Entry);
  EXPECT_EQ(CopyBase(reinterpret_cast<const void *>(Handler.Function)), Smm.Images()[0].Base);
  EXPECT_NE(Smm.Images()[0].Base, DxeCopy);
  EXPECT_EQ(Core.CallsTo("SmmBase.GetSmstLocation").size(), 1u);
  EXPECT_EQ(Core.CallsTo("GetVariable").size(), 4u); // size, then data, in each run
}

TEST_F(ThermalGuardTest, TickContextIsTheShortestOfferedInterval) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL *Dispatch = Smm.PeriodicDispatch();
  std::vector<UINT64> Offered;
  UINT64 *Interval = nullptr;
  do {
    ASSERT_EQ(Dispatch->GetNextShorterInterval(Dispatch, &Interval), EFI_SUCCESS);
    if (Interval != nullptr) {
      Offered.push_back(*Interval);
    }
  } while (Interval != nullptr && Offered.size() < 16);
  ASSERT_EQ(Offered, std::vector<UINT64>({640000000, 320000000, 160000000, 80000000}));

  const auto &Context = Smm.PeriodicHandlers().at(0).Context;
  EXPECT_EQ(Context.Period, 8u);
  EXPECT_EQ(Context.SmiTickInterval, Offered.back());
  // Period far below the tick: the handler runs on every periodic SMI.
  size_t From = Board.GetTrace().Size();
  for (int Smi = 0; Smi < 3; Smi++) {
    Smm.FirePeriodicSmi();
  }
  auto Posts = Board.GetTrace().Where([&](const sim::Access &A) {
    return A.Seq >= From && A.Kind == sim::AccessKind::Io && A.Address == 0x80;
  });
  EXPECT_EQ(Posts.size(), 3u);
}

// ThermalGuardSelect: only 6 switches the guard off, and then entirely.
class ThermalGuardSelect : public ThermalGuardTest,
                           public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(ThermalGuardSelect, OnlySixSwitchesTheGuardOff) {
  auto [Value, Runs] = GetParam();
  SetSetupByte(kSelect, (uint8_t)Value);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(HardwareAccesses(Board.GetTrace()).empty(), !Runs);
  EXPECT_EQ(SmmLoaded(), Runs);
  EXPECT_EQ(Smm.PeriodicHandlers().size(), Runs ? 1u : 0u);
  EXPECT_EQ(LpcBridge.Read32(0xA0), Runs ? kRateAfter : kRateBefore);
}
INSTANTIATE_TEST_SUITE_P(Values, ThermalGuardSelect,
                         ::testing::Values(std::pair{0, true}, std::pair{5, true},
                                           std::pair{7, true}, std::pair{0xFF, true},
                                           std::pair{6, false}));

TEST_F(ThermalGuardTest, RecordTooShortForTheSelectByteLetsTheGuardRun) {
  SetSetup(SetupRecord(kSelect, {})); // ends just before byte 90
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(SmmLoaded());
}

struct Failure {
  const char *What;
  void (*Arrange)(sim::DxeCore &, sim::SmmCore &);
  EFI_STATUS Entry;
  // GetVariable calls for "Setup": the SMM base is located before Setup is read, so
  // without it there are none.
  unsigned SetupReads;
  bool Hardware;
  bool Loaded;
  bool Handler;
};
void PrintTo(const Failure &F, std::ostream *Out) { *Out << F.What; }

const Failure kFailures[] = {
    {"no SMM base", [](sim::DxeCore &C, sim::SmmCore &) { C.HideProtocol(kSmmBaseGuid); },
     EFI_NOT_FOUND, 0, false, false, false},
    {"no Setup", [](sim::DxeCore &C, sim::SmmCore &) { C.Variables().FailReads(EFI_NOT_FOUND); },
     EFI_NOT_FOUND, 1, false, false, false},
    {"no root bridge", [](sim::DxeCore &C, sim::SmmCore &) { C.HideProtocol(kRootBridgeGuid); },
     EFI_NOT_FOUND, 2, false, false, false},
    {"PCI write fails", [](sim::DxeCore &C, sim::SmmCore &) { C.FailPciWrite(EFI_DEVICE_ERROR); },
     EFI_SUCCESS, 4, true, true, true},
    {"SMM load fails", [](sim::DxeCore &, sim::SmmCore &S) { S.FailRegister(EFI_OUT_OF_RESOURCES); },
     EFI_SUCCESS, 2, true, true, false},
    {"no periodic dispatcher", [](sim::DxeCore &C, sim::SmmCore &) { C.HideProtocol(kPeriodicGuid); },
     EFI_SUCCESS, 4, true, true, false},
};

class ThermalGuardFailure : public ThermalGuardTest,
                            public ::testing::WithParamInterface<Failure> {};

TEST_P(ThermalGuardFailure, EndsWhereItShouldAndReportsOnlyWhatItShould) {
  const Failure &F = GetParam();
  F.Arrange(Core, Smm);
  EXPECT_EQ(Start(), F.Entry);
  EXPECT_EQ(Core.Variables().Reads(), F.SetupReads);
  EXPECT_EQ(!HardwareAccesses(Board.GetTrace()).empty(), F.Hardware);
  EXPECT_EQ(SmmLoaded(), F.Loaded);
  // The SMRAM copy's entry point reports success whatever its in-SMM function met.
  for (const auto &Image : Smm.Images()) {
    EXPECT_EQ(Image.EntryStatus, EFI_SUCCESS);
  }
  EXPECT_EQ(Smm.PeriodicHandlers().size(), F.Handler ? 1u : 0u);
  if (F.Hardware) {
    EXPECT_EQ(Hwm.Register(HWM_TEMP_LIMIT), 42); // the limit programmed at load stays
  }
  if (EFI_ERROR(F.Entry)) {
    EXPECT_EQ(Core.LiveAllocations(), 0u); // a failed load keeps no buffer
  }
}
INSTANTIATE_TEST_SUITE_P(Paths, ThermalGuardFailure, ::testing::ValuesIn(kFailures));

TEST_F(ThermalGuardTest, FailedRateReadWritesNothingToTheRegister) {
  Core.FailPciRead(EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(Board.GetTrace().Where([](const sim::Access &A) {
    return A.Kind == sim::AccessKind::Pci;
  }).empty());
  EXPECT_EQ(LpcBridge.Read32(0xA0), kRateBefore);
  EXPECT_EQ(Hwm.Register(HWM_TEMP_LIMIT), 42); // the rest of the load goes on
  EXPECT_EQ(Smm.PeriodicHandlers().size(), 1u);
}

// One periodic SMI for each row: the reading T, the limit L and register 0x6D as
// found; whether the limit is rewritten; the limit afterwards.
struct Tick {
  uint8_t T, L, Band;
  bool Updates;
  uint8_t LimitAfter;
};

TEST_F(ThermalGuardTest, TickKeepsTheLimitInsideTheBand) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const Tick Ticks[] = {
      {50, 50, 0x40, false, 50},   // T = L
      {50, 50, 0xF0, false, 50},   // T = L, widest band
      {50, 50, 0x00, false, 50},   // N = 0 and L = T
      {51, 50, 0x40, true, 53},    // T = L + 1
      {50, 54, 0x40, false, 54},   // L - T = N
      {50, 55, 0x40, true, 52},    // L - T = N + 1
      {50, 55, 0x4F, true, 52},    // low bits of 0x6D do not widen the band
      {50, 54, 0x4F, false, 54},
      {50, 51, 0x00, true, 52},    // N = 0: any L above T is too far
      {0, 255, 0xF0, true, 2},     // L - T = 255
      {254, 10, 0x40, true, 255},  // held at 255, never wrapped to 0
      {255, 10, 0x40, true, 255},
      {253, 0, 0x40, true, 255},
      {252, 0, 0x40, true, 254},
  };
  for (const Tick &C : Ticks) {
    Hwm.Register(HWM_TEMP1) = C.T;
    Hwm.Register(HWM_TEMP_LIMIT) = C.L;
    Hwm.Register(HWM_LIMIT_BAND) = C.Band;
    Hwm.Register(HWM_LIMIT_CONTROL_A) = 0x3A;
    Hwm.Register(HWM_LIMIT_CONTROL_B) = 0x85;
    Board.IoWrite(0x295, 1, 0x21); // whatever the interrupted code had selected
    size_t From = Board.GetTrace().Size();
    Smm.FirePeriodicSmi();

    std::vector<Expect> Expected = {Io(R, 0x295, 0x21), Io(W, 0x295, 0x72), Io(R, 0x296, C.T),
                                    Io(W, 0x295, 0x82), Io(R, 0x296, C.L),  Io(W, 0x295, 0x6D),
                                    Io(R, 0x296, C.Band)};
    if (C.Updates) {
      for (const Expect &E : Update(C.T, 0x3A, 0x85)) {
        Expected.push_back(E);
      }
    }
    Expected.push_back(Io(W, 0x80, C.T)); // the reading, on every SMI
    Expected.push_back(Io(W, 0x295, 0x21));
    std::string Row = "T " + std::to_string(C.T) + " L " + std::to_string(C.L) + " 0x6D " +
                      std::to_string(C.Band);
    EXPECT_TRUE(SameSequence(HardwareAccesses(Board.GetTrace(), From), Expected)) << Row;
    EXPECT_TRUE(HardwareIn(false, From).empty()) << Row;
    EXPECT_EQ(Hwm.Register(HWM_TEMP_LIMIT), C.LimitAfter) << Row;
    EXPECT_EQ(Hwm.Register(HWM_LIMIT_BAND), C.Updates ? 0x40 : C.Band) << Row;
    EXPECT_EQ(Hwm.Index(), 0x21) << Row;
  }
}

} // namespace
