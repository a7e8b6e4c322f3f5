// HwMonitorDxe linked statically with the simulated board: entry point outcomes,
// conversions, and the exact register sequences of the protocol functions.
#include "HwMonitorDxe/HwMonitorDxe.h"
#include "Include/HwMonitorRegisters.h"
#include "Tests/Support/SimFixture.h"

#include <cstring>

using namespace simtest;

namespace {

// Runs the driver's entry point and protocol functions against simulated registers and checks the
// port traffic or register contents that result. Apart from the entry tests and the direct
// FanProfileByte check, a test first calls Start, which puts the protocol on ImageHandle, and then
// makes its calls through Protocol. The monitor is reached by writing a register index to port
// 0x295 and moving the byte through port 0x296, so expected lists alternate between the two.
const EFI_GUID kHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kRootBridgeGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;

class HwMonitorTest : public SimFixture {
protected:
  HwMonitorTest() { AttachStaticImage("HwMonitorDxe"); }

  EFI_STATUS Start() { return HwMonitorEntry(ImageHandle, Core.SystemTable()); }

  HW_MONITOR_PROTOCOL *Protocol() {
    return static_cast<HW_MONITOR_PROTOCOL *>(Core.FindOnHandle(ImageHandle, kHwMonitorGuid));
  }

  // Port accesses made from trace index From on.
  std::vector<sim::Access> PortsFrom(size_t From) {
    // Only Io accesses are kept, so PCI configuration writes never enter the port lists. From is
    // the trace size before the call under test, which leaves out earlier traffic.
    std::vector<sim::Access> Out;
    for (const sim::Access &A : HardwareAccesses(Board.GetTrace(), From)) {
      if (A.Kind == sim::AccessKind::Io) {
        Out.push_back(A);
      }
    }
    return Out;
  }
};

TEST_F(HwMonitorTest, EntryOpensDecodeWindowOnceAndInstallsOnImageHandle) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The single expected entry makes a second hardware access at start a failure. Address
  // 0x001F0084 is device 0x1F, register 0x84, the dword read back from LpcBridge below.
  EXPECT_TRUE(SameSequence(HardwareAccesses(Board.GetTrace()),
                           {Pci(W, 0x001F0084, 0xFFFF0295, 32)}));
  EXPECT_EQ(Board.GetTrace().All()[0].Width, 32u);
  EXPECT_EQ(LpcBridge.Read32(0x84), 0xFFFF0295u);

  HW_MONITOR_PROTOCOL *Hwm = Protocol();
  ASSERT_NE(Hwm, nullptr);
  EXPECT_EQ(Hwm, &mHwMonitorInstance.Protocol);
  EXPECT_EQ(Hwm->Revision, 0x10000u);
  // The tag and four zero bytes must fill the eight bytes just before Protocol, which ties down
  // the layout of mHwMonitorInstance. The zeros are compared too, hence memcmp.
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(Hwm) - 8, "hwmt\0\0\0\0", 8), 0);
}

TEST_F(HwMonitorTest, WithoutRootBridgeNothingIsWrittenOrInstalled) {
  Core.HideProtocol(kRootBridgeGuid);
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
  EXPECT_EQ(Protocol(), nullptr);
  EXPECT_TRUE(Core.CallsTo("InstallProtocolInterface").empty());
}

TEST_F(HwMonitorTest, FailingPciWriteStillInstalls) {
  // The entry does not pass on the PCI write's status: register 0x84 keeps 0, yet the protocol is
  // installed and EFI_SUCCESS returned.
  Core.FailPciWrite(EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_NE(Protocol(), nullptr);
  EXPECT_EQ(LpcBridge.Read32(0x84), 0u);
}

struct FanCase {
  uint8_t High, Low;
  uint64_t Speed;
};

TEST_F(HwMonitorTest, FanSpeedsFromCounts) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The speed is 1500000 / count, rounded down, with count = High * 256 + Low: 0x01F4 is 500 and
  // gives 3000. Counts 0x0FFF and 0 are special and give 0. The count is not cut to 12 bits, since
  // 0xFFFF would then become the stopped count instead of giving 22.
  const FanCase Cases[] = {
      {0x0F, 0xFF, 0},    // the monitor's "stopped" count
      {0x0F, 0xFE, 366},  // count 4094
      {0x01, 0xF4, 3000}, // count 500
      {0xFF, 0xFF, 22},   // nothing answering
      {0x00, 0x01, 1500000},
      {0x00, 0x00, 0},    // no division by zero
  };
  const struct {
    HW_MONITOR_READ HW_MONITOR_PROTOCOL::*Slot;
    uint8_t HighIndex;
  } Fans[] = {{&HW_MONITOR_PROTOCOL::ReadFanSpeed1, HWM_FAN1_COUNT},
              {&HW_MONITOR_PROTOCOL::ReadFanSpeed2, HWM_FAN2_COUNT},
              {&HW_MONITOR_PROTOCOL::ReadFanSpeed3, HWM_FAN3_COUNT}};
  for (const auto &Fan : Fans) {
    for (const FanCase &C : Cases) {
      Hwm.Register(Fan.HighIndex) = C.High;
      Hwm.Register(Fan.HighIndex + 1) = C.Low;
      size_t From = Board.GetTrace().Size();
      // A nonzero start value, so that an expected 0 proves the function stored a result.
      UINT64 Speed = 12345;
      EXPECT_EQ((Protocol()->*Fan.Slot)(Protocol(), &Speed), EFI_SUCCESS);
      EXPECT_EQ(Speed, C.Speed) << std::hex << "fan at 0x" << int(Fan.HighIndex) << " count 0x"
                                << int(C.High) << int(C.Low);
      // High register first, each index write followed by its data read.
      EXPECT_TRUE(SameSequence(PortsFrom(From), {Io(W, 0x295, Fan.HighIndex), Io(R, 0x296, C.High),
                                                 Io(W, 0x295, Fan.HighIndex + 1u),
                                                 Io(R, 0x296, C.Low)}));
    }
  }
}

TEST_F(HwMonitorTest, VoltageAndTemperatureConversions) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Each voltage input has its own factor, and a fractional one is truncated after the
  // multiplication: register 0x24 gives 42 for raw 1 but 4204, not 4200, for raw 100. Temperatures
  // come back unscaled and unsigned, so 0xFE is 254, not -2.
  const struct {
    HW_MONITOR_READ HW_MONITOR_PROTOCOL::*Slot;
    uint8_t Index;
    uint8_t Raw;
    uint64_t Value;
  } Cases[] = {
      {&HW_MONITOR_PROTOCOL::ReadTemperature1, 0x72, 45, 45},
      {&HW_MONITOR_PROTOCOL::ReadTemperature2, 0x74, 0xFE, 0xFE},
      {&HW_MONITOR_PROTOCOL::ReadVoltage1, 0x21, 255, 2040},
      {&HW_MONITOR_PROTOCOL::ReadVoltage2, 0x20, 255, 4080},
      {&HW_MONITOR_PROTOCOL::ReadVoltage3, 0x24, 1, 42},
      {&HW_MONITOR_PROTOCOL::ReadVoltage3, 0x24, 100, 4204},
      {&HW_MONITOR_PROTOCOL::ReadVoltage3, 0x24, 255, 10720},
      {&HW_MONITOR_PROTOCOL::ReadVoltage4, 0x25, 255, 22440},
      {&HW_MONITOR_PROTOCOL::ReadVoltage5, 0x23, 1, 52},
      {&HW_MONITOR_PROTOCOL::ReadVoltage5, 0x23, 100, 5225},
      {&HW_MONITOR_PROTOCOL::ReadVoltage5, 0x23, 255, 13325},
      {&HW_MONITOR_PROTOCOL::ReadVoltage6, 0x26, 3, 24},
      {&HW_MONITOR_PROTOCOL::ReadVoltage7, 0x22, 3, 48},
      {&HW_MONITOR_PROTOCOL::ReadVoltage1, 0x21, 0, 0},
      {&HW_MONITOR_PROTOCOL::ReadVoltage5, 0x23, 0, 0},
  };
  for (const auto &C : Cases) {
    Hwm.Register(C.Index) = C.Raw;
    size_t From = Board.GetTrace().Size();
    UINT64 Value = 0xDEAD;
    // This is ignored: any pointer, even null, works.
    EXPECT_EQ((Protocol()->*C.Slot)(nullptr, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, C.Value) << "register 0x" << std::hex << int(C.Index) << " raw " << std::dec
                              << int(C.Raw);
    EXPECT_TRUE(SameSequence(PortsFrom(From), {Io(W, 0x295, C.Index), Io(R, 0x296, C.Raw)}));
  }
}

TEST_F(HwMonitorTest, EveryReadRefusesNoBufferWithoutTouchingTheMonitor) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  for (auto Slot : {&HW_MONITOR_PROTOCOL::ReadTemperature1, &HW_MONITOR_PROTOCOL::ReadTemperature2,
                    &HW_MONITOR_PROTOCOL::ReadFanSpeed1, &HW_MONITOR_PROTOCOL::ReadFanSpeed2,
                    &HW_MONITOR_PROTOCOL::ReadFanSpeed3, &HW_MONITOR_PROTOCOL::ReadVoltage1,
                    &HW_MONITOR_PROTOCOL::ReadVoltage2, &HW_MONITOR_PROTOCOL::ReadVoltage3,
                    &HW_MONITOR_PROTOCOL::ReadVoltage4, &HW_MONITOR_PROTOCOL::ReadVoltage5,
                    &HW_MONITOR_PROTOCOL::ReadVoltage6, &HW_MONITOR_PROTOCOL::ReadVoltage7}) {
    size_t From = Board.GetTrace().Size();
    // The null check has to come before the index write; an error returned after port traffic
    // would fail the next line.
    EXPECT_EQ((Protocol()->*Slot)(Protocol(), nullptr), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(PortsFrom(From).empty());
  }
}

TEST_F(HwMonitorTest, WriteTemperatureLimitWritesRegister82) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  size_t From = Board.GetTrace().Size();
  EXPECT_EQ(Protocol()->WriteTemperatureLimit(Protocol(), 0x5A), EFI_SUCCESS);
  EXPECT_TRUE(SameSequence(PortsFrom(From), {Io(W, 0x295, 0x82), Io(W, 0x296, 0x5A)}));
  EXPECT_EQ(Hwm.Register(0x82), 0x5A);
}

// An index write and its data access form one unit: if other code selected another register
// between them, the data would go to the wrong one. At TPL_HIGH_LEVEL no event callback can cut
// in. The level must be back at TPL_APPLICATION afterwards.
TEST_F(HwMonitorTest, EveryIndexDataUnitRunsAtHighTpl) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  size_t From = Board.GetTrace().Size();
  UINT64 Value;
  Protocol()->ReadFanSpeed2(Protocol(), &Value);
  Protocol()->ProgramFanControl(Protocol(), 0x28, 5, 0x40, 0x80);
  std::vector<sim::Access> Ports = PortsFrom(From);
  ASSERT_FALSE(Ports.empty());
  for (const sim::Access &A : Ports) {
    EXPECT_EQ(A.Tpl, TPL_HIGH_LEVEL) << sim::FormatAccess(A);
  }
  EXPECT_EQ(Core.Tpl(), TPL_APPLICATION);
  EXPECT_TRUE(Core.TplErrors().empty());
}

// ProgramFanControl's register writes, as (index, value) pairs in order, on registers
// that return what was written.
std::vector<std::pair<uint8_t, uint8_t>> Writes(const std::vector<sim::Access> &Ports) {
  // Index holds the register last selected, and a data write is paired with it; data reads add
  // nothing. The trace slice has to begin at an index write, or the first value could be paired
  // with 0.
  std::vector<std::pair<uint8_t, uint8_t>> Out;
  uint8_t Index = 0;
  for (const sim::Access &A : Ports) {
    if (A.Address == 0x295 && A.Dir == sim::Direction::Write) {
      Index = (uint8_t)A.Value;
    } else if (A.Address == 0x296 && A.Dir == sim::Direction::Write) {
      Out.emplace_back(Index, (uint8_t)A.Value);
    }
  }
  return Out;
}

// Step 5 goes into both nibbles of 0x98; the low one spaces 0xA9 down to 0xA6, the high one 0xB9
// down to 0xB6: 0x28, 0x2D, 0x32, 0x37. Each floor climbs by (255 - floor) / 4: for 0x40 that is
// 191 / 4 = 47, giving 0x6F, 0x9E, 0xCD. The last register gets 0xFF outright, where a fourth step
// would reach only 0xFC.
TEST_F(HwMonitorTest, ProgramFanControlSequenceNormalBranch) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Board.Cpu().Cpuid[1] = {0x10671, 0, 0, 0}; // S = 0x671
  // The seeds show which bits each read-modify-write keeps: 0x94 goes from 0xFF to 0xF6 (low
  // nibble 6), 0x9B from 0x30 to 0x3F (low nibble set), 0x96 from 0xFE to 0xFD (low two bits 01).
  Hwm.Register(0x94) = 0xFF;
  Hwm.Register(0x9B) = 0x30;
  Hwm.Register(0x96) = 0xFE;
  size_t From = Board.GetTrace().Size();
  EXPECT_EQ(Protocol()->ProgramFanControl(Protocol(), 0x28, 0x05, 0x40, 0x80), EFI_SUCCESS);

  // Full port sequence: the order of reads and writes is the behaviour.
  std::vector<Expect> Expected = {
      Io(W, 0x295, 0x67), Io(W, 0x296, 0xE8),
      Io(W, 0x295, 0x98), Io(W, 0x296, 0x00),
      Io(W, 0x295, 0x98), Io(W, 0x296, 0x55),
      Io(W, 0x295, 0x94), Io(R, 0x296, 0xFF), Io(W, 0x295, 0x94), Io(W, 0x296, 0xF6),
      Io(W, 0x295, 0x9B), Io(R, 0x296, 0x30), Io(W, 0x295, 0x9B), Io(W, 0x296, 0x3F),
      Io(W, 0x295, 0x96), Io(R, 0x296, 0xFE), Io(W, 0x295, 0x96), Io(W, 0x296, 0xFD),
      Io(W, 0x295, 0xA9), Io(W, 0x296, 0x28),
      Io(W, 0x295, 0x98), Io(R, 0x296, 0x55),
      Io(W, 0x295, 0xA8), Io(W, 0x296, 0x2D),
      Io(W, 0x295, 0xA7), Io(W, 0x296, 0x32),
      Io(W, 0x295, 0xA6), Io(W, 0x296, 0x37),
      Io(W, 0x295, 0xB9), Io(W, 0x296, 0x28),
      Io(W, 0x295, 0x98), Io(R, 0x296, 0x55),
      Io(W, 0x295, 0xB8), Io(W, 0x296, 0x2D),
      Io(W, 0x295, 0xB7), Io(W, 0x296, 0x32),
      Io(W, 0x295, 0xB6), Io(W, 0x296, 0x37),
      Io(W, 0x295, 0xAE), Io(W, 0x296, 0x40),
      Io(W, 0x295, 0xAE), Io(R, 0x296, 0x40),
      Io(W, 0x295, 0xAD), Io(W, 0x296, 0x6F),
      Io(W, 0x295, 0xAC), Io(W, 0x296, 0x9E),
      Io(W, 0x295, 0xAB), Io(W, 0x296, 0xCD),
      Io(W, 0x295, 0xAA), Io(W, 0x296, 0xFF),
      Io(W, 0x295, 0xBE), Io(W, 0x296, 0x80),
      Io(W, 0x295, 0xBE), Io(R, 0x296, 0x80),
      Io(W, 0x295, 0xBD), Io(W, 0x296, 0x9F),
      Io(W, 0x295, 0xBC), Io(W, 0x296, 0xBE),
      Io(W, 0x295, 0xBB), Io(W, 0x296, 0xDD),
      Io(W, 0x295, 0xBA), Io(W, 0x296, 0xFF),
  };
  EXPECT_TRUE(SameSequence(PortsFrom(From), Expected));
  EXPECT_EQ(Hwm.Register(0x96) & 3, 1);
  // CPUID came from the simulated processor, leaf 1.
  auto Cpuid = Board.GetTrace().Where([](const sim::Access &A) { return A.Detail == "cpuid"; });
  ASSERT_EQ(Cpuid.size(), 1u);
  EXPECT_EQ(Cpuid[0].Address, 1u);
}

// Start 0x23 selects another branch: the low two bits of 0x96 become 3 instead of 1, 0xA3 gets
// 0xFF, and the eight start-and-step registers are not written. The floor series runs as before;
// floor 0 gives 255 / 4 = 63, hence 0x3F, 0x7E, 0xBD.
TEST_F(HwMonitorTest, ProgramFanControlStart23Branch) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Hwm.Register(0x96) = 0x00;
  for (uint8_t Index : {0xA6, 0xA7, 0xA8, 0xA9, 0xB6, 0xB7, 0xB8, 0xB9}) {
    Hwm.Register(Index) = 0x11;
  }
  size_t From = Board.GetTrace().Size();
  Protocol()->ProgramFanControl(Protocol(), 0x23, 0x05, 0xFF, 0x00);
  auto W = Writes(PortsFrom(From));
  std::vector<std::pair<uint8_t, uint8_t>> Expected = {
      {0x67, 0xEF}, {0x98, 0x00}, {0x98, 0x55}, {0x94, 0x06}, {0x9B, 0x0F}, {0x96, 0x03},
      {0xA3, 0xFF},
      // Floor 0xFF: Q = 0, the group stays at 0xFF.
      {0xAE, 0xFF}, {0xAD, 0xFF}, {0xAC, 0xFF}, {0xAB, 0xFF}, {0xAA, 0xFF},
      // Floor 0x00: Q = 63.
      {0xBE, 0x00}, {0xBD, 0x3F}, {0xBC, 0x7E}, {0xBB, 0xBD}, {0xBA, 0xFF}};
  EXPECT_EQ(W, Expected);
  for (uint8_t Index : {0xA6, 0xA7, 0xA8, 0xA9, 0xB6, 0xB7, 0xB8, 0xB9}) {
    EXPECT_EQ(Hwm.Register(Index), 0x11) << "first group untouched at 0x" << std::hex << int(Index);
  }
}

TEST_F(HwMonitorTest, ProgramFanControlFirstGroupsSaturate) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Step 0x1F puts 0xFF in 0x98: Lo = Hi = 0x0F.
  Protocol()->ProgramFanControl(Protocol(), 0xF0, 0x1F, 0x40, 0x40);
  EXPECT_EQ(Hwm.Register(0x98), 0xFF);
  // 0xF0 + 0x0F is exactly 0xFF; the next sums, 0x10E and 0x11D, have to clamp, since a byte would
  // wrap to 0x0E and 0x1D.
  for (uint8_t Top : {0xA9, 0xB9}) {
    EXPECT_EQ(Hwm.Register(Top), 0xF0);
    EXPECT_EQ(Hwm.Register(Top - 1), 0xFF);
    EXPECT_EQ(Hwm.Register(Top - 2), 0xFF);
    EXPECT_EQ(Hwm.Register(Top - 3), 0xFF);
  }
}

TEST(FanProfile, ProcessorByteBySignature) {
  // The last hex digit alone can change the byte, as 0x6F7, 0x6FB and 0x6FC show, while bit 16
  // does not count: 0x10671 gives the same 0xE8 as 0x671.
  const struct {
    uint32_t Eax;
    uint8_t Byte;
  } Cases[] = {{0x671, 0xE8}, {0x10671, 0xE8}, {0xF62, 0xEF}, {0x6F7, 0xEB},
               {0x6FB, 0xEF}, {0x6FC, 0xF8},   {0, 0xF8}};
  for (const auto &C : Cases) {
    EXPECT_EQ(FanProfileByte(C.Eax), C.Byte) << std::hex << C.Eax;
  }
}

// The steps and the second groups' bases are what the registers return, not the
// arguments: with hard-wired bits in 0x98, 0xAE and 0xBE the series follow the
// read-back values.
TEST_F(HwMonitorTest, ProgramFanControlTakesStepsAndBasesFromTheRegisters) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Hwm.HoldBits(0x98, 0xF0, 0x20); // high step nibble reads 2 whatever is written
  Hwm.HoldBits(0xAE, 0x01, 0x01); // fan 1 floor reads with bit 0 set
  Hwm.HoldBits(0xBE, 0x80, 0x00); // fan 2 floor reads with bit 7 clear
  size_t From = Board.GetTrace().Size();
  Protocol()->ProgramFanControl(Protocol(), 0x28, 0x05, 0x40, 0x80);
  auto W = Writes(PortsFrom(From));
  // Skips the six writes to 0x67, 0x98 (twice), 0x94, 0x9B and 0x96 that come before the series.
  std::vector<std::pair<uint8_t, uint8_t>> Series(W.begin() + 6, W.end());
  // Only the base R is read back; the increment Q comes from the floor argument. 0xBE reads 0x00,
  // but Q is (255 - 0x80) / 4 = 0x1F, not 0x3F, so the series reaches 3 * 0x1F = 0x5D before the
  // fixed 0xFF. The pairs hold the values sent, so 0xAE shows 0x40 although it reads 0x41.
  std::vector<std::pair<uint8_t, uint8_t>> Expected = {
      // Lo = 5 (0x98 reads 0x25), Hi = 2.
      {0xA9, 0x28}, {0xA8, 0x2D}, {0xA7, 0x32}, {0xA6, 0x37},
      {0xB9, 0x28}, {0xB8, 0x2A}, {0xB7, 0x2C}, {0xB6, 0x2E},
      // R = 0x41, Q = 0x2F.
      {0xAE, 0x40}, {0xAD, 0x70}, {0xAC, 0x9F}, {0xAB, 0xCE}, {0xAA, 0xFF},
      // R = 0x00, Q = 0x1F.
      {0xBE, 0x80}, {0xBD, 0x1F}, {0xBC, 0x3E}, {0xBB, 0x5D}, {0xBA, 0xFF}};
  EXPECT_EQ(Series, Expected);
}

} // namespace
