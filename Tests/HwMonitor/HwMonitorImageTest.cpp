// HwMonitorDxe as the board loads it: a host image with its own globals, started
// through the image loader, used through the protocol it installs.
#include "Include/HwMonitor.h"
#include "Tests/Support/SimFixture.h"

using namespace simtest;

namespace {

// Loads the monitor driver by path with the simulated image loader and calls it through the
// protocol found on its handle. The fixture tests check that register reads work across the image
// boundary, that accesses carry the driver's image name, and that two loads yield two protocol
// instances. The last test builds a fresh board twice and compares the serialized traces.
const EFI_GUID kHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;

class HwMonitorImageTest : public SimFixture {};

TEST_F(HwMonitorImageTest, LoadedImageInstallsAndReadsThroughTheBoard) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Core.LoadAndStart("HwMonitorDxe", sim::ImageLoader::ImagePath("HwMonitorDxe"),
                              "HwMonitorEntry", &Handle),
            EFI_SUCCESS);
  auto *Proto = static_cast<HW_MONITOR_PROTOCOL *>(Core.FindOnHandle(Handle, kHwMonitorGuid));
  ASSERT_NE(Proto, nullptr);

  // A floating monitor answers 0xFF to the reads, so the fan count is 0xFFFF and 1500000 / 65535
  // gives 22; the voltage is 255 * 88 = 22440.
  Hwm.Float();
  UINT64 Speed = 0, Volts = 0;
  // The calls run under another image's name, so the loop below would see "consumer" if accesses
  // were charged to the caller.
  Core.AsImage("consumer", [&] {
    Proto->ReadFanSpeed1(Proto, &Speed);
    Proto->ReadVoltage4(Proto, &Volts);
  });
  EXPECT_EQ(Speed, 22u);
  EXPECT_EQ(Volts, 22440u);
  // Accesses are attributed to the image that made them.
  for (const sim::Access &A : Board.GetTrace().All()) {
    EXPECT_EQ(A.Image, "HwMonitorDxe");
  }
}

TEST_F(HwMonitorImageTest, TwoLoadsHaveSeparateGlobals) {
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ(Core.LoadAndStart("A", sim::ImageLoader::ImagePath("HwMonitorDxe"), "HwMonitorEntry",
                              &First),
            EFI_SUCCESS);
  ASSERT_EQ(Core.LoadAndStart("B", sim::ImageLoader::ImagePath("HwMonitorDxe"), "HwMonitorEntry",
                              &Second),
            EFI_SUCCESS);
  EXPECT_NE(Core.FindOnHandle(First, kHwMonitorGuid), Core.FindOnHandle(Second, kHwMonitorGuid));
}

TEST(HwMonitorDeterminism, SameRunTwiceGivesSameTrace) {
  auto Run = [] {
    sim::Board B;
    std::string Text;
    {
      sim::DxeCore C(B);
      auto &Monitor = B.Own<sim::HardwareMonitor>(B);
      auto &Lpc = B.Own<sim::PciConfigSpace>(0, 0x1F, 0);
      B.AddPci(&Lpc);
      Monitor.Register(0x72) = 40;
      EFI_HANDLE H = nullptr;
      C.LoadAndStart("HwMonitorDxe", sim::ImageLoader::ImagePath("HwMonitorDxe"), "HwMonitorEntry", &H);
      auto *P = static_cast<HW_MONITOR_PROTOCOL *>(C.FindOnHandle(H, kHwMonitorGuid));
      UINT64 V;
      P->ReadTemperature1(P, &V);
      P->ProgramFanControl(P, 0x30, 3, 0x20, 0x60);
      Text = B.GetTrace().ToJsonLines();
    }
    return Text;
  };
  std::string First = Run();
  // Two empty traces would also compare equal.
  EXPECT_FALSE(First.empty());
  EXPECT_EQ(First, Run());
}

} // namespace
