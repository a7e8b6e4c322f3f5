// Thermal guard: at load, sets the periodic-SMI rate and the temperature limit,
// then has the SMM core load this image into SMRAM, where the copy registers the
// periodic handler that tracks the limit on every SMI.
//
// The handler shares the hardware monitor's index/data ports with HwMonitorDxe and
// may interrupt it between an index write and the data access; it puts back the
// index it found before returning, so the interrupted access still reaches the
// register its caller selected.
#include "ThermalGuardSmm.h"

#include "../Include/HwMonitorRegisters.h"
#include "../Include/SetupConfiguration.h"
#include "../Library/Support/SmmSupport.h"

namespace {

const EFI_GUID mSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID mPeriodicTimerDispatchGuid = EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL_GUID_VALUE;
const EFI_GUID mPciRootBridgeIoGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;
const EFI_GUID mSetupVariableGuid = SETUP_VARIABLE_GUID_VALUE;

// Reads a register and writes the data port back through the same selection.
VOID HwmReadModifyWrite(UINT8 Index, UINT8 AndMask, UINT8 OrMask) {
  UINT8 Value = HwmRead(Index);
  PortOut8(HWM_DATA_PORT, (UINT8)((Value & AndMask) | OrMask));
}

// The limit update: limit from the reading, band 4, then the two control bits.
VOID UpdateLimit(UINT8 Temperature) {
  HwmWrite(HWM_TEMP_LIMIT, ThermalGuardLimitFor(Temperature));
  HwmWrite(HWM_LIMIT_BAND, (UINT8)(THERMAL_GUARD_BAND << HWM_LIMIT_BAND_SHIFT));
  HwmReadModifyWrite(HWM_LIMIT_CONTROL_A, 0xCF, 0x00);
  HwmReadModifyWrite(HWM_LIMIT_CONTROL_B, 0xFF, 0x20);
}

// True when Setup switches the guard off. A record too short to hold the byte does
// not: only an explicit 6 turns the guard off.
BOOLEAN SwitchedOff(const VOID *Setup, UINTN SetupSize) {
  const UINTN Offset = FW_OFFSET_OF(SETUP_CONFIGURATION, ThermalGuardSelect);
  return (BOOLEAN)(SetupFieldPresent(SetupSize, Offset, 1) &&
                   SetupReadField(Setup, Offset, 1) == THERMAL_GUARD_SELECT_OFF);
}

} // namespace

UINT8 ThermalGuardLimitFor(UINT8 Temperature) {
  UINT32 Limit = (UINT32)Temperature + THERMAL_GUARD_LIMIT_MARGIN;
  return Limit > 0xFF ? (UINT8)0xFF : (UINT8)Limit;
}

extern "C" EFI_STATUS EFIAPI ThermalGuardEntry(IN EFI_HANDLE ImageHandle,
                                               IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeModuleGlobals(ImageHandle, SystemTable);

  // Only a presence test: without the SMM core there is no guard to install.
  VOID *SmmBase = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(&mSmmBaseGuid, nullptr, &SmmBase);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINTN SetupSize = 0;
  VOID *Setup = nullptr;
  Status = GetVariableWithRetry(SETUP_VARIABLE_NAME, &mSetupVariableGuid, nullptr, &SetupSize,
                                &Setup);
  if (EFI_ERROR(Status)) {
    if (Setup != nullptr) {
      gBootServices->FreePool(Setup);
    }
    return Status;
  }
  if (SwitchedOff(Setup, SetupSize)) {
    return EFI_SUCCESS;
  }

  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = nullptr;
  Status = gBootServices->LocateProtocol(&mPciRootBridgeIoGuid, nullptr, (VOID **)&RootBridge);
  if (EFI_ERROR(Status)) {
    gBootServices->FreePool(Setup);
    return Status;
  }
  // A failed read leaves nothing to build the write from: the register keeps what it
  // holds rather than receiving a guess.
  UINT32 RateSelect = 0;
  Status = RootBridge->Pci.Read(RootBridge, EfiPciWidthUint32, THERMAL_GUARD_SMI_RATE_ADDRESS, 1,
                                &RateSelect);
  if (!EFI_ERROR(Status)) {
    RateSelect |= THERMAL_GUARD_SMI_RATE_8S;
    RootBridge->Pci.Write(RootBridge, EfiPciWidthUint32, THERMAL_GUARD_SMI_RATE_ADDRESS, 1,
                          &RateSelect);
  }

  UpdateLimit(HwmRead(HWM_TEMP1));

  // Nothing to report: the limit programmed here stays whatever SMM does.
  InstallSmmHandler(ImageHandle, SystemTable, ThermalGuardRegisterTick, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ThermalGuardRegisterTick(IN EFI_HANDLE ImageHandle,
                                           IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeModuleGlobals(ImageHandle, SystemTable);

  EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL *Dispatch = nullptr;
  EFI_STATUS Status =
      gBootServices->LocateProtocol(&mPeriodicTimerDispatchGuid, nullptr, (VOID **)&Dispatch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The dispatcher keeps its own copy of the context.
  EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT Context = {THERMAL_GUARD_PERIOD,
                                                     THERMAL_GUARD_SMI_TICK_INTERVAL, 0};
  EFI_HANDLE DispatchHandle = nullptr;
  Dispatch->Register(Dispatch, ThermalGuardTick, &Context, &DispatchHandle);
  return EFI_SUCCESS;
}

VOID EFIAPI ThermalGuardTick(IN EFI_HANDLE DispatchHandle,
                             IN EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT *DispatchContext) {
  UINT8 InterruptedIndex = PortIn8(HWM_INDEX_PORT);

  UINT8 Temperature = HwmRead(HWM_TEMP1);
  UINT8 Limit = HwmRead(HWM_TEMP_LIMIT);
  UINT8 Band = (UINT8)(HwmRead(HWM_LIMIT_BAND) >> HWM_LIMIT_BAND_SHIFT);

  // Keep T <= L <= T + N, each test on the values read above. T > L makes the
  // distance negative, so at most one of the two updates runs.
  if (Temperature > Limit) {
    UpdateLimit(Temperature);
  }
  INT32 Distance = (INT32)Limit - (INT32)Temperature;
  if (Distance > (INT32)Band) {
    UpdateLimit(Temperature);
  }
  PortOut8(PORT_POST_CODE, Temperature);

  PortOut8(HWM_INDEX_PORT, InterruptedIndex);
}
