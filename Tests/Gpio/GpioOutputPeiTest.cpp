// GpioOutputPei linked with the simulated board: the three read-modify-writes of each
// PPI function, and the masking of values wider than their field.
#include "GpioOutputPei/GpioOutputPei.h"
#include "Tests/Support/StoragePlatformFixture.h"

using namespace simtest;

namespace {

const EFI_GUID kGpioOutputPpi = GPIO_OUTPUT_PPI_GUID_VALUE;

class GpioOutputPeiTest : public StoragePlatformFixture {
protected:
  GpioOutputPeiTest() { AttachStaticImage("GpioOutputPei"); }
};

TEST_F(GpioOutputPeiTest, EntryInstallsThePpiAndDrivesNoPin) {
  EXPECT_EQ(GpioOutputPeiEntry(nullptr, Pei.Services()), EFI_SUCCESS);
  EXPECT_EQ(Pei.FindPpi(kGpioOutputPpi), &mGpioOutputPpi);
  EXPECT_EQ(mGpioOutputPpiDescriptor.Flags, 0x80000010u);
  EXPECT_EQ(mGpioOutputPpi.Revision, 0x10000u);
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
}

struct GpioCase {
  bool Bit4;       // SetGpioBit4, else SetGpioBits2And3
  UINTN Value;
  uint8_t Use, Io, Level;  // the three bytes before the call
  uint8_t UseAfter, IoAfter, LevelAfter;
};

TEST_F(GpioOutputPeiTest, EachCallSelectsGpioThenOutputThenWritesOnlyItsField) {
  const GpioCase Cases[] = {
      {false, 2, 0x00, 0xFF, 0xFF, 0x0C, 0xF3, 0xFB}, // bit 3 set, bit 2 cleared
      {false, 0, 0x00, 0xFF, 0x0C, 0x0C, 0xF3, 0x00},
      {false, 3, 0xA1, 0x52, 0x80, 0xAD, 0x52, 0x8C}, // other bits of all three kept
      {true, 1, 0x00, 0xFF, 0x00, 0x10, 0xEF, 0x10},
      {true, 0, 0x00, 0xFF, 0xFF, 0x10, 0xEF, 0xEF},
      {true, 1, 0x1C, 0x00, 0x0C, 0x1C, 0x00, 0x1C}, // already set up: same six accesses
      // Values wider than their field are masked to it: no neighbouring pin moves.
      {false, 5, 0x00, 0xFF, 0x00, 0x0C, 0xF3, 0x04},
      {false, 0xFFFFFFFF, 0x00, 0xFF, 0x00, 0x0C, 0xF3, 0x0C},
      {true, 3, 0x00, 0xFF, 0x00, 0x10, 0xEF, 0x10},
      {true, 0x100, 0x00, 0xFF, 0xFF, 0x10, 0xEF, 0xEF},
  };
  for (const GpioCase &C : Cases) {
    SCOPED_TRACE(testing::Message() << (C.Bit4 ? "SetGpioBit4" : "SetGpioBits2And3") << "("
                                    << C.Value << ")");
    Devices.Gpio.Byte(0x500) = C.Use;
    Devices.Gpio.Byte(0x504) = C.Io;
    Devices.Gpio.Byte(0x50C) = C.Level;
    size_t From = TraceMark();
    GPIO_OUTPUT_SET Set = C.Bit4 ? mGpioOutputPpi.SetGpioBit4 : mGpioOutputPpi.SetGpioBits2And3;
    EXPECT_EQ(Set(nullptr, nullptr, C.Value), EFI_SUCCESS);
    EXPECT_TRUE(SameSequence(HardwareAccesses(Board.GetTrace(), From),
                             {Io(R, 0x500, C.Use), Io(W, 0x500, C.UseAfter), Io(R, 0x504, C.Io),
                              Io(W, 0x504, C.IoAfter), Io(R, 0x50C, C.Level),
                              Io(W, 0x50C, C.LevelAfter)}));
    for (const sim::Access &A : HardwareAccesses(Board.GetTrace(), From)) {
      EXPECT_EQ(A.Width, 8u);
    }
  }
}

TEST_F(GpioOutputPeiTest, PinsDriveTheLevelsGiven) {
  mGpioOutputPpi.SetGpioBits2And3(nullptr, nullptr, 1);
  mGpioOutputPpi.SetGpioBit4(nullptr, nullptr, 1);
  EXPECT_EQ(Devices.Gpio.Output(2), std::optional<bool>(true));
  EXPECT_EQ(Devices.Gpio.Output(3), std::optional<bool>(false));
  EXPECT_EQ(Devices.Gpio.Output(4), std::optional<bool>(true));
  EXPECT_EQ(Devices.Gpio.Output(5), std::nullopt); // never made a GPIO output
}

} // namespace
