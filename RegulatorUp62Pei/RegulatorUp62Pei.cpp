// The PEI half of the regulator at SMBus address 0x28. The module keeps no state:
// every PPI call locates the SMBus PPI again and reads the register before it
// changes a nibble.
#include "RegulatorUp62Pei.h"

#include "../Library/Regulator/RegulatorSmbus.h"

namespace {

// At entry the module writes start values to the regulator if the SMBus PPI can be located, then
// installs a PPI with three nibble setters. The setters differ only in register, keep mask and
// where they place the new bits; all of them go through Up62Update, which locates the bus and
// gives RegulatorUpdateRegister a callback for single transfers. That callback and the loop over
// the defaults share Up62Transfer, so the device address is set in one place.
const EFI_GUID mSmbusPpiGuid = EFI_PEI_SMBUS_PPI_GUID_VALUE;
const EFI_GUID mUp62RegulatorPpiGuid = UP62_REGULATOR_PPI_GUID_VALUE;

// Initial values, indexed by register number.
const UINT8 mUp62Defaults[] = {0xFF, 0x20};

// Both levels of the services pointer are checked because LocatePpi is itself reached through the
// table. Instance 0 asks for the first SMBus PPI.
EFI_STATUS LocateSmbus(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_SMBUS_PPI **Smbus) {
  if (PeiServices == nullptr || *PeiServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return (*PeiServices)->LocatePpi(PeiServices, &mSmbusPpiGuid, 0, nullptr, (VOID **)Smbus);
}

EFI_STATUS Up62Transfer(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_SMBUS_PPI *Smbus,
                        UINT8 Register, EFI_SMBUS_OPERATION Operation, UINTN *Length,
                        UINT8 *Byte) {
  return Smbus->Execute(PeiServices, Smbus, RegulatorSmbusAddress(UP62_SMBUS_ADDRESS), Register,
                        Operation, FALSE, Length, Byte);
}

EFI_STATUS Up62Update(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Register, UINT8 KeepMask,
                      UINT8 NewBits) {
  EFI_PEI_SMBUS_PPI *Smbus = nullptr;
  EFI_STATUS Status = LocateSmbus(PeiServices, &Smbus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return RegulatorUpdateRegister(
      [&](EFI_SMBUS_OPERATION Operation, UINTN *Length, UINT8 *Byte) {
        return Up62Transfer(PeiServices, Smbus, Register, Operation, Length, Byte);
      },
      KeepMask, NewBits);
}

EFI_STATUS EFIAPI SetRegister1HighNibble(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                                         IN UINTN Value) {
  // The cast to UINT8 drops whatever the shift moves past bit 7, so no mask is needed: 0x1A
  // becomes 0x1A0 and then 0xA0.
  return Up62Update(PeiServices, UP62_REGISTER_1, UP62_KEEP_LOW_NIBBLE, (UINT8)(Value << 4));
}

EFI_STATUS EFIAPI SetRegister1LowNibble(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                                        IN UINTN Value) {
  // Without the mask, bits 4 to 7 of Value would reach the nibble that is to be kept; 0x1A is cut
  // to 0x0A.
  return Up62Update(PeiServices, UP62_REGISTER_1, UP62_KEEP_HIGH_NIBBLE, (UINT8)(Value & 0x0F));
}

EFI_STATUS EFIAPI SetRegister2LowNibble(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                                        IN UINTN Value) {
  return Up62Update(PeiServices, UP62_REGISTER_2, UP62_KEEP_HIGH_NIBBLE, (UINT8)(Value & 0x0F));
}

} // namespace

const UP62_REGULATOR_PPI mUp62RegulatorPpi = {
    FW_INTERFACE_REVISION,
    SetRegister1HighNibble,
    SetRegister1LowNibble,
    SetRegister2LowNibble,
};

const EFI_PEI_PPI_DESCRIPTOR mUp62RegulatorPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &mUp62RegulatorPpiGuid,
    &mUp62RegulatorPpi,
};

VOID Up62WriteDefaults(IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_SMBUS_PPI *Smbus) {
  // The array index is the register number, and sizeof counts entries because each is one byte.
  // Length and Byte are set afresh each round because Execute receives them by pointer.
  for (UINT8 Register = 0; Register < sizeof mUp62Defaults; Register++) {
    UINTN Length = 1;
    UINT8 Byte = mUp62Defaults[Register];
    Up62Transfer(PeiServices, Smbus, Register, EfiSmbusWriteByte, &Length, &Byte);
  }
}

extern "C" EFI_STATUS EFIAPI RegulatorUp62PeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                   IN CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_PEI_SMBUS_PPI *Smbus = nullptr;
  // A failed lookup skips only the start values. The PPI is still installed below, since its
  // setters look for the bus when they are called.
  if (!EFI_ERROR(LocateSmbus(PeiServices, &Smbus)) && Smbus != nullptr) {
    Up62WriteDefaults(PeiServices, Smbus);
  }
  if (PeiServices != nullptr && *PeiServices != nullptr) {
    (*PeiServices)->InstallPpi(PeiServices, &mUp62RegulatorPpiDescriptor);
  }
  return EFI_SUCCESS;
}
