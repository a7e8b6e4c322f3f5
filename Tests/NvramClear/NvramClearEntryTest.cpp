// NvramClearPei's entry point, linked statically with the board: when it erases and
// resets, what it writes back to the RTC status register, and the paths that must
// leave the board alone.
#include "NvramClearBench.h"
#include "Library/Primitives/Host/HostBus.h"
#include "NvramClearPei/NvramClearPei.h"

using namespace nvramtest;
using simtest::R;
using simtest::W;

namespace {

EFI_STATUS RunEntry(Bench &B) { return NvramClearEntry(nullptr, B.Core.Services()); }

bool Touched(Bench &B, sim::AccessKind Kind) {
  const auto &All = B.Board.GetTrace().All();
  return std::any_of(All.begin(), All.end(), [&](const sim::Access &A) { return A.Kind == Kind; });
}

struct BootCase {
  const char *What;
  EFI_BOOT_MODE Mode;
  bool GetBootModeFails;
  uint8_t RtcStatus;
  bool Clears; // erases, writes the register back and resets
};

TEST(NvramClearEntry, WhenItErasesAndResets) {
  const BootCase Cases[] = {
      {"power lost, full boot", BOOT_WITH_FULL_CONFIGURATION, false, 0x07, true},
      {"power lost, S3 resume", BOOT_ON_S3_RESUME, false, 0x07, false},
      {"power lost, boot mode unknown", BOOT_WITH_FULL_CONFIGURATION, true, 0x04, true},
      {"power lost, S3 but GetBootMode fails", BOOT_ON_S3_RESUME, true, 0x04, true},
      {"power kept, other bits set", BOOT_WITH_FULL_CONFIGURATION, false, 0xFB, false},
      {"power kept", BOOT_WITH_FULL_CONFIGURATION, false, 0x00, false},
      {"power kept, boot mode unknown", BOOT_WITH_FULL_CONFIGURATION, true, 0x00, false},
  };
  for (const BootCase &C : Cases) {
    SCOPED_TRACE(C.What);
    Bench B;
    B.Core.SetBootMode(C.Mode);
    if (C.GetBootModeFails) {
      B.Core.FailGetBootMode(EFI_DEVICE_ERROR);
    }
    B.Lpc.Byte(0xA4) = C.RtcStatus;
    bool S3 = C.Mode == BOOT_ON_S3_RESUME && !C.GetBootModeFails;

    if (C.Clears) {
      EXPECT_THROW(RunEntry(B), sim::BoardReset);
      EXPECT_EQ(B.Lpc.Byte(0xA4), C.RtcStatus & 0xFB);
      EXPECT_EQ(B.Devices.Reset.Resets(), std::vector<uint8_t>{0x0E});
      EXPECT_TRUE(B.NvramAreaErased());
    } else {
      EXPECT_EQ(RunEntry(B), EFI_SUCCESS);
      EXPECT_EQ(B.Lpc.Byte(0xA4), C.RtcStatus);
      EXPECT_TRUE(B.Devices.Reset.Resets().empty());
      EXPECT_FALSE(Touched(B, sim::AccessKind::Mmio));
      // One 8-bit read of the status register, or on S3 nothing at all.
      std::vector<Step> Expected;
      if (!S3) {
        Expected.push_back(Config(R, C.RtcStatus));
      }
      EXPECT_TRUE(SameSteps(B.Board.GetTrace().All(), Expected));
    }
  }
}

TEST(NvramClearEntry, OrderOfTheClear) {
  Bench B;
  B.Lpc.Byte(0xA4) = 0x07;
  EXPECT_THROW(RunEntry(B), sim::BoardReset);
  auto Ports = simtest::HardwareAccesses(B.Board.GetTrace());
  // Port 0xEB writes are the identification delay; the rest is the clear itself.
  Ports.erase(std::remove_if(Ports.begin(), Ports.end(),
                             [](const sim::Access &A) { return A.Address == 0xEB; }),
              Ports.end());
  EXPECT_TRUE(SameSteps(Ports, {Config(R, 0x07), Config(R, 0x07), Config(W, 0x03),
                                Port(0xCF9, 0x0E)}));
  // The erase lies between the two reads, and the reset is the last access of the boot.
  const auto &All = B.Board.GetTrace().All();
  EXPECT_EQ(All.back().Address, 0xCF9u);
  auto SecondRead = std::find_if(All.begin() + 1, All.end(), [](const sim::Access &A) {
    return A.Kind == sim::AccessKind::Pci;
  });
  EXPECT_EQ(std::count_if(SecondRead, All.end(),
                          [](const sim::Access &A) { return A.Kind == sim::AccessKind::Mmio; }),
            0);
}

TEST(NvramClearEntry, WritesBackTheRegisterAsReadAfterTheErase) {
  Bench B;
  B.Lpc.Byte(0xA4) = 0x07;
  // Something else changes the register while the erase runs.
  B.Board.InjectSmiBefore([](const sim::Access &A) { return A.Kind == sim::AccessKind::Mmio; },
                          [&] {
                            B.Lpc.Byte(0xA4) = 0x84;
                            B.Board.ClearSmiInjection();
                          });
  EXPECT_THROW(RunEntry(B), sim::BoardReset);
  EXPECT_EQ(B.Lpc.Byte(0xA4), 0x80);
}

TEST(NvramClearEntry, FailedStatusReadCountsAsPowerKept) {
  Bench B;
  B.Lpc.Byte(0xA4) = 0x04;
  B.Core.FailPciRead(EFI_DEVICE_ERROR);
  EXPECT_EQ(RunEntry(B), EFI_SUCCESS);
  EXPECT_EQ(B.Board.GetTrace().Size(), 0u);
  EXPECT_TRUE(B.Devices.Reset.Resets().empty());
  EXPECT_EQ(B.Lpc.Byte(0xA4), 0x04);
}

TEST(NvramClearEntry, MissingPciCfgIsReportedWithoutAnyAccess) {
  Bench B;
  B.Lpc.Byte(0xA4) = 0x04;
  B.Core.RemovePciCfg();
  EXPECT_EQ(RunEntry(B), EFI_NOT_FOUND);
  EXPECT_EQ(NvramClearEntry(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.Board.GetTrace().Size(), 0u);
}

TEST(NvramClearEntry, EraseThatGaveUpStillClearsAndResets) {
  Bench B;
  B.Lpc.Byte(0xA4) = 0x04;
  B.Devices.Flash.RefuseErase(0, kNvramSize);
  EXPECT_THROW(RunEntry(B), sim::BoardReset);
  EXPECT_EQ(B.SpiWrites(0x91, 0x0026), 5u);
  EXPECT_EQ(B.Lpc.Byte(0xA4), 0x00);
  EXPECT_EQ(B.Devices.Reset.Resets(), std::vector<uint8_t>{0x0E});
}

TEST(NvramClearEntry, ResetThatDoesNotTakeEffectReturnsSuccess) {
  sim::Board Board;
  auto &Lpc = Board.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  Board.AddPci(&Lpc);
  Lpc.Byte(0xA4) = 0x04;
  sim::PeiCore Core(Board);
  HostPrimitivesAttach(Board.Bus(), Board.ImageContext("NvramClearPei"));
  // Nothing behind the controller's addresses but memory that keeps "done" set, and
  // nothing at port 0xCF9.
  Board.Memory(kSpiBase + 0x90) = 0x04;
  EXPECT_EQ(NvramClearEntry(nullptr, Core.Services()), EFI_SUCCESS);
  EXPECT_EQ(Lpc.Byte(0xA4), 0x00);
  EXPECT_EQ(Board.GetTrace().All().back().Address, 0xCF9u);
}

} // namespace
