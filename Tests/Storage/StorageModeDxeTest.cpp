// StorageModeDxe linked with the simulated board: what each ready-to-boot run reads
// and records in the S3 boot script, for the combinations of the controller's two
// functions.
#include "StorageModeDxe/StorageModeDxe.h"
#include "Tests/Support/StoragePlatformFixture.h"

#include <functional>

using namespace simtest;

namespace {

// The three names the tests use to find the driver's event group and the two protocols it depends
// on.
const EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT_VALUE;
const EFI_GUID kRootBridge = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;
const EFI_GUID kBootScript = EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID_VALUE;
// Registers in the order the driver must read and record them. Tests index the script by position,
// so changing this order or the count of nine shifts the entry numbers they expect.
const uint8_t kSaved[] = {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x3C, 0x40, 0xDF};
constexpr uint16_t kAbsent = sim::StorageFunction::Absent;

// Bits 31..24 hold the bus, 15..8 the function and 7..0 the register; the device number stays 0.
// The bus is widened before the shift because 0x85 << 24 does not fit a 32-bit int. Bus 0x85,
// function 1, register 0x0A gives 0x8500010A.
uint64_t Address(uint8_t Bus, uint8_t Function, uint8_t Register) {
  return (uint64_t)Bus << 24 | (uint64_t)Function << 8 | Register;
}

class StorageModeDxeTest : public StoragePlatformFixture {
protected:
  StorageModeDxeTest() { AttachStaticImage("StorageModeDxe"); }

  // Gives the controller bus Bus and the two class words, and fills each saved
  // register with a value that names its function and register.
  void Arrange(uint8_t Bus, uint16_t Class0, uint16_t Class1) {
    // The driver finds the controller through the root port's secondary bus number at 0x19, so
    // this byte decides the bus in every later address.
    Devices.RootPort.Byte(0x19) = Bus;
    Devices.RootPort.Byte(0x1A) = Bus;
    const uint16_t Classes[] = {Class0, Class1};
    for (uint8_t Function = 0; Function < 2; Function++) {
      sim::StorageFunction &F = Devices.Storage.Function(Function);
      F.SetClassWord(Classes[Function]);
      for (uint8_t Register : kSaved) {
        // Function 1, register 0x14 becomes 0xC0011414, so a value recorded from the wrong
        // function or register cannot pass for the right one.
        F.Write32(Register, 0xC0000000u | Function << 16 | Register << 8 | Register);
      }
    }
  }

  // A failed ASSERT leaves only this helper, not the test that called it, which would go on with
  // the driver not started.
  void Start() {
    ASSERT_EQ(StorageModeEntry(ImageHandle, Core.SystemTable()), EFI_SUCCESS);
  }

  const std::vector<sim::BootScriptEntry> &Script() { return Devices.BootScript.Entries(); }
};

// The boot-script entries for one present function, in the order they must appear.
void AppendFunctionEntries(sim::StorageFunction &F, uint8_t Bus, uint8_t Function,
                           std::vector<sim::BootScriptEntry> &Out) {
  // The expected values are taken from the simulated device when this runs, so call it before the
  // registers are changed again. 0xDF is recorded as a single byte; a dword there would take in
  // the three registers after it.
  for (uint8_t Register : kSaved) {
    sim::BootScriptEntry E;
    E.Width = Register == 0xDF ? EfiBootScriptWidthUint8 : EfiBootScriptWidthUint32;
    E.Address = Address(Bus, Function, Register);
    E.Values = {Register == 0xDF ? F.Byte(0xDF) : F.Read32(Register)};
    Out.push_back(E);
  }
  uint16_t Class = F.ClassWord();
  // RAID and SATA functions get a tenth entry, an IDE function stops at nine. 0xA1 is a constant
  // rather than a saved value, so the test expects no PCI read of 0x41 to go with it.
  if (Class == sim::StorageFunction::Raid || Class == sim::StorageFunction::Sata) {
    sim::BootScriptEntry E;
    E.Width = EfiBootScriptWidthUint8;
    E.Address = Address(Bus, Function, 0x41);
    E.Values = {0xA1};
    Out.push_back(E);
  }
}

::testing::AssertionResult SameScript(const std::vector<sim::BootScriptEntry> &Actual,
                                      const std::vector<sim::BootScriptEntry> &Expected) {
  // The sizes must agree first, since the loop indexes both vectors by the length of Actual.
  if (Actual.size() != Expected.size()) {
    return ::testing::AssertionFailure()
           << Actual.size() << " entries, expected " << Expected.size();
  }
  for (size_t Index = 0; Index < Actual.size(); Index++) {
    const sim::BootScriptEntry &A = Actual[Index], &E = Expected[Index];
    // Table and opcode are compared with fixed values because the expected entries never fill them
    // in.
    if (A.Table != 0 || A.OpCode != 0x04 || A.Width != E.Width || A.Address != E.Address ||
        A.Values != E.Values) {
      return ::testing::AssertionFailure()
             << "entry " << Index << ": table " << A.Table << " opcode " << A.OpCode
             << " width " << A.Width << " address 0x" << std::hex << A.Address << " value 0x"
             << (A.Values.empty() ? 0 : A.Values[0]) << "; expected width " << std::dec
             << E.Width << " address 0x" << std::hex << E.Address << " value 0x" << E.Values[0];
    }
  }
  return ::testing::AssertionSuccess();
}

// One controller layout: the class words the functions answer with, and the mode the driver must
// derive from each. A mode of None means that only the class word of that function is read.
struct FunctionsCase {
  uint8_t Bus;
  uint16_t Class0, Class1;
  STORAGE_MODE Mode0, Mode1;
};

TEST_F(StorageModeDxeTest, ReadyToBootReadsThenRecordsEachPresentFunction) {
  const FunctionsCase Cases[] = {
      {0x02, 0x0101, kAbsent, StorageModeIde, StorageModeNone},
      {0x02, 0x0104, 0x0106, StorageModeRaid, StorageModeSata},
      {0x02, kAbsent, 0x0101, StorageModeNone, StorageModeIde},
      {0x02, 0x0180, 0x0106, StorageModeNone, StorageModeSata}, // other mass storage: skipped
      {0x02, 0x0106, 0x0180, StorageModeSata, StorageModeNone},
      {0x02, kAbsent, kAbsent, StorageModeNone, StorageModeNone},
      {0x85, 0x0104, 0x0101, StorageModeRaid, StorageModeIde}, // bus above 0x7F
  };
  // The driver starts once and all cases signal the same registration. The script keeps growing
  // from case to case, so each case compares only what was added after its own marks.
  Start();
  for (const FunctionsCase &C : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "bus 0x" << int(C.Bus) << ", classes 0x"
                                    << C.Class0 << "/0x" << C.Class1);
    Arrange(C.Bus, C.Class0, C.Class1);
    size_t From = TraceMark();
    size_t ScriptFrom = Script().size();
    Core.SignalReadyToBoot();

    // The second case leaves Raid in slot 0 and the third expects None there, so each run has to
    // overwrite the earlier result.
    EXPECT_EQ(mStorageMode[0], C.Mode0);
    EXPECT_EQ(mStorageMode[1], C.Mode1);

    std::vector<sim::BootScriptEntry> Expected;
    // Both class words are read before any saved register. With RAID and SATA present that makes 3
    // + 9 + 9 = 21 reads for 20 script entries.
    std::vector<Expect> Reads = {Pci(R, 0x001C0419, C.Bus, 8), Pci(R, Address(C.Bus, 0, 0x0A), C.Class0, 16),
                                 Pci(R, Address(C.Bus, 1, 0x0A), C.Class1, 16)};
    for (uint8_t Function = 0; Function < 2; Function++) {
      if ((Function == 0 ? C.Mode0 : C.Mode1) == StorageModeNone) {
        continue;
      }
      sim::StorageFunction &F = Devices.Storage.Function(Function);
      AppendFunctionEntries(F, C.Bus, Function, Expected);
      for (uint8_t Register : kSaved) {
        Reads.push_back(Pci(R, Address(C.Bus, Function, Register),
                            Register == 0xDF ? F.Byte(0xDF) : F.Read32(Register),
                            Register == 0xDF ? 8 : 32));
      }
    }
    EXPECT_TRUE(SameSequence(AccessesOf(sim::AccessKind::Pci, From), Reads));
    std::vector<sim::BootScriptEntry> Added(Script().begin() + ScriptFrom, Script().end());
    EXPECT_TRUE(SameScript(Added, Expected));
  }
}

TEST_F(StorageModeDxeTest, EntryOnlyArmsOneReadyToBootNotification) {
  Arrange(0x02, 0x0104, 0x0106);
  Start();
  EXPECT_EQ(Core.EventsInGroup(kReadyToBoot), 1u);
  // The whole trace must be empty, not just its PCI part: the bus number and class words are left
  // for the signal.
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
  EXPECT_TRUE(Script().empty());
}

TEST_F(StorageModeDxeTest, EachSignalAppendsAnotherFullSetInSignalOrder) {
  Arrange(0x02, 0x0104, kAbsent);
  Start();
  Core.SignalReadyToBoot();
  // Changing a register between the signals shows that the second run reads the device afresh. A
  // RAID function yields ten entries per run, so register 0x10 lands at 0 and 10, and 0x41 at 9
  // and 19.
  Devices.Storage.Function(0).Write32(0x10, 0x12345678);
  Core.SignalReadyToBoot();
  ASSERT_EQ(Script().size(), 20u);
  EXPECT_EQ(Script()[0].Values[0], 0xC0001010u);
  EXPECT_EQ(Script()[10].Values[0], 0x12345678u);
  EXPECT_EQ(Script()[9].Address, Address(2, 0, 0x41));
  EXPECT_EQ(Script()[19].Address, Address(2, 0, 0x41));
}

class StorageModeMissingProtocol : public StorageModeDxeTest,
                                   public testing::WithParamInterface<EFI_GUID> {};

TEST_P(StorageModeMissingProtocol, EndsTheRunBeforeAnyRead) {
  Arrange(0x02, 0x0104, 0x0106);
  Start();
  // The protocol disappears only after a successful start, so the failure is met inside the
  // notification. A missing boot script protocol must stop the run before even the bus number is
  // read.
  Core.HideProtocol(GetParam());
  Core.SignalReadyToBoot();
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
  EXPECT_TRUE(Script().empty());
}

INSTANTIATE_TEST_SUITE_P(RootBridgeOrBootScript, StorageModeMissingProtocol,
                         testing::Values(kRootBridge, kBootScript));

// With the class-code reads failing the driver maps its own starting word, which
// reads as a function that does not answer: nothing is recorded.
TEST_F(StorageModeDxeTest, FailedClassReadsCountAsAbsentFunctions) {
  // If they were read, these class words would give Ide and Raid, so None cannot come from the
  // registers.
  Arrange(0x02, 0x0101, 0x0104);
  Start();
  Core.FailPciRead(EFI_DEVICE_ERROR);
  Core.SignalReadyToBoot();
  EXPECT_EQ(mStorageMode[0], StorageModeNone);
  EXPECT_EQ(mStorageMode[1], StorageModeNone);
  EXPECT_TRUE(Script().empty());
}

} // namespace
