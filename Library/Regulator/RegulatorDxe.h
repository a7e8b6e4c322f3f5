// The instance records of the two regulator DXE drivers and what both drivers do
// with them: a signature, the protocol interface, and the SMBus host controller the
// protocol functions reach through the interface pointer they are given.
#pragma once

#include "../FirmwareServices/DxeProtocols.h"
#include "../Support/Support.h"
#include "../../Include/RegulatorInterfaces.h"

#define UP62_REGULATOR_SIGNATURE 0x32367075U // "up62"
#define ISL6_REGULATOR_SIGNATURE 0x366C7369U // "isl6"

template <typename PROTOCOL> struct REGULATOR_INSTANCE {
  UINTN Signature; // stored, never tested
  PROTOCOL Protocol;
  EFI_SMBUS_HC_PROTOCOL *SmbusHc; // filled in before the protocol is installed
};

typedef REGULATOR_INSTANCE<UP62_REGULATOR_PROTOCOL> UP62_REGULATOR_INSTANCE;
typedef REGULATOR_INSTANCE<ISL6_REGULATOR_PROTOCOL> ISL6_REGULATOR_INSTANCE;

static_assert(FW_OFFSET_OF(UP62_REGULATOR_INSTANCE, Protocol) == 8, "signature first");
static_assert(FW_OFFSET_OF(UP62_REGULATOR_INSTANCE, SmbusHc) == 8 + 32,
              "SmbusHc directly behind SetRegister2LowNibble");
static_assert(FW_OFFSET_OF(ISL6_REGULATOR_INSTANCE, Protocol) == 8, "signature first");
static_assert(FW_OFFSET_OF(ISL6_REGULATOR_INSTANCE, SmbusHc) == 8 + 24,
              "SmbusHc directly behind WriteRegister0");

// The SMBus host controller kept behind a protocol interface; null for a null
// interface and before the driver's entry point found one.
template <typename PROTOCOL> EFI_SMBUS_HC_PROTOCOL *RegulatorSmbusHc(PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  auto *Instance = (REGULATOR_INSTANCE<PROTOCOL> *)((UINT8 *)This -
                                                    FW_OFFSET_OF(REGULATOR_INSTANCE<PROTOCOL>,
                                                                 Protocol));
  return Instance->SmbusHc;
}

// The entry point of both drivers: captures the firmware tables, keeps the SMBus host
// controller in Instance and installs Instance's protocol on the image's own handle.
// Without a host controller nothing is installed and the lookup's status returned.
template <typename PROTOCOL>
EFI_STATUS RegulatorDxeInstall(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                               const EFI_GUID *ProtocolGuid,
                               REGULATOR_INSTANCE<PROTOCOL> &Instance) {
  static const EFI_GUID SmbusHcGuid = EFI_SMBUS_HC_PROTOCOL_GUID_VALUE;
  InitializeModuleGlobals(ImageHandle, SystemTable);
  VOID *SmbusHc = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(&SmbusHcGuid, nullptr, &SmbusHc);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Instance.SmbusHc = (EFI_SMBUS_HC_PROTOCOL *)SmbusHc;
  EFI_HANDLE Handle = ImageHandle;
  return gBootServices->InstallProtocolInterface(&Handle, ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 &Instance.Protocol);
}
