// The DXE half of the regulator at SMBus address 0x28. The setters find the SMBus
// host controller behind the interface they are called through; no register value
// is kept, each setter reads the device first.
#include "RegulatorUp62Dxe.h"

#include "../Library/Regulator/RegulatorSmbus.h"

namespace {

const EFI_GUID mUp62RegulatorProtocolGuid = UP62_REGULATOR_PROTOCOL_GUID_VALUE;

EFI_STATUS Up62Update(UP62_REGULATOR_PROTOCOL *This, UINT8 Register, UINT8 KeepMask,
                      UINT8 NewBits) {
  EFI_SMBUS_HC_PROTOCOL *SmbusHc = RegulatorSmbusHc(This);
  if (SmbusHc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return RegulatorUpdateRegister(
      [&](EFI_SMBUS_OPERATION Operation, UINTN *Length, UINT8 *Byte) {
        return SmbusHc->Execute(SmbusHc, RegulatorSmbusAddress(UP62_SMBUS_ADDRESS), Register,
                                Operation, FALSE, Length, Byte);
      },
      KeepMask, NewBits);
}

EFI_STATUS EFIAPI SetRegister1HighNibble(IN UP62_REGULATOR_PROTOCOL *This, IN UINT8 Value) {
  return Up62Update(This, UP62_REGISTER_1, UP62_KEEP_LOW_NIBBLE, (UINT8)(Value << 4));
}

EFI_STATUS EFIAPI SetRegister1LowNibble(IN UP62_REGULATOR_PROTOCOL *This, IN UINT8 Value) {
  return Up62Update(This, UP62_REGISTER_1, UP62_KEEP_HIGH_NIBBLE, (UINT8)(Value & 0x0F));
}

EFI_STATUS EFIAPI SetRegister2LowNibble(IN UP62_REGULATOR_PROTOCOL *This, IN UINT8 Value) {
  return Up62Update(This, UP62_REGISTER_2, UP62_KEEP_HIGH_NIBBLE, (UINT8)(Value & 0x0F));
}

} // namespace

UP62_REGULATOR_INSTANCE mUp62RegulatorInstance = {
    UP62_REGULATOR_SIGNATURE,
    {FW_INTERFACE_REVISION, SetRegister1HighNibble, SetRegister1LowNibble, SetRegister2LowNibble},
    nullptr,
};

extern "C" EFI_STATUS EFIAPI RegulatorUp62DxeEntry(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE *SystemTable) {
  return RegulatorDxeInstall(ImageHandle, SystemTable, &mUp62RegulatorProtocolGuid,
                             mUp62RegulatorInstance);
}
