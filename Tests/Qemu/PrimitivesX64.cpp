// The 64-bit primitives under OVMF: the checks shared with the 32-bit build, then
// the routines only the 64-bit build has (16- and 32-bit ports against the PCI host
// bridge, CR3).
#include "App/PrimitiveChecks.h"

#include "../../Library/Primitives/Primitives.h"

namespace {

VOID CheckWidePorts() {
  PostCodeOut(0xA5);

  // The PCI host bridge answers configuration mechanism 1 at 0xCF8/0xCFC.
  TestCheckEq("PortOut32 returns the value written", PortOut32(0xCF8, 0x80000000U), 0x80000000U);
  UINT32 Id = PortIn32(0xCFC);
  TestCheckEq("PortIn32 reads the host bridge vendor", Id & 0xFFFF, 0x8086);
  TestCheckEq("PortIn16 reads the same vendor", PortIn16(0xCFC), 0x8086);
  PortOut32(0xCF8, 0x80000000U);
  TestCheckEq("PortIn16 of the upper half reads the device", PortIn16(0xCFE), Id >> 16);
  TestCheckEq("PortOut16 returns the value written", PortOut16(0x80, 0x1234), 0x1234);
}

} // namespace

extern "C" EFI_STATUS EFIAPI TestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  TestInit(ImageHandle, SystemTable);
  TestPrint("== X64 primitives\n");
  TestCommonPrimitives();
  CheckWidePorts();
  UINT64 Cr3 = Cr3Read();
  TestCheck("Cr3Read gives a page-aligned table", Cr3 != 0 && (Cr3 & 0xFFF & ~0x18ULL) == 0);
  TestFinish();
}
