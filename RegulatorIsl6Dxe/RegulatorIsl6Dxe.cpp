// The DXE half of the regulator at SMBus address 0x46. Both functions find the SMBus
// host controller behind the interface they are called through.
#include "RegulatorIsl6Dxe.h"

#include "../Library/Regulator/RegulatorSmbus.h"

namespace {

const EFI_GUID mIsl6RegulatorProtocolGuid = ISL6_REGULATOR_PROTOCOL_GUID_VALUE;

EFI_STATUS Isl6Transfer(ISL6_REGULATOR_PROTOCOL *This, EFI_SMBUS_OPERATION Operation,
                        UINT8 *Byte) {
  EFI_SMBUS_HC_PROTOCOL *SmbusHc = RegulatorSmbusHc(This);
  if (SmbusHc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = 1;
  return SmbusHc->Execute(SmbusHc, RegulatorSmbusAddress(ISL6_SMBUS_ADDRESS), ISL6_REGISTER_0,
                          Operation, FALSE, &Length, Byte);
}

EFI_STATUS EFIAPI ReadRegister0(IN ISL6_REGULATOR_PROTOCOL *This, OUT UINT64 *Value) {
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The register lands in the lowest byte of the cleared variable, so the caller
  // always sees it zero-extended.
  *Value = 0;
  UINT8 *LowestByte = (UINT8 *)Value;
  return Isl6Transfer(This, EfiSmbusReadByte, LowestByte);
}

EFI_STATUS EFIAPI WriteRegister0(IN ISL6_REGULATOR_PROTOCOL *This, IN UINT8 Value) {
  UINT8 Byte = Value;
  return Isl6Transfer(This, EfiSmbusWriteByte, &Byte);
}

} // namespace

ISL6_REGULATOR_INSTANCE mIsl6RegulatorInstance = {
    ISL6_REGULATOR_SIGNATURE,
    {FW_INTERFACE_REVISION, ReadRegister0, WriteRegister0},
    nullptr,
};

extern "C" EFI_STATUS EFIAPI RegulatorIsl6DxeEntry(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE *SystemTable) {
  return RegulatorDxeInstall(ImageHandle, SystemTable, &mIsl6RegulatorProtocolGuid,
                             mIsl6RegulatorInstance);
}
