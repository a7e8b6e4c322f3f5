// StorageInitPei linked with the simulated board: the exact configuration sequence
// for each "Setup" mode, the 126-byte limit of its variable read, and the cases in
// which it must program nothing at all.
#include "Include/SetupConfiguration.h"
#include "StorageInitPei/StorageInitPei.h"
#include "Tests/Support/StoragePlatformFixture.h"

#include <functional>
#include <set>

using namespace simtest;

namespace {

const EFI_GUID kReadOnlyVariablePpi = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID_VALUE;
constexpr size_t kModeOffset = 108;
constexpr uint64_t kSecondaryBus = 0x001C0419;
constexpr uint64_t kSubordinateBus = 0x001C041A;
constexpr uint64_t kController = 0x0A000000;
const uint8_t kRegisters[] = {0x40, 0x41, 0x42, 0x43, 0xDF};

class StorageInitPeiTest : public StoragePlatformFixture {
protected:
  StorageInitPeiTest() {
    AttachStaticImage("StorageInitPei");
    // Values the tables must overwrite completely (every AND mask is 0).
    for (uint8_t Register : kRegisters) {
      Devices.Storage.Function(0).Byte(Register) = 0x5A;
    }
  }

  EFI_STATUS Start() { return StorageInitPeiEntry(nullptr, Pei.Services()); }
  void SetMode(uint8_t Mode, size_t Size = 126) {
    SetSetup(SetupRecord(Size, {{kModeOffset, Mode}}));
  }
  std::vector<sim::Access> PciAccesses() { return AccessesOf(sim::AccessKind::Pci); }
};

// The accesses of one table run; with the root port's bus numbers given back
// each to its own earlier value.
std::vector<Expect> TableSequence(uint8_t Secondary, uint8_t Subordinate,
                                  const uint8_t (&Values)[5], uint8_t Before) {
  std::vector<Expect> Out = {Pci(R, kSecondaryBus, Secondary, 8), Pci(R, kSubordinateBus, Subordinate, 8),
                             Pci(W, kSecondaryBus, 10, 8), Pci(W, kSubordinateBus, 10, 8)};
  for (size_t Index = 0; Index < 5; Index++) {
    Out.push_back(Pci(R, kController + kRegisters[Index], Before, 8));
    Out.push_back(Pci(W, kController + kRegisters[Index], Values[Index], 8));
  }
  Out.push_back(Pci(W, kSecondaryBus, Secondary, 8));
  Out.push_back(Pci(W, kSubordinateBus, Subordinate, 8));
  return Out;
}

struct ModeCase {
  uint8_t Mode;
  uint8_t Secondary, Subordinate; // root port bus numbers on entry
  uint8_t Values[5];              // 0x40, 0x41, 0x42, 0x43, 0xDF afterwards
};

TEST_F(StorageInitPeiTest, EachModeProgramsItsTableAndGivesBothBusNumbersBack) {
  const ModeCase Cases[] = {
      {1, 0x00, 0x00, {0xB3, 0x51, 0xC1, 0x00, 0x40}},
      {2, 0x00, 0x00, {0xB3, 0x51, 0xC2, 0x00, 0x42}},
      {0xFF, 0x00, 0x00, {0xB3, 0x51, 0xC2, 0x00, 0x42}},
      {1, 0x03, 0x05, {0xB3, 0x51, 0xC1, 0x00, 0x40}},
      {0x80, 0x03, 0x05, {0xB3, 0x51, 0xC2, 0x00, 0x42}},
  };
  for (const ModeCase &C : Cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(C.Mode) << ", buses " << int(C.Secondary)
                                    << "/" << int(C.Subordinate));
    Board.GetTrace().Clear();
    for (uint8_t Register : kRegisters) {
      Devices.Storage.Function(0).Byte(Register) = 0x5A;
    }
    Devices.RootPort.Byte(0x19) = C.Secondary;
    Devices.RootPort.Byte(0x1A) = C.Subordinate;
    SetMode(C.Mode);

    EXPECT_EQ(Start(), EFI_SUCCESS);
    EXPECT_TRUE(SameSequence(PciAccesses(), TableSequence(C.Secondary, C.Subordinate, C.Values, 0x5A)));
    for (const sim::Access &A : PciAccesses()) {
      EXPECT_EQ(A.Width, 8u);
    }
    for (size_t Index = 0; Index < 5; Index++) {
      EXPECT_EQ(Devices.Storage.Function(0).Byte(kRegisters[Index]), C.Values[Index]);
    }
    EXPECT_EQ(Devices.RootPort.SecondaryBus(), C.Secondary);
    EXPECT_EQ(Devices.RootPort.SubordinateBus(), C.Subordinate);
  }
}

TEST_F(StorageInitPeiTest, ModeZeroReadsSetupAndTouchesNoConfigurationSpace) {
  SetMode(0);
  unsigned LocatesBefore = Pei.LocatePpiCalls();
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Pei.LocatePpiCalls(), LocatesBefore + 1);
  EXPECT_EQ(Board.Variables().Reads(), 1u);
  EXPECT_TRUE(PciAccesses().empty());
}

// GetVariable is told 126 bytes: a larger "Setup" does not fit and the module does
// not retry; a record too short to hold the mode counts as unreadable.
struct SizeCase {
  size_t Size;
  bool Programs;
};

TEST_F(StorageInitPeiTest, SetupOfMoreThan126BytesOrTooShortForTheModeProgramsNothing) {
  const SizeCase Cases[] = {
      {108, false}, // ends just before the mode byte
      {109, true},  // the smallest record holding it
      {116, true},
      {126, true},
      {127, false},
      {512, false},
  };
  for (const SizeCase &C : Cases) {
    SCOPED_TRACE(testing::Message() << "Setup of " << C.Size << " bytes");
    Board.GetTrace().Clear();
    SetMode(1, C.Size);
    EXPECT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(PciAccesses().size(), C.Programs ? 16u : 0u);
  }
}

TEST_F(StorageInitPeiTest, UnreadableSetupProgramsNothing) {
  SetMode(1);
  const struct {
    const char *Why;
    std::function<void()> Arrange;
  } Cases[] = {
      {"variable missing", [&] { Board.Variables().Delete(SETUP_VARIABLE_NAME, kSetupGuid); }},
      {"read fails", [&] { Board.Variables().FailReads(EFI_DEVICE_ERROR); }},
      {"no read-only variable PPI", [&] { Pei.HidePpi(kReadOnlyVariablePpi); }},
      {"no PCI configuration PPI", [&] { Pei.RemovePciCfg(); }},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Why);
    C.Arrange();
    EXPECT_EQ(Start(), EFI_SUCCESS);
    EXPECT_TRUE(PciAccesses().empty());
  }
}

// The core's PCI configuration PPI with the reads of chosen addresses failing (they
// then reach no device).
class FailingPciReads {
public:
  FailingPciReads(sim::PeiCore &Pei, std::set<uint64_t> Addresses) : Core(Pei) {
    Real = Pei.Table().PciCfg;
    Failing = std::move(Addresses);
    Ppi = *Real;
    Ppi.Read = Read;
    Pei.Table().PciCfg = &Ppi;
  }
  ~FailingPciReads() { Core.Table().PciCfg = Real; }
  FailingPciReads(const FailingPciReads &) = delete;
  FailingPciReads &operator=(const FailingPciReads &) = delete;

private:
  static EFI_STATUS EFIAPI Read(CONST EFI_PEI_SERVICES **Services, EFI_PEI_PCI_CFG_PPI *This,
                                EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID *Buffer) {
    if (Failing.count(Address) != 0) {
      return EFI_DEVICE_ERROR;
    }
    return Real->Read(Services, Real, Width, Address, Buffer);
  }
  static inline EFI_PEI_PCI_CFG_PPI *Real = nullptr;
  static inline std::set<uint64_t> Failing;
  sim::PeiCore &Core;
  EFI_PEI_PCI_CFG_PPI Ppi{};
};

std::vector<sim::Access> Writes(const std::vector<sim::Access> &Accesses) {
  std::vector<sim::Access> Out;
  for (const sim::Access &A : Accesses) {
    if (A.Dir == W) {
      Out.push_back(A);
    }
  }
  return Out;
}

// A table entry that keeps bits of the register (a non-zero AND mask) is skipped
// when its read fails, and only that entry: the others are constants.
TEST_F(StorageInitPeiTest, EntryKeepingBitsIsSkippedWhenItsReadFails) {
  const STORAGE_INIT_TABLE Table = {
      {{0x40, 0x0F, 0xB0}, {0x41, 0x00, 0x51}, {0x42, 0x00, 0xC1}, {0x43, 0x00, 0x00},
       {0xDF, 0x00, 0x40}},
      STORAGE_INIT_TABLE_ENTRIES,
  };
  Devices.RootPort.Byte(0x19) = 0x03;
  Devices.RootPort.Byte(0x1A) = 0x05;
  FailingPciReads Reads(Pei, {kController + 0x40});
  Board.GetTrace().Clear();
  ApplyStorageInitTable(Pei.Table().PciCfg, Pei.Services(), &Table);
  std::vector<Expect> Written = {Pci(W, kSecondaryBus, 10, 8), Pci(W, kSubordinateBus, 10, 8),
                                 Pci(W, kController + 0x41, 0x51, 8),
                                 Pci(W, kController + 0x42, 0xC1, 8),
                                 Pci(W, kController + 0x43, 0x00, 8),
                                 Pci(W, kController + 0xDF, 0x40, 8),
                                 Pci(W, kSecondaryBus, 0x03, 8), Pci(W, kSubordinateBus, 0x05, 8)};
  EXPECT_TRUE(SameSequence(Writes(PciAccesses()), Written));
  EXPECT_EQ(Devices.Storage.Function(0).Byte(0x40), 0x5A);
}

// A bus number that cannot be read cannot be given back, so the root port is not
// borrowed and nothing at all is written. The controller's own reads do not matter:
// every AND mask is 0, so the sequence runs and leaves the table's values.
TEST_F(StorageInitPeiTest, FailedReadsNeverLeadToGuessedWrites) {
  std::set<uint64_t> ControllerRegisters;
  for (uint8_t Register : kRegisters) {
    ControllerRegisters.insert(kController + Register);
  }
  const uint8_t Values[] = {0xB3, 0x51, 0xC1, 0x00, 0x40};
  std::vector<Expect> Programmed = {Pci(W, kSecondaryBus, 10, 8), Pci(W, kSubordinateBus, 10, 8)};
  for (size_t Index = 0; Index < 5; Index++) {
    Programmed.push_back(Pci(W, kController + kRegisters[Index], Values[Index], 8));
  }
  Programmed.push_back(Pci(W, kSecondaryBus, 0x03, 8));
  Programmed.push_back(Pci(W, kSubordinateBus, 0x05, 8));
  const struct {
    const char *Why;
    std::set<uint64_t> Failing;
    std::vector<Expect> Written;
  } Cases[] = {
      {"secondary bus unreadable", {kSecondaryBus}, {}},
      {"subordinate bus unreadable", {kSubordinateBus}, {}},
      {"controller registers unreadable", ControllerRegisters, Programmed},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Why);
    Board.GetTrace().Clear();
    Devices.RootPort.Byte(0x19) = 0x03;
    Devices.RootPort.Byte(0x1A) = 0x05;
    SetMode(1);
    FailingPciReads Reads(Pei, C.Failing);
    EXPECT_EQ(Start(), EFI_SUCCESS);
    EXPECT_TRUE(SameSequence(Writes(PciAccesses()), C.Written));
    EXPECT_EQ(Devices.RootPort.SecondaryBus(), 0x03);
    EXPECT_EQ(Devices.RootPort.SubordinateBus(), 0x05);
  }
  // Every read failing, as when the configuration mechanism itself is broken.
  Board.GetTrace().Clear();
  Pei.FailPciRead(EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(Writes(PciAccesses()).empty());
}

} // namespace
