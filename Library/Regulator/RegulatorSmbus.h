// The two SMBus regulators as both halves of their drivers reach them: addresses,
// registers, and the one-byte transfer shape (Length 1, no PEC) every access uses.
#pragma once

#include "../FirmwareServices/PeiServices.h"

#define UP62_SMBUS_ADDRESS 0x28
#define   UP62_REGISTER_0 0        // whole byte, written once in PEI
#define   UP62_REGISTER_1 1        // bits 7:4 and 3:0 set separately
#define   UP62_REGISTER_2 2        // bits 3:0
#define   UP62_KEEP_LOW_NIBBLE 0x0F
#define   UP62_KEEP_HIGH_NIBBLE 0xF0

#define ISL6_SMBUS_ADDRESS 0x46
#define   ISL6_REGISTER_0 0

static inline EFI_SMBUS_DEVICE_ADDRESS RegulatorSmbusAddress(UINT8 Address) {
  EFI_SMBUS_DEVICE_ADDRESS SlaveAddress = {};
  SlaveAddress.SmbusDeviceAddress = Address;
  return SlaveAddress;
}

// Replaces the bits of a regulator register outside KeepMask with NewBits: one
// read-byte, then one write-byte of the merged value through the same Length.
// Transfer(Operation, Length, Byte) makes one transfer to the register.
//
// A failed read ends the update with the read's status: a write would carry kept
// bits that were never read from the device.
template <typename TRANSFER>
static inline EFI_STATUS RegulatorUpdateRegister(TRANSFER &&Transfer, UINT8 KeepMask,
                                                 UINT8 NewBits) {
  UINTN Length = 1;
  UINT8 Byte = 0;
  EFI_STATUS Status = Transfer(EfiSmbusReadByte, &Length, &Byte);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Byte = (UINT8)((Byte & KeepMask) | NewBits);
  return Transfer(EfiSmbusWriteByte, &Length, &Byte);
}
