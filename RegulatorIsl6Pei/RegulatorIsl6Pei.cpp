// The PEI half of the regulator at SMBus address 0x46: nothing is written at entry;
// the PPI's only function locates the SMBus PPI on every call and writes register 0.
#include "RegulatorIsl6Pei.h"

#include "../Library/Regulator/RegulatorSmbus.h"

namespace {

const EFI_GUID mSmbusPpiGuid = EFI_PEI_SMBUS_PPI_GUID_VALUE;
const EFI_GUID mIsl6RegulatorPpiGuid = ISL6_REGULATOR_PPI_GUID_VALUE;

EFI_STATUS EFIAPI WriteRegister0(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                                 IN UINTN Value) {
  if (PeiServices == nullptr || *PeiServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PEI_SMBUS_PPI *Smbus = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &mSmbusPpiGuid, 0, nullptr, (VOID **)&Smbus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Length = 1;
  UINT8 Byte = (UINT8)Value;
  return Smbus->Execute(PeiServices, Smbus, RegulatorSmbusAddress(ISL6_SMBUS_ADDRESS),
                        ISL6_REGISTER_0, EfiSmbusWriteByte, FALSE, &Length, &Byte);
}

} // namespace

const ISL6_REGULATOR_PPI mIsl6RegulatorPpi = {FW_INTERFACE_REVISION, WriteRegister0};

const EFI_PEI_PPI_DESCRIPTOR mIsl6RegulatorPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &mIsl6RegulatorPpiGuid,
    &mIsl6RegulatorPpi,
};

extern "C" EFI_STATUS EFIAPI RegulatorIsl6PeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                   IN CONST EFI_PEI_SERVICES **PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &mIsl6RegulatorPpiDescriptor);
}
