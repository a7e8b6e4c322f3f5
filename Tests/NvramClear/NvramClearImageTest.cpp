// NvramClearPei as the board loads it: a host image started by the PEI core. After
// an RTC power loss it erases NVRAM, clears the flag and resets the board; the next
// boot on the same board finds the flag clear and leaves everything alone.
#include "NvramClearBench.h"

using namespace nvramtest;
using sim::FlashMaker;
using simtest::R;

namespace {

EFI_STATUS Boot(sim::Board &Board) {
  sim::PeiCore Core(Board);
  return Core.LoadAndStart("NvramClearPei", sim::ImageLoader::ImagePath("NvramClearPei"),
                           "NvramClearEntry");
}

TEST(NvramClearImage, RtcPowerLossErasesNvramOnlyAndResetsThenBootsClean) {
  for (FlashMaker Maker : {FlashMaker::St, FlashMaker::Spansion, FlashMaker::Pmc,
                           FlashMaker::Sst, FlashMaker::Macronix, FlashMaker::Winbond,
                           FlashMaker::Unknown}) {
    sim::SpiFlashPart Part = sim::KnownFlashPart(Maker);
    SCOPED_TRACE(Part.Name);
    // The bench's own PEI core would be a second one; the boots below make theirs.
    sim::Board Board;
    auto &Lpc = Board.Own<sim::PciConfigSpace>(0, 0x1F, 0);
    Board.AddPci(&Lpc);
    sim::NvramClearDevices Devices = sim::AddNvramClearDevices(Board, Part);
    Lpc.Byte(0xA4) = 0x01;
    sim::SetRtcPowerFailed(Lpc, true);
    std::vector<uint8_t> Before = Devices.Flash.Bytes();
    uint32_t Area = (uint32_t)(kNvramBase - Devices.Flash.WindowBase());

    Board.SetPhase("pei");
    EXPECT_THROW(Boot(Board), sim::BoardReset);

    EXPECT_EQ(Devices.Reset.Resets(), std::vector<uint8_t>{0x0E});
    EXPECT_EQ(Lpc.Byte(0xA4), 0x01);
    const auto &Bytes = Devices.Flash.Bytes();
    EXPECT_TRUE(std::all_of(Bytes.begin() + Area, Bytes.begin() + Area + kNvramSize,
                            [](uint8_t B) { return B == 0xFF; }));
    EXPECT_TRUE(std::equal(Before.begin(), Before.begin() + Area, Bytes.begin()));
    EXPECT_TRUE(std::equal(Before.begin() + Area + kNvramSize, Before.end(),
                           Bytes.begin() + Area + kNvramSize));
    // The processor sees the erased area at the base address.
    EXPECT_EQ(Board.MmioRead(kNvramBase, 4), 0xFFFFFFFFu);
    EXPECT_EQ(Board.MmioRead(kNvramBase + kNvramSize, 1), Before[Area + kNvramSize]);
    // The reset put the controller back to its power-on registers.
    EXPECT_EQ(Devices.Spi.Menu(), (std::array<uint8_t, 8>{}));
    // Every access of the boot came from the image (the test's own reads above did not).
    for (const sim::Access &A : simtest::HardwareAccesses(Board.GetTrace())) {
      ASSERT_EQ(A.Image, "NvramClearPei");
    }

    size_t SecondBoot = Board.GetTrace().Size();
    EXPECT_EQ(Boot(Board), EFI_SUCCESS);
    EXPECT_TRUE(SameSteps(simtest::HardwareAccesses(Board.GetTrace(), SecondBoot),
                          {Config(R, 0x01)}));
    EXPECT_EQ(Board.GetTrace().Size(), SecondBoot + 1);
    EXPECT_EQ(Devices.Reset.Resets().size(), 1u);
  }
}

TEST(NvramClearImage, S3ResumeLeavesThePowerLossForTheNextFullBoot) {
  sim::Board Board;
  auto &Lpc = Board.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  Board.AddPci(&Lpc);
  sim::NvramClearDevices Devices =
      sim::AddNvramClearDevices(Board, sim::KnownFlashPart(FlashMaker::Winbond));
  sim::SetRtcPowerFailed(Lpc, true);
  {
    sim::PeiCore Core(Board);
    Core.SetBootMode(BOOT_ON_S3_RESUME);
    EXPECT_EQ(Core.LoadAndStart("NvramClearPei", sim::ImageLoader::ImagePath("NvramClearPei"),
                                "NvramClearEntry"),
              EFI_SUCCESS);
  }
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
  EXPECT_THROW(Boot(Board), sim::BoardReset);
  EXPECT_EQ(Lpc.Byte(0xA4), 0x00);
  EXPECT_EQ(Devices.Reset.Resets().size(), 1u);
}

} // namespace
