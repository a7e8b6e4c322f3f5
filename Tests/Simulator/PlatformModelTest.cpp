// The simulated platform itself: fault injection at its services, absent hardware,
// the checks the fault sweep relies on, and the device models' strictness (root port
// bus range, the SMBus PPI's services pointer, the pool's stale memory).
#include "Tests/Support/StoragePlatformFixture.h"

#include <cstring>

using namespace simtest;

namespace {

const EFI_GUID kRootBridge = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;

class PlatformModelTest : public StoragePlatformFixture {
protected:
  EFI_STATUS LocateRootBridge() {
    VOID *Interface = nullptr;
    return Core.BootServices()->LocateProtocol(&kRootBridge, nullptr, &Interface);
  }
  EFI_STATUS PciRead32(UINT64 Address, UINT32 &Value) {
    return Core.RootBridge()->Pci.Read(Core.RootBridge(), EfiPciWidthUint32, Address, 1, &Value);
  }
  EFI_STATUS PciWrite32(UINT64 Address, UINT32 Value) {
    return Core.RootBridge()->Pci.Write(Core.RootBridge(), EfiPciWidthUint32, Address, 1, &Value);
  }
  EFI_STATUS SmbusPpi(EFI_SMBUS_OPERATION Operation, uint8_t Address, uint8_t Command,
                      uint8_t &Value) {
    EFI_SMBUS_DEVICE_ADDRESS Device{};
    Device.SmbusDeviceAddress = Address;
    UINTN Length = 1;
    return Devices.Smbus.Ppi()->Execute(Pei.Services(), Devices.Smbus.Ppi(), Device, Command,
                                        Operation, FALSE, &Length, &Value);
  }
  EFI_STATUS SmbusPpiRead(CONST EFI_PEI_SERVICES **Services, uint8_t &Value) {
    EFI_SMBUS_DEVICE_ADDRESS Device{};
    Device.SmbusDeviceAddress = 0x46;
    UINTN Length = 1;
    return Devices.Smbus.Ppi()->Execute(Services, Devices.Smbus.Ppi(), Device, 0,
                                        EfiSmbusReadByte, FALSE, &Length, &Value);
  }
};

TEST_F(PlatformModelTest, TheNthCallOfAServiceFailsOnceWithTheChosenStatus) {
  Board.Faults().FailNth("LocateProtocol", 3, EFI_DEVICE_ERROR);
  std::vector<EFI_STATUS> Got;
  for (int Call = 0; Call < 4; Call++) {
    Got.push_back(LocateRootBridge());
  }
  EXPECT_EQ(Got, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS}));
  EXPECT_EQ(Board.Faults().CountOf("LocateProtocol"), 4u);
  ASSERT_EQ(Board.Faults().Injections().size(), 1u);
  EXPECT_EQ(Board.Faults().Injections()[0].Call, 3u);
  // The older hooks are plans of the same mechanism and keep their meaning.
  Core.FailAllocation(2);
  EXPECT_NE(Core.Allocate(8), nullptr);
  EXPECT_EQ(Core.Allocate(8), nullptr);
  EXPECT_NE(Core.Allocate(8), nullptr);
  Core.FailPciRead(EFI_UNSUPPORTED);
  UINT32 Value = 0;
  EXPECT_EQ(PciRead32(0x001F0000, Value), EFI_UNSUPPORTED);
  EXPECT_EQ(PciRead32(0x001F0000, Value), EFI_UNSUPPORTED);
  Core.FailPciRead(std::nullopt);
  EXPECT_EQ(PciRead32(0x001F0000, Value), EFI_SUCCESS);
}

TEST_F(PlatformModelTest, AbsentHardwareReadsAllOnesAndTakesNoWrite) {
  LpcBridge.Write32(0x80, 0x12345678);
  Board.Faults().Absent(sim::AccessKind::Pci, 0x001F0000, 0x100);
  Board.Faults().Absent(sim::AccessKind::Io, 0x295, 2);
  Board.Faults().Absent(sim::AccessKind::Smbus, 0x46);
  UINT32 Value = 0;
  EXPECT_EQ(PciRead32(0x001F0080, Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xFFFFFFFFu);
  PciWrite32(0x001F0080, 0);
  EXPECT_EQ(LpcBridge.Read32(0x80), 0x12345678u);
  Hwm.Register(0) = 0x11;
  Board.IoWrite(0x295, 1, 0);
  EXPECT_EQ(Board.IoRead(0x296, 1), 0xFFu);
  uint8_t Byte = 0;
  EXPECT_EQ(SmbusPpiRead(Pei.Services(), Byte), EFI_DEVICE_ERROR);
}

TEST_F(PlatformModelTest, AWriteAfterAFailedReadOfTheSamePlaceIsReported) {
  Core.FailPciRead(EFI_DEVICE_ERROR);
  UINT32 Value = 0;
  PciRead32(0x001F00A0, Value);
  Core.FailPciRead(std::nullopt);
  PciWrite32(0x001F00A4, 1); // another register: not built from the failed read
  EXPECT_TRUE(Board.WritesAfterFailedRead().empty());
  PciWrite32(0x001F00A0, Value | 3);
  ASSERT_EQ(Board.WritesAfterFailedRead().size(), 1u);
  EXPECT_EQ(Board.WritesAfterFailedRead()[0].Address, 0x001F00A0u);
  // Read again successfully: what follows is built on a real value.
  PciRead32(0x001F00A0, Value);
  PciWrite32(0x001F00A0, Value | 3);
  EXPECT_EQ(Board.WritesAfterFailedRead().size(), 1u);
}

// A regulator's registers are separate places: a good read of one does not stand in
// for a failed read of another.
TEST_F(PlatformModelTest, FailedSmbusReadsAreTrackedPerRegister) {
  const uint8_t Up62 = sim::SmbusRegulator::Up62Address;
  uint8_t Value = 0;
  Board.Faults().FailNth("SmbusPpi.Execute", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(SmbusPpi(EfiSmbusReadByte, Up62, 1, Value), EFI_DEVICE_ERROR);
  EXPECT_EQ(SmbusPpi(EfiSmbusReadByte, Up62, 2, Value), EFI_SUCCESS);
  EXPECT_EQ(SmbusPpi(EfiSmbusWriteByte, Up62, 2, Value), EFI_SUCCESS);
  EXPECT_TRUE(Board.WritesAfterFailedRead().empty());
  EXPECT_EQ(SmbusPpi(EfiSmbusWriteByte, Up62, 1, Value), EFI_SUCCESS);
  ASSERT_EQ(Board.WritesAfterFailedRead().size(), 1u);
  EXPECT_EQ(Board.WritesAfterFailedRead()[0].Command, 1u);
}

// Hardware that does not answer gives all ones, which is no more a value than a read
// that failed: each such read marks its place, and an answered read clears it.
TEST_F(PlatformModelTest, ReadsNoHardwareAnsweredAreFailedReads) {
  Board.Faults().Absent(sim::AccessKind::Io, 0x421);
  Board.Faults().Absent(sim::AccessKind::Mmio, 0xFED1F890);
  Board.Faults().Absent(sim::AccessKind::Smbus, sim::SmbusRegulator::Isl6Address);
  UINT32 Value = 0;
  PciRead32(0x00FF0000, Value); // no function decodes bus 0, device 0xFF
  PciWrite32(0x00FF0000, Value);
  Board.IoWrite(0x421, 1, Board.IoRead(0x421, 1));
  Board.MmioWrite(0xFED1F890, 1, Board.MmioRead(0xFED1F890, 1));
  uint8_t Byte = 0;
  EXPECT_EQ(SmbusPpiRead(Pei.Services(), Byte), EFI_DEVICE_ERROR);
  SmbusPpi(EfiSmbusWriteByte, sim::SmbusRegulator::Isl6Address, 0, Byte);
  std::vector<sim::AccessKind> Flagged;
  for (const sim::Access &A : Board.WritesAfterFailedRead()) {
    Flagged.push_back(A.Kind);
  }
  EXPECT_EQ(Flagged, (std::vector<sim::AccessKind>{sim::AccessKind::Pci, sim::AccessKind::Io,
                                                   sim::AccessKind::Mmio,
                                                   sim::AccessKind::Smbus}));
  // Answered reads of the LPC bridge and the monitor leave nothing to report.
  PciRead32(0x001F00A0, Value);
  PciWrite32(0x001F00A0, Value);
  Board.IoWrite(0x295, 1, Board.IoRead(0x295, 1));
  EXPECT_EQ(Board.WritesAfterFailedRead().size(), 4u);
}

TEST_F(PlatformModelTest, ARunPastItsLimitStops) {
  Board.LimitRun(10, 0);
  EXPECT_THROW(
      {
        for (;;) {
          Board.IoRead(0x80, 1);
        }
      },
      sim::RunawayLoop);
  Board.LimitRun(0, 5);
  EXPECT_THROW(
      {
        for (;;) {
          LocateRootBridge();
        }
      },
      sim::RunawayLoop);
  Board.LimitRun(0, 0);
}

TEST_F(PlatformModelTest, SmbusPpiRefusesAServicesPointerThatIsNotTheCores) {
  const EFI_PEI_SERVICES *Copy = *Pei.Services();
  CONST EFI_PEI_SERVICES **Elsewhere = &Copy; // same table, not the core's pointer
  uint8_t Byte = 0;
  EXPECT_EQ(SmbusPpiRead(nullptr, Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmbusPpiRead(Elsewhere, Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Devices.Smbus.BadServicePointerCalls(), 2u);
  EXPECT_TRUE(AccessesOf(sim::AccessKind::Smbus).empty());
  Devices.Isl6.Register(0) = 0x9C;
  EXPECT_EQ(SmbusPpiRead(Pei.Services(), Byte), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0x9C);
}

// The controller behind the root port answers on the secondary bus only while the
// port forwards that bus: secondary from 1 up, subordinate not below it.
TEST_F(PlatformModelTest, RootPortForwardsOnlyItsSecondaryToSubordinateRange) {
  struct Case {
    uint8_t Secondary, Subordinate, Bus;
    bool Answers;
  };
  const Case Cases[] = {
      {2, 2, 2, true},  {2, 5, 2, true},   {2, 1, 2, false}, // subordinate below secondary
      {0, 0, 0, false}, {2, 5, 3, false}, // a bus behind but not the secondary one
      {2, 2, 1, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "secondary " << int(C.Secondary) << ", subordinate "
                                    << int(C.Subordinate) << ", bus " << int(C.Bus));
    Devices.RootPort.Byte(0x19) = C.Secondary;
    Devices.RootPort.Byte(0x1A) = C.Subordinate;
    uint32_t Value = 0;
    EXPECT_EQ(Board.PciRead((uint64_t)C.Bus << 24 | 0x0A, 2, Value), C.Answers);
    EXPECT_EQ(Value, C.Answers ? sim::StorageFunction::Ide : 0xFFFFu);
  }
}

TEST_F(PlatformModelTest, NewPoolHoldsStaleBytesNotZeros) {
  auto *Bytes = static_cast<uint8_t *>(Core.Allocate(64));
  ASSERT_NE(Bytes, nullptr);
  for (int Index = 0; Index < 64; Index++) {
    EXPECT_EQ(Bytes[Index], sim::DxeCore::kPoolPoison);
  }
  Core.Free(Bytes);
}

} // namespace
