// The storage controller across an S3 cycle, with both modules loaded as the board
// loads them: StorageInitPei programs it in PEI, StorageModeDxe records it at
// ready-to-boot, the controller loses its configuration in S3, and the resume path
// (StorageInitPei again, then the boot script) brings back what was recorded.
#include "Tests/Support/StoragePlatformFixture.h"

#include <array>

using namespace simtest;

namespace {

const uint8_t kSaved[] = {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x3C, 0x40};

class StorageS3ResumeTest : public StoragePlatformFixture {
protected:
  StorageS3ResumeTest() {
    Devices.Storage.Function(0).SetClassWord(sim::StorageFunction::Sata);
    Devices.Storage.Function(1).SetClassWord(sim::StorageFunction::Raid);
    SetSetup(SetupRecord(126, {{108, 2}}));
  }

  EFI_STATUS RunStorageInitPei() {
    return Pei.LoadAndStart("StorageInitPei", sim::ImageLoader::ImagePath("StorageInitPei"),
                            "StorageInitPeiEntry");
  }
  // What PCI enumeration does before the drivers that read the controller run.
  void AssignBus(uint8_t Bus) {
    Devices.RootPort.Byte(0x19) = Bus;
    Devices.RootPort.Byte(0x1A) = Bus;
  }
};

TEST_F(StorageS3ResumeTest, ReplayRestoresTheRecordedRegistersAfterTheyWereLost) {
  ASSERT_EQ(RunStorageInitPei(), EFI_SUCCESS);
  AssignBus(3);
  for (uint8_t Function = 0; Function < 2; Function++) {
    sim::StorageFunction &F = Devices.Storage.Function(Function);
    for (uint8_t Register : kSaved) {
      if (Register != 0x40) {
        F.Write32(Register, 0xD0000000u | Function << 16 | Register);
      }
    }
  }
  ASSERT_EQ(Core.LoadAndStart("StorageModeDxe", sim::ImageLoader::ImagePath("StorageModeDxe"),
                              "StorageModeEntry"),
            EFI_SUCCESS);
  Core.SignalReadyToBoot();
  ASSERT_EQ(Devices.BootScript.Entries().size(), 20u);

  // What the controller held when the script was made, with register 0x41 as the
  // script's last entry for each function leaves it.
  std::array<std::array<uint8_t, 256>, 2> Before{};
  for (uint8_t Function = 0; Function < 2; Function++) {
    for (unsigned Register = 0; Register < 256; Register++) {
      Before[Function][Register] = Devices.Storage.Function(Function).Byte((uint8_t)Register);
    }
    Before[Function][0x41] = 0xA1;
  }
  EXPECT_EQ(Before[0][0x40], 0xB3); // StorageInitPei's table 2 is part of what was recorded
  EXPECT_EQ(Before[0][0xDF], 0x42);

  // S3: the controller comes back with its configuration lost.
  for (uint8_t Function = 0; Function < 2; Function++) {
    for (unsigned Register = 0x10; Register < 256; Register++) {
      Devices.Storage.Function(Function).Byte((uint8_t)Register) = 0;
    }
  }
  Pei.SetBootMode(BOOT_ON_S3_RESUME);
  ASSERT_EQ(RunStorageInitPei(), EFI_SUCCESS); // same on every boot path
  size_t From = TraceMark();
  EXPECT_EQ(Devices.BootScript.ReplayS3Resume(), 20u);

  for (uint8_t Function = 0; Function < 2; Function++) {
    SCOPED_TRACE(testing::Message() << "function " << int(Function));
    for (uint8_t Register : {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x3C, 0x40, 0x41, 0x42, 0x43,
                             0xDF}) {
      EXPECT_EQ(Devices.Storage.Function(Function).Byte(Register), Before[Function][Register])
          << "register 0x" << std::hex << int(Register);
    }
  }
  std::vector<sim::Access> Replayed = AccessesOf(sim::AccessKind::Pci, From);
  ASSERT_EQ(Replayed.size(), 20u);
  for (const sim::Access &A : Replayed) {
    EXPECT_EQ(A.Dir, sim::Direction::Write);
    EXPECT_EQ(A.Image, "S3Resume");
  }
  // Register 0x41 is set after the dword at 0x40 that holds it.
  EXPECT_EQ(Replayed[7].Address, 0x03000040u);
  EXPECT_EQ(Replayed[9].Address, 0x03000041u);
  EXPECT_EQ(Replayed[9].Value, 0xA1u);
}

} // namespace
