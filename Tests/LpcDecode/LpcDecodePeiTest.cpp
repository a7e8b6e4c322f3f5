// LpcDecodePei linked with the simulated board: one 32-bit read and one 32-bit write
// at 0:1F.0 register 0x83, and what happens when either fails.
#include "LpcDecodePei/LpcDecodePei.h"
#include "Tests/Support/StoragePlatformFixture.h"

using namespace simtest;

namespace {

constexpr uint64_t kDecode = 0x001F0083;

class LpcDecodePeiTest : public StoragePlatformFixture {
protected:
  LpcDecodePeiTest() { AttachStaticImage("LpcDecodePei"); }
  EFI_STATUS Start() { return LpcDecodePeiEntry(nullptr, Pei.Services()); }
};

struct DecodeCase {
  uint32_t Before, After;
};

TEST_F(LpcDecodePeiTest, SetsBits4And5AndWritesTheRestBackAsRead) {
  const DecodeCase Cases[] = {
      {0x00000000, 0x00000030},
      {0x000000F0, 0x000000F0}, // both bits already set: the same value written back
      {0xABCDEF00, 0xABCDEF30},
      {0xFFFFFFCF, 0xFFFFFFFF},
  };
  for (const DecodeCase &C : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << C.Before);
    size_t From = TraceMark();
    LpcBridge.Write32(0x83, C.Before);
    EXPECT_EQ(Start(), EFI_SUCCESS);
    std::vector<sim::Access> Accesses = HardwareAccesses(Board.GetTrace(), From);
    EXPECT_TRUE(SameSequence(Accesses, {Pci(R, kDecode, C.Before, 32), Pci(W, kDecode, C.After, 32)}));
    for (const sim::Access &A : Accesses) {
      EXPECT_EQ(A.Width, 32u);
    }
    EXPECT_EQ(LpcBridge.Read32(0x83), C.After);
  }
}

// Writing back a buffer that was never filled would overwrite the other 30 bits of
// the dword: a failed read ends the module with the read's status.
TEST_F(LpcDecodePeiTest, FailedReadWritesNothing) {
  LpcBridge.Write32(0x83, 0x12345600);
  Pei.FailPciRead(EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(HardwareAccesses(Board.GetTrace()).empty());
  EXPECT_EQ(LpcBridge.Read32(0x83), 0x12345600u);
}

TEST_F(LpcDecodePeiTest, WriteStatusIsTheResult) {
  Pei.FailPciWrite(EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_EQ(HardwareAccesses(Board.GetTrace()).size(), 1u); // the read
}

TEST_F(LpcDecodePeiTest, CoreWithoutPciConfigurationPpiIsAnErrorWithNoAccess) {
  Pei.RemovePciCfg();
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  EXPECT_EQ(Board.GetTrace().Size(), 0u);
}

} // namespace
