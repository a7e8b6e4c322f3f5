// Sleep-state wake control. Both runs of the entry point (outside SMM, then in the
// SMRAM copy) read Setup into their own record; the SMRAM copy's record is the one
// its handler applies.
#include "SleepWakeSmm.h"

#include "../Include/SetupConfiguration.h"
#include "../Library/Primitives/Primitives.h"
#include "../Library/Support/SmmSupport.h"

SLEEP_WAKE_COMM_RECORD mSleepWakeCommRecord = {
    SLEEP_WAKE_COMM_GUID_VALUE, sizeof(SLEEP_WAKE_COMM_RECORD), 0, 0, {0, 0, 0, 0, 0, 0, 0}};

namespace {

const EFI_GUID mSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID mSxDispatchGuid = EFI_SMM_SX_DISPATCH_PROTOCOL_GUID_VALUE;
const EFI_GUID mSetupVariableGuid = SETUP_VARIABLE_GUID_VALUE;

// S2 is never registered: the board has no S2.
const EFI_SLEEP_TYPE mRegisteredSleepTypes[] = {SxS0, SxS1, SxS3, SxS4, SxS5};

// The option, or 0 (enable bit cleared) for a record too short to hold it.
UINT8 WakeSettingFrom(const VOID *Setup, UINTN SetupSize) {
  const UINTN Offset = FW_OFFSET_OF(SETUP_CONFIGURATION, SleepWakeEnable);
  return SetupFieldPresent(SetupSize, Offset, 1) ? (UINT8)SetupReadField(Setup, Offset, 1) : 0;
}

VOID PortOr8(UINT16 Port, UINT8 OrMask) { PortOut8(Port, (UINT8)(PortIn8(Port) | OrMask)); }

} // namespace

extern "C" EFI_STATUS EFIAPI SleepWakeEntry(IN EFI_HANDLE ImageHandle,
                                            IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeModuleGlobals(ImageHandle, SystemTable);

  UINTN SetupSize = 0;
  VOID *Setup = nullptr;
  EFI_STATUS Status = GetVariableWithRetry(SETUP_VARIABLE_NAME, &mSetupVariableGuid, nullptr,
                                           &SetupSize, &Setup);
  if (EFI_ERROR(Status)) {
    if (Setup != nullptr) {
      gBootServices->FreePool(Setup);
    }
    return Status;
  }

  EFI_SMM_BASE_PROTOCOL *SmmBase = nullptr;
  Status = gBootServices->LocateProtocol(&mSmmBaseGuid, nullptr, (VOID **)&SmmBase);
  if (EFI_ERROR(Status)) {
    gBootServices->FreePool(Setup);
    return Status;
  }

  mSleepWakeCommRecord.WakeSetting = WakeSettingFrom(Setup, SetupSize);
  // Nothing here depends on the receiver: its status is not looked at.
  UINTN Size = sizeof(mSleepWakeCommRecord);
  SmmBase->Communicate(SmmBase, ImageHandle, &mSleepWakeCommRecord, &Size);

  InstallSmmHandler(ImageHandle, SystemTable, SleepWakeRegister, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SleepWakeRegister(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeModuleGlobals(ImageHandle, SystemTable);

  EFI_SMM_SX_DISPATCH_PROTOCOL *Dispatch = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(&mSxDispatchGuid, nullptr, (VOID **)&Dispatch);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // One context for every registration: the dispatcher keeps its own copy.
  EFI_SMM_SX_DISPATCH_CONTEXT Context = {SxS0, SxEntry};
  for (EFI_SLEEP_TYPE Type : mRegisteredSleepTypes) {
    Context.Type = Type;
    Context.Phase = SxEntry;
    EFI_HANDLE DispatchHandle = nullptr;
    Status = Dispatch->Register(Dispatch, SleepWakeSxHandler, &Context, &DispatchHandle);
    if (EFI_ERROR(Status)) {
      // The types registered so far stay registered; later ones are not tried.
      return EFI_SUCCESS;
    }
  }
  return Status;
}

VOID EFIAPI SleepWakeSxHandler(IN EFI_HANDLE DispatchHandle,
                               IN EFI_SMM_SX_DISPATCH_CONTEXT *DispatchContext) {
  if (DispatchContext == nullptr) {
    return;
  }
  switch (DispatchContext->Type) {
  case SxS1:
  case SxS3:
  case SxS4:
  case SxS5:
    ApplyWakeSetting();
    break;
  default:
    break;
  }
}

VOID ApplyWakeSetting(VOID) {
  if (mSleepWakeCommRecord.WakeSetting == 0) {
    PortOut8(WAKE_ENABLE_PORT, (UINT8)(PortIn8(WAKE_ENABLE_PORT) & ~WAKE_EVENT_BIT));
    return;
  }
  // Status first: a stale pending event must not wake the board the moment the
  // enable bit is set.
  PortOr8(WAKE_STATUS_PORT, WAKE_EVENT_BIT);
  PortOr8(WAKE_ENABLE_PORT, WAKE_EVENT_BIT);
}
