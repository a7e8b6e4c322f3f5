// Each call switches its pins to GPIO use and to output before it writes their level,
// so a pin never drives a level it was not given. The value is masked to the field's
// width: stray high bits of a caller's value must not reach a neighbouring pin.
#include "GpioOutputPei.h"

#include "../Library/Primitives/Primitives.h"

namespace {

const EFI_GUID mGpioOutputPpiGuid = GPIO_OUTPUT_PPI_GUID_VALUE;

VOID DriveField(UINT8 FieldMask, UINT8 Shift, UINTN Value) {
  PortOut8(GPIO_USE_SELECT_PORT, (UINT8)(PortIn8(GPIO_USE_SELECT_PORT) | FieldMask));
  PortOut8(GPIO_IO_SELECT_PORT, (UINT8)(PortIn8(GPIO_IO_SELECT_PORT) & ~FieldMask));
  UINT8 Level = (UINT8)((Value << Shift) & FieldMask);
  PortOut8(GPIO_LEVEL_PORT, (UINT8)((PortIn8(GPIO_LEVEL_PORT) & ~FieldMask) | Level));
}

EFI_STATUS EFIAPI SetGpioBits2And3(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                                   IN UINTN Value) {
  DriveField(GPIO_BITS_2_AND_3, GPIO_BITS_2_AND_3_SHIFT, Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetGpioBit4(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                              IN UINTN Value) {
  DriveField(GPIO_BIT_4, GPIO_BIT_4_SHIFT, Value);
  return EFI_SUCCESS;
}

} // namespace

const GPIO_OUTPUT_PPI mGpioOutputPpi = {FW_INTERFACE_REVISION, SetGpioBits2And3, SetGpioBit4};

const EFI_PEI_PPI_DESCRIPTOR mGpioOutputPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &mGpioOutputPpiGuid,
    &mGpioOutputPpi,
};

extern "C" EFI_STATUS EFIAPI GpioOutputPeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                IN CONST EFI_PEI_SERVICES **PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &mGpioOutputPpiDescriptor);
}
