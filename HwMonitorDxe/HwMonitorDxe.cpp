// Hardware-monitor protocol: temperatures, fan speeds and voltages read through the
// Super I/O index/data port pair, the temperature limit, and fan control.
//
// Every index write and the data access that follows it run with the TPL raised to
// TPL_HIGH_LEVEL, so no caller at a higher TPL can select another register in
// between. (An SMI can still fall in between; the thermal guard's handler restores
// the index it found.)
#include "HwMonitorDxe.h"

#include "../Include/HwMonitorRegisters.h"
#include "../Library/Support/Support.h"

namespace {

const EFI_GUID mHwMonitorProtocolGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;
const EFI_GUID mPciRootBridgeIoGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;

UINT8 ReadRegister(UINT8 Index) {
  EFI_TPL OldTpl = gBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  UINT8 Value = HwmRead(Index);
  gBootServices->RestoreTPL(OldTpl);
  return Value;
}

VOID WriteRegister(UINT8 Index, UINT8 Value) {
  EFI_TPL OldTpl = gBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  HwmWrite(Index, Value);
  gBootServices->RestoreTPL(OldTpl);
}

// The high register is always read first; both reads form one unit so the two
// halves belong to the same count.
UINT64 ReadFanSpeed(UINT8 HighIndex) {
  EFI_TPL OldTpl = gBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  UINT8 High = HwmRead(HighIndex);
  UINT8 Low = HwmRead((UINT8)(HighIndex + 1));
  gBootServices->RestoreTPL(OldTpl);
  return FanSpeedFromCount((UINT16)((High << 8) | Low));
}

// Each read refuses a caller that gives no place for the value before it touches the
// monitor: a status, not a write through a null pointer.
EFI_STATUS StoreVoltage(UINT64 *Value, UINT8 Index, UINT32 Multiplier, UINT32 Divisor) {
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // 32-bit arithmetic, the product formed before the truncating division.
  *Value = (UINT32)(ReadRegister(Index) * Multiplier) / Divisor;
  return EFI_SUCCESS;
}

EFI_STATUS StoreTemperature(UINT64 *Value, UINT8 Index) {
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = ReadRegister(Index);
  return EFI_SUCCESS;
}

EFI_STATUS StoreFanSpeed(UINT64 *Value, UINT8 HighIndex) {
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = ReadFanSpeed(HighIndex);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadTemperature1(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreTemperature(Value, HWM_TEMP1);
}
EFI_STATUS EFIAPI ReadTemperature2(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreTemperature(Value, HWM_TEMP2);
}
EFI_STATUS EFIAPI ReadFanSpeed1(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreFanSpeed(Value, HWM_FAN1_COUNT);
}
EFI_STATUS EFIAPI ReadFanSpeed2(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreFanSpeed(Value, HWM_FAN2_COUNT);
}
EFI_STATUS EFIAPI ReadFanSpeed3(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreFanSpeed(Value, HWM_FAN3_COUNT);
}
EFI_STATUS EFIAPI ReadVoltage1(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreVoltage(Value, HWM_VIN1, 8, 1);
}
EFI_STATUS EFIAPI ReadVoltage2(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreVoltage(Value, HWM_VIN0, 16, 1);
}
EFI_STATUS EFIAPI ReadVoltage3(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreVoltage(Value, HWM_VIN4, 1976, 47);
}
EFI_STATUS EFIAPI ReadVoltage4(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreVoltage(Value, HWM_VIN5, 88, 1);
}
EFI_STATUS EFIAPI ReadVoltage5(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreVoltage(Value, HWM_VIN3, 2456, 47);
}
EFI_STATUS EFIAPI ReadVoltage6(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreVoltage(Value, HWM_VIN6, 8, 1);
}
EFI_STATUS EFIAPI ReadVoltage7(HW_MONITOR_PROTOCOL *, UINT64 *Value) {
  return StoreVoltage(Value, HWM_VIN2, 16, 1);
}

EFI_STATUS EFIAPI WriteTemperatureLimit(HW_MONITOR_PROTOCOL *, UINT8 Limit) {
  WriteRegister(HWM_TEMP_LIMIT, Limit);
  return EFI_SUCCESS;
}

// First-group entries are a rising series of temperature points: a sum that passes
// 0xFF is held at 0xFF, so a high threshold never wraps below a low one.
UINT8 SaturatingStep(UINT8 Start, UINT8 Step, UINT8 Times) {
  UINT32 Sum = (UINT32)Start + (UINT32)Step * Times;
  return Sum > 0xFF ? (UINT8)0xFF : (UINT8)Sum;
}

// Writes a first group downwards from Top: Start, then Start + 1, 2 and 3 steps,
// the step being the nibble of register 0x98 at StepShift as the register returns it
// (read after Start is written).
VOID WriteFirstGroup(UINT8 Top, UINT8 Start, UINT8 StepShift) {
  WriteRegister(Top, Start);
  UINT8 Step = (UINT8)((ReadRegister(HWM_FAN_STEP) >> StepShift) & 0x0F);
  for (UINT8 Times = 1; Times <= 3; Times++) {
    WriteRegister((UINT8)(Top - Times), SaturatingStep(Start, Step, Times));
  }
}

// Writes a second group downwards from Top: the floor, three steps of a quarter of
// the way to 0xFF (based on the floor as the register returns it), then 0xFF.
VOID WriteSecondGroup(UINT8 Top, UINT8 Floor) {
  WriteRegister(Top, Floor);
  UINT8 Quarter = (UINT8)((0xFF - Floor) / 4);
  UINT8 Base = ReadRegister(Top);
  for (UINT8 Times = 1; Times <= 3; Times++) {
    WriteRegister((UINT8)(Top - Times), (UINT8)(Base + Quarter * Times));
  }
  WriteRegister((UINT8)(Top - 4), 0xFF);
}

EFI_STATUS EFIAPI ProgramFanControl(HW_MONITOR_PROTOCOL *, UINT8 Start, UINT8 Step,
                                    UINT8 Fan1Floor, UINT8 Fan2Floor) {
  UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  CpuidQuery(1, &Eax, &Ebx, &Ecx, &Edx);

  WriteRegister(HWM_CPU_PROFILE, FanProfileByte(Eax));
  WriteRegister(HWM_FAN_STEP, 0x00);
  WriteRegister(HWM_FAN_STEP, (UINT8)((Step << 4) | Step));
  WriteRegister(HWM_FAN_MODE, (UINT8)((ReadRegister(HWM_FAN_MODE) & 0xF6) | 0x06));
  WriteRegister(HWM_FAN_ENABLE, (UINT8)(ReadRegister(HWM_FAN_ENABLE) | 0x0F));

  UINT8 Select = ReadRegister(HWM_FAN_SELECT);
  if (Start == 0x23) {
    WriteRegister(HWM_FAN_SELECT, (UINT8)(Select | 0x03));
    WriteRegister(HWM_FAN1_FIXED_DUTY, 0xFF);
  } else {
    WriteRegister(HWM_FAN_SELECT, (UINT8)((Select & 0xFD) | 0x01));
    WriteFirstGroup(HWM_FAN1_FIRST_GROUP, Start, 0);
    WriteFirstGroup(HWM_FAN2_FIRST_GROUP, Start, 4);
  }

  WriteSecondGroup(HWM_FAN1_SECOND_GROUP, Fan1Floor);
  WriteSecondGroup(HWM_FAN2_SECOND_GROUP, Fan2Floor);
  return EFI_SUCCESS;
}

} // namespace

HW_MONITOR_INSTANCE mHwMonitorInstance = {
    {'h', 'w', 'm', 't', 0, 0, 0, 0},
    {
        FW_INTERFACE_REVISION,
        ReadTemperature1,
        ReadTemperature2,
        ReadFanSpeed1,
        ReadFanSpeed2,
        ReadFanSpeed3,
        ReadVoltage1,
        ReadVoltage2,
        ReadVoltage3,
        ReadVoltage4,
        ReadVoltage5,
        ReadVoltage6,
        ReadVoltage7,
        WriteTemperatureLimit,
        ProgramFanControl,
    },
};

UINT64 FanSpeedFromCount(UINT16 Count) {
  if (Count == HWM_FAN_STOPPED_COUNT || Count == 0) {
    return 0;
  }
  return HWM_FAN_SPEED_DIVIDEND / Count;
}

UINT8 FanProfileByte(UINT32 Leaf1Eax) {
  struct PROFILE {
    UINT16 Signature;
    UINT8 Byte;
  };
  static const PROFILE Profiles[] = {
      {0x671, 0xE8}, {0xF62, 0xEF}, {0x6F7, 0xEB}, {0x6FB, 0xEF}};
  UINT16 Signature = (UINT16)(Leaf1Eax & 0xFFF);
  for (const PROFILE &Profile : Profiles) {
    if (Profile.Signature == Signature) {
      return Profile.Byte;
    }
  }
  return 0xF8;
}

extern "C" EFI_STATUS EFIAPI HwMonitorEntry(IN EFI_HANDLE ImageHandle,
                                            IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeModuleGlobals(ImageHandle, SystemTable);

  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = nullptr;
  EFI_STATUS Status =
      gBootServices->LocateProtocol(&mPciRootBridgeIoGuid, nullptr, (VOID **)&RootBridge);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // A failed write goes unnoticed: the protocol is still worth installing.
  UINT32 Decode = HWM_LPC_DECODE_VALUE;
  RootBridge->Pci.Write(RootBridge, EfiPciWidthUint32, HWM_LPC_DECODE_ADDRESS, 1, &Decode);

  EFI_HANDLE Handle = ImageHandle;
  return gBootServices->InstallProtocolInterface(&Handle, &mHwMonitorProtocolGuid,
                                                 EFI_NATIVE_INTERFACE,
                                                 &mHwMonitorInstance.Protocol);
}
