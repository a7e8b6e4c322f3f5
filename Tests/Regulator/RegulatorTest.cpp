// The regulator drivers linked with the simulated board. The setters of the 0x28
// regulator run through the PPI and through the protocol from one table, since the
// two halves must behave alike but for how they reach the SMBus.
#include "RegulatorIsl6Dxe/RegulatorIsl6Dxe.h"
#include "RegulatorIsl6Pei/RegulatorIsl6Pei.h"
#include "RegulatorUp62Dxe/RegulatorUp62Dxe.h"
#include "RegulatorUp62Pei/RegulatorUp62Pei.h"
#include "Tests/Support/StoragePlatformFixture.h"

#include <cstring>
#include <functional>

using namespace simtest;

namespace {

// Runs the PEI and DXE drivers of two SMBus regulators against simulated devices and checks their
// results by the transfers they leave in the board's trace. A test attaches a driver's image, runs
// its entry point where installation or the protocol is needed, seeds device registers, calls
// through the PPI or the protocol, and compares the transfers recorded since a mark. The drivers
// keep their PPI and protocol instances in globals, which the tests inspect directly. Failures are
// switched on at the device, or a service is hidden, before the call under test.
const EFI_GUID kSmbusPpi = EFI_PEI_SMBUS_PPI_GUID_VALUE;
const EFI_GUID kSmbusHc = EFI_SMBUS_HC_PROTOCOL_GUID_VALUE;
const EFI_GUID kUp62Ppi = UP62_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kUp62Protocol = UP62_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kIsl6Ppi = ISL6_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kIsl6Protocol = ISL6_REGULATOR_PROTOCOL_GUID_VALUE;
constexpr uint64_t kUp62 = 0x28;
constexpr uint64_t kIsl6 = 0x46;

class RegulatorTest : public StoragePlatformFixture {
protected:
  // From is a position taken with TraceMark(), so a test can leave out transfers made before its
  // own step; 0 takes the trace from where it was last cleared.
  std::vector<sim::Access> SmbusAccesses(size_t From = 0) {
    return AccessesOf(sim::AccessKind::Smbus, From);
  }
  // Every Execute call used a one-byte Length and no PEC.
  void ExpectPlainByteTransfers() {
    // With no calls recorded this loop passes, so it proves something only beside a check that the
    // transfers took place.
    for (const sim::SmbusCall &Call : Devices.Smbus.Calls()) {
      EXPECT_FALSE(Call.PecCheck);
      EXPECT_EQ(Call.Length, 1u);
    }
  }
};

// --- regulator at 0x28 ---------------------------------------------------------

enum class Half { Ppi, Protocol };
// The values index the Slots arrays in Up62Test::Call, so their order must match both arrays
// there. The enum is unscoped so that it converts to an index without a cast.
enum Setter { HighNibble1, LowNibble1, LowNibble2 };

class Up62Test : public RegulatorTest, public testing::WithParamInterface<Half> {
protected:
  // The PPI half doesn't run the PEI entry: that would write registers 0 and 1, and the setters
  // can be called on the driver's global PPI without it. The protocol half needs the entry,
  // because it puts the protocol on ImageHandle; the trace is then cleared so that checks starting
  // at 0 see setter calls alone.
  Up62Test() {
    AttachStaticImage(GetParam() == Half::Ppi ? "RegulatorUp62Pei" : "RegulatorUp62Dxe");
    if (GetParam() == Half::Protocol) {
      EXPECT_EQ(RegulatorUp62DxeEntry(ImageHandle, Core.SystemTable()), EFI_SUCCESS);
      Board.GetTrace().Clear();
    }
  }

  // Hides the two calling conventions from the tests. The PPI setters take the PEI services with
  // each call, and find the SMBus PPI through them; the protocol setters take just the protocol
  // and the value.
  EFI_STATUS Call(Setter Which, UINT8 Value) {
    if (GetParam() == Half::Ppi) {
      UP62_PPI_SET Slots[] = {mUp62RegulatorPpi.SetRegister1HighNibble,
                              mUp62RegulatorPpi.SetRegister1LowNibble,
                              mUp62RegulatorPpi.SetRegister2LowNibble};
      return Slots[Which]((VOID *)&mUp62RegulatorPpi, Pei.Services(), Value);
    }
    auto *Protocol =
        static_cast<UP62_REGULATOR_PROTOCOL *>(Core.FindOnHandle(ImageHandle, kUp62Protocol));
    UP62_PROTOCOL_SET Slots[] = {Protocol->SetRegister1HighNibble,
                                 Protocol->SetRegister1LowNibble,
                                 Protocol->SetRegister2LowNibble};
    return Slots[Which](Protocol, Value);
  }
};

// Before is put in the register, and After is what must be written back. For a high nibble, 0x25
// with value 0x0A gives 0x0A << 4 | 0x05 = 0xA5; for a low nibble, 0x25 with 0xF3 gives 0x20 |
// 0x03 = 0x23.
struct NibbleCase {
  Setter Which;
  uint8_t Register;
  uint8_t Before;
  uint8_t Value;
  uint8_t After;
};

TEST_P(Up62Test, EachSetterReadsThenWritesOneNibbleOfItsRegister) {
  const NibbleCase Cases[] = {
      {HighNibble1, 1, 0x25, 0x0A, 0xA5},
      {HighNibble1, 1, 0x25, 0x1A, 0xA5}, // bits 7:4 of the value are shifted out
      {HighNibble1, 1, 0xFF, 0x00, 0x0F},
      {LowNibble1, 1, 0x25, 0xF3, 0x23},
      {LowNibble1, 1, 0x00, 0x0F, 0x0F},
      {LowNibble2, 2, 0xC0, 0x07, 0xC7},
      {LowNibble2, 2, 0x3C, 0xF0, 0x30},
  };
  for (const NibbleCase &C : Cases) {
    SCOPED_TRACE(testing::Message() << "setter " << C.Which << ", value " << int(C.Value));
    // Both registers get distinct bytes before the case's own one is overwritten with Before, so a
    // setter that read the wrong register would show 0x66 or 0x77 in the trace.
    Devices.Up62.Register(1) = 0x66;
    Devices.Up62.Register(2) = 0x77;
    Devices.Up62.Register(C.Register) = C.Before;
    size_t From = TraceMark();
    EXPECT_EQ(Call(C.Which, C.Value), EFI_SUCCESS);
    // The whole sequence is compared, so an extra transfer fails the test as much as a missing or
    // reversed one.
    EXPECT_TRUE(SameSequence(SmbusAccesses(From), {Smbus(R, kUp62, C.Register, C.Before),
                                                   Smbus(W, kUp62, C.Register, C.After)}));
    EXPECT_EQ(Devices.Up62.Register(C.Register), C.After);
    EXPECT_EQ(Devices.Up62.Register(0), 0); // never touched by a setter
  }
  ExpectPlainByteTransfers();
}

// A read that fails ends the call: a write would carry kept bits never read.
TEST_P(Up62Test, FailedReadWritesNothingAndReturnsTheReadStatus) {
  Devices.Up62.Register(1) = 0x25;
  Devices.Up62.FailReads();
  for (Setter Which : {HighNibble1, LowNibble1, LowNibble2}) {
    size_t From = TraceMark();
    EXPECT_EQ(Call(Which, 0x0A), EFI_DEVICE_ERROR);
    std::vector<sim::Access> Transfers = SmbusAccesses(From);
    // Must be an ASSERT: the next line indexes the vector, which would be invalid if it were
    // empty.
    ASSERT_EQ(Transfers.size(), 1u);
    EXPECT_EQ(Transfers[0].Dir, sim::Direction::Read);
  }
  EXPECT_EQ(Devices.Up62.Register(1), 0x25);
}

TEST_P(Up62Test, FailedWriteIsTheSettersResult) {
  Devices.Up62.FailWrites();
  EXPECT_EQ(Call(LowNibble2, 0x01), EFI_DEVICE_ERROR);
  // The read and the refused write are both in the trace, so a count of 2 shows that the write was
  // attempted and not retried.
  EXPECT_EQ(SmbusAccesses().size(), 2u);
}

// Runs each TEST_P above twice, once per half; the lambda ends the test names in Ppi or Protocol
// instead of an index.
INSTANTIATE_TEST_SUITE_P(PpiAndProtocol, Up62Test, testing::Values(Half::Ppi, Half::Protocol),
                         [](const testing::TestParamInfo<Half> &Info) {
                           return Info.param == Half::Ppi ? "Ppi" : "Protocol";
                         });

TEST_F(RegulatorTest, Up62PeiEntryWritesRegister0ThenRegister1AndInstallsThePpi) {
  AttachStaticImage("RegulatorUp62Pei");
  EXPECT_EQ(RegulatorUp62PeiEntry(nullptr, Pei.Services()), EFI_SUCCESS);
  EXPECT_TRUE(SameSequence(SmbusAccesses(), {Smbus(W, kUp62, 0, 0xFF), Smbus(W, kUp62, 1, 0x20)}));
  ExpectPlainByteTransfers();
  EXPECT_EQ(Pei.FindPpi(kUp62Ppi), &mUp62RegulatorPpi);
  // 0x80000000 ends the descriptor list and 0x10 marks the entry as a PPI.
  EXPECT_EQ(mUp62RegulatorPpiDescriptor.Flags, 0x80000010u);
  EXPECT_EQ(mUp62RegulatorPpi.Revision, 0x10000u);
}

TEST_F(RegulatorTest, Up62PeiWithoutSmbusPpiStillInstallsAndSettersReportTheLookup) {
  AttachStaticImage("RegulatorUp62Pei");
  // The entry's two register writes can't be sent now, yet it must still succeed and install its
  // PPI. The failed lookup surfaces later, as the status of a setter call.
  Pei.HidePpi(kSmbusPpi);
  EXPECT_EQ(RegulatorUp62PeiEntry(nullptr, Pei.Services()), EFI_SUCCESS);
  EXPECT_EQ(Pei.FindPpi(kUp62Ppi), &mUp62RegulatorPpi);
  EXPECT_EQ(mUp62RegulatorPpi.SetRegister1LowNibble(nullptr, Pei.Services(), 1), EFI_NOT_FOUND);
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
}

TEST_F(RegulatorTest, Up62DxeInstallsItsInstanceOnTheImageHandle) {
  AttachStaticImage("RegulatorUp62Dxe");
  ASSERT_EQ(RegulatorUp62DxeEntry(ImageHandle, Core.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(Core.FindOnHandle(ImageHandle, kUp62Protocol), &mUp62RegulatorInstance.Protocol);
  EXPECT_EQ(mUp62RegulatorInstance.SmbusHc, Core.Find(kSmbusHc));
  // Compares all eight bytes, so the four after the letters must be zero too.
  EXPECT_EQ(std::memcmp(&mUp62RegulatorInstance.Signature, "up62\0\0\0\0", 8), 0);
  EXPECT_EQ(mUp62RegulatorInstance.Protocol.Revision, 0x10000u);
  EXPECT_EQ(Board.GetTrace().Size(), 0u); // the driver writes nothing on its own
}

// --- regulator at 0x46 ---------------------------------------------------------

TEST_F(RegulatorTest, Isl6PeiEntryOnlyInstallsAndItsWriteSendsTheLowByte) {
  AttachStaticImage("RegulatorIsl6Pei");
  EXPECT_EQ(RegulatorIsl6PeiEntry(nullptr, Pei.Services()), EFI_SUCCESS);
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
  EXPECT_EQ(Pei.FindPpi(kIsl6Ppi), &mIsl6RegulatorPpi);
  EXPECT_EQ(mIsl6RegulatorPpiDescriptor.Flags, 0x80000010u);

  // The argument is wider than a register: of 0x1234 only 0x34 goes out. The null first argument
  // shows that this function works without a pointer to its PPI.
  EXPECT_EQ(mIsl6RegulatorPpi.WriteRegister0(nullptr, Pei.Services(), 0x1234), EFI_SUCCESS);
  EXPECT_TRUE(SameSequence(SmbusAccesses(), {Smbus(W, kIsl6, 0, 0x34)}));
  ExpectPlainByteTransfers();

  Devices.Isl6.FailWrites();
  EXPECT_EQ(mIsl6RegulatorPpi.WriteRegister0(nullptr, Pei.Services(), 1), EFI_DEVICE_ERROR);
  // Writes are still set to fail here, so EFI_NOT_FOUND instead of EFI_DEVICE_ERROR shows that the
  // lookup ends the call before any transfer.
  Pei.HidePpi(kSmbusPpi);
  size_t From = TraceMark();
  EXPECT_EQ(mIsl6RegulatorPpi.WriteRegister0(nullptr, Pei.Services(), 1), EFI_NOT_FOUND);
  EXPECT_TRUE(SmbusAccesses(From).empty());
}

class Isl6DxeTest : public RegulatorTest {
protected:
  // The trace isn't cleared after the entry, so tests that compare it from the start would also
  // catch a transfer made by the entry itself.
  Isl6DxeTest() {
    AttachStaticImage("RegulatorIsl6Dxe");
    EXPECT_EQ(RegulatorIsl6DxeEntry(ImageHandle, Core.SystemTable()), EFI_SUCCESS);
    Protocol = static_cast<ISL6_REGULATOR_PROTOCOL *>(Core.FindOnHandle(ImageHandle, kIsl6Protocol));
  }
  ISL6_REGULATOR_PROTOCOL *Protocol = nullptr;
};

TEST_F(Isl6DxeTest, InstallsItsInstanceOnTheImageHandle) {
  EXPECT_EQ(Protocol, &mIsl6RegulatorInstance.Protocol);
  EXPECT_EQ(mIsl6RegulatorInstance.SmbusHc, Core.Find(kSmbusHc));
  EXPECT_EQ(std::memcmp(&mIsl6RegulatorInstance.Signature, "isl6\0\0\0\0", 8), 0);
}

TEST_F(Isl6DxeTest, ReadZeroExtendsTheRegisterWhateverTheVariableHeld) {
  Devices.Isl6.Register(0) = 0x9C;
  // Starts with all bits set: a driver that stored just the low byte would leave
  // 0xFFFFFFFFFFFFFF9C instead of 0x9C.
  UINT64 Value = ~0ULL;
  EXPECT_EQ(Protocol->ReadRegister0(Protocol, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x9Cu);

  Devices.Isl6.FailReads();
  // Set to ones again, so the 0 expected below must have been stored by the failing call and can't
  // be left from before.
  Value = ~0ULL;
  EXPECT_EQ(Protocol->ReadRegister0(Protocol, &Value), EFI_DEVICE_ERROR);
  EXPECT_EQ(Value, 0u);
  EXPECT_TRUE(SameSequence(SmbusAccesses(), {Smbus(R, kIsl6, 0, 0x9C), Smbus(R, kIsl6, 0, 0)}));
  ExpectPlainByteTransfers();
}

TEST_F(Isl6DxeTest, WriteSendsTheByteAndReturnsItsStatus) {
  EXPECT_EQ(Protocol->WriteRegister0(Protocol, 0x5E), EFI_SUCCESS);
  EXPECT_EQ(Devices.Isl6.Register(0), 0x5E);
  Devices.Isl6.FailWrites();
  EXPECT_EQ(Protocol->WriteRegister0(Protocol, 0x11), EFI_DEVICE_ERROR);
  // The refused write is recorded with the byte it tried to send, 0x11.
  EXPECT_TRUE(SameSequence(SmbusAccesses(), {Smbus(W, kIsl6, 0, 0x5E), Smbus(W, kIsl6, 0, 0x11)}));
}

// --- both DXE drivers without a host controller -------------------------------

TEST_F(RegulatorTest, DxeDriversWithoutSmbusHostControllerInstallNothing) {
  Core.HideProtocol(kSmbusHc);
  const struct {
    const char *Image;
    std::function<EFI_STATUS()> Entry;
    EFI_GUID Protocol;
  } Cases[] = {
      {"RegulatorUp62Dxe", [&] { return RegulatorUp62DxeEntry(ImageHandle, Core.SystemTable()); },
       kUp62Protocol},
      {"RegulatorIsl6Dxe", [&] { return RegulatorIsl6DxeEntry(ImageHandle, Core.SystemTable()); },
       kIsl6Protocol},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Image);
    // Both drivers are linked into this program, so the global is cleared to keep one case from
    // starting with the pointer left by another.
    gSystemTable = nullptr;
    AttachStaticImage(C.Image);
    EXPECT_EQ(C.Entry(), EFI_NOT_FOUND);
    EXPECT_EQ(Core.FindOnHandle(ImageHandle, C.Protocol), nullptr);
  }
  // Looks at the calls made and not just at the handle, so an installation that was tried and then
  // undone would be caught too.
  EXPECT_TRUE(Core.CallsTo("InstallProtocolInterface").empty());
}

} // namespace
