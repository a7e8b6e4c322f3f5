// The regulator, GPIO and LPC decode modules as the board loads them: host images
// with their own globals, started through the PEI and DXE cores and then used through
// the interfaces they installed, as a consumer outside this firmware would.
#include "Include/RegulatorInterfaces.h"
#include "Tests/Support/StoragePlatformFixture.h"

using namespace simtest;

namespace {

const EFI_GUID kUp62Ppi = UP62_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kUp62Protocol = UP62_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kIsl6Ppi = ISL6_REGULATOR_PPI_GUID_VALUE;
const EFI_GUID kIsl6Protocol = ISL6_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kGpioPpi = GPIO_OUTPUT_PPI_GUID_VALUE;

class PlatformImagesTest : public StoragePlatformFixture {
protected:
  // Loads the image by module name and runs Entry under the simulated PEI core; the result is the
  // status the tests assert on before going further.
  EFI_STATUS StartPeim(const std::string &Module, const std::string &Entry) {
    return Pei.LoadAndStart(Module, sim::ImageLoader::ImagePath(Module), Entry);
  }
  // Looks the PPI up as a consumer does, through the PEI services table, taking instance 0 and no
  // descriptor. A failed lookup is recorded without stopping the test, so the caller has to check
  // the pointer before using it.
  template <typename T> T *LocatedPpi(const EFI_GUID &Guid) {
    VOID *Ppi = nullptr;
    EXPECT_EQ((*Pei.Services())->LocatePpi(Pei.Services(), &Guid, 0, nullptr, &Ppi), EFI_SUCCESS);
    return static_cast<T *>(Ppi);
  }
  // The protocol is looked for on the handle this load gave back, not anywhere in the system, so a
  // driver that installs on some other handle does not satisfy the test.
  template <typename T> T *StartDriver(const std::string &Module, const std::string &Entry,
                                       const EFI_GUID &Guid) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Core.LoadAndStart(Module, sim::ImageLoader::ImagePath(Module), Entry, &Handle),
              EFI_SUCCESS);
    return static_cast<T *>(Core.FindOnHandle(Handle, Guid));
  }
  // Copies the trace entries from Mark to the end; a Mark equal to the trace's size gives an empty
  // list.
  std::vector<sim::Access> From(size_t Mark) {
    std::vector<sim::Access> Out;
    for (size_t Index = Mark; Index < Board.GetTrace().Size(); Index++) {
      Out.push_back(Board.GetTrace().All()[Index]);
    }
    return Out;
  }
};

TEST_F(PlatformImagesTest, PeiImagesInstallTheirPpisAndActForTheirCallers) {
  ASSERT_EQ(StartPeim("LpcDecodePei", "LpcDecodePeiEntry"), EFI_SUCCESS);
  EXPECT_EQ(LpcBridge.Read32(0x83), 0x30u);

  ASSERT_EQ(StartPeim("RegulatorUp62Pei", "RegulatorUp62PeiEntry"), EFI_SUCCESS);
  // Read before any PPI call, so these are the values in place once the entry point has run.
  // Register 1 at 0x20 is also the starting point for the nibble update below.
  EXPECT_EQ(Devices.Up62.Register(0), 0xFF);
  EXPECT_EQ(Devices.Up62.Register(1), 0x20);
  ASSERT_EQ(StartPeim("RegulatorIsl6Pei", "RegulatorIsl6PeiEntry"), EFI_SUCCESS);
  ASSERT_EQ(StartPeim("GpioOutputPei", "GpioOutputPeiEntry"), EFI_SUCCESS);

  auto *Up62 = LocatedPpi<UP62_REGULATOR_PPI>(kUp62Ppi);
  auto *Isl6 = LocatedPpi<ISL6_REGULATOR_PPI>(kIsl6Ppi);
  auto *Gpio = LocatedPpi<GPIO_OUTPUT_PPI>(kGpioPpi);
  ASSERT_TRUE(Up62 && Isl6 && Gpio);
  // Taken after all four images have started, so that the accesses their entry points made stay
  // out of the count.
  size_t Mark = TraceMark();
  Board.AsImage("consumer", [&] {
    EXPECT_EQ(Up62->SetRegister1HighNibble(Up62, Pei.Services(), 0x7), EFI_SUCCESS);
    EXPECT_EQ(Isl6->WriteRegister0(Isl6, Pei.Services(), 0x3C), EFI_SUCCESS);
    EXPECT_EQ(Gpio->SetGpioBit4(Gpio, Pei.Services(), 1), EFI_SUCCESS);
  });
  // Only the high nibble changes: 0x20 with 0x7 becomes 0x70.
  EXPECT_EQ(Devices.Up62.Register(1), 0x70);
  EXPECT_EQ(Devices.Isl6.Register(0), 0x3C);
  EXPECT_EQ(Devices.Gpio.Output(4), std::optional<bool>(true));
  // Port accesses are made by the image's own copy of the primitives and carry its
  // name; an SMBus transfer the host controller makes for a PPI is credited to the
  // PPI's module, not to whoever called the PPI.
  std::vector<sim::Access> Made = From(Mark);
  // Two SMBus transfers for the nibble update, one for the plain register write and six port
  // accesses for the GPIO bit, in the order of the calls.
  ASSERT_EQ(Made.size(), 2u + 1u + 6u);
  const char *Expected[3] = {"RegulatorUp62Pei", "RegulatorUp62Pei", "RegulatorIsl6Pei"};
  for (size_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ(Made[Index].Kind, sim::AccessKind::Smbus);
    EXPECT_EQ(Made[Index].Image, Expected[Index]);
  }
  for (size_t Index = 3; Index < Made.size(); Index++) {
    EXPECT_EQ(Made[Index].Kind, sim::AccessKind::Io);
    EXPECT_EQ(Made[Index].Image, "GpioOutputPei");
  }
}

TEST_F(PlatformImagesTest, DxeImagesInstallTheirProtocolsOnTheirOwnHandles) {
  auto *Up62 = StartDriver<UP62_REGULATOR_PROTOCOL>("RegulatorUp62Dxe", "RegulatorUp62DxeEntry",
                                                    kUp62Protocol);
  auto *Isl6 = StartDriver<ISL6_REGULATOR_PROTOCOL>("RegulatorIsl6Dxe", "RegulatorIsl6DxeEntry",
                                                    kIsl6Protocol);
  ASSERT_TRUE(Up62 && Isl6);
  // Set after the drivers have started, so their entry points cannot disturb them. The 0xA in the
  // high nibble must survive the low-nibble update: 0xA0 with 0x5 gives 0xA5.
  Devices.Up62.Register(2) = 0xA0;
  Devices.Isl6.Register(0) = 0x9C;
  // All ones, so a read that stored just one byte would leave 0xFFFFFFFFFFFFFF9C and fail the
  // comparison with 0x9C.
  UINT64 Value = ~0ULL;
  Board.AsImage("consumer", [&] {
    EXPECT_EQ(Up62->SetRegister2LowNibble(Up62, 0x5), EFI_SUCCESS);
    EXPECT_EQ(Isl6->ReadRegister0(Isl6, &Value), EFI_SUCCESS);
  });
  EXPECT_EQ(Devices.Up62.Register(2), 0xA5);
  EXPECT_EQ(Value, 0x9Cu);
  for (const sim::SmbusCall &Call : Devices.Smbus.Calls()) {
    EXPECT_EQ(Call.Interface, "protocol");
  }
  std::vector<sim::Access> Transfers = AccessesOf(sim::AccessKind::Smbus);
  // Two transfers for the nibble update and one for the read. The exact count also guards the
  // indexing below.
  ASSERT_EQ(Transfers.size(), 3u);
  EXPECT_EQ(Transfers[0].Image, "RegulatorUp62Dxe");
  EXPECT_EQ(Transfers[1].Image, "RegulatorUp62Dxe");
  EXPECT_EQ(Transfers[2].Image, "RegulatorIsl6Dxe");
}

} // namespace
