// Fuzz target: HwMonitorDxe's protocol functions, called on a board where the driver was
// loaded once.
//
// The driver is loaded on the first input (its entry opens the monitor's decode and
// installs the protocol) and a checkpoint taken. Every input rolls the board, the core
// and the emulator's memory back to it, lets the monitor answer what the input says,
// then makes the calls the input chooses, as another driver would. With
// FW_SNAPSHOT_FUZZ_HOST the host image runs instead of the shipping .efi image.
//
// Input: a count N, then N (register, value) pairs the monitor holds; then call records
// until the input ends or kMaxCalls ran. A record is an operation byte (mod 16), then its
// operands (missing bytes read as 0):
//   0..11  the read function of that slot (ReadTemperature1 .. ReadVoltage7)
//   12     WriteTemperatureLimit (1 byte)
//   13     ProgramFanControl: Start, Step, Fan1Floor, Fan2Floor (4 bytes)
//   14     the monitor's register changes before the next call (2 bytes)
//   15     a read function (1 byte, mod 12) given no buffer for its value
//
// Every call checks: no stop by the emulator, the status, every access one to the
// monitor's index and data ports (and the processor signature, for the fan programme),
// each register reached through the data port one the function reads or writes (the
// index written last selects it), and the result against a model of the monitor's
// registers: a read gives the value its register and scale say and changes no register,
// a write and the fan programme leave the registers as the model does. A violation
// aborts with a line saying which.
#include "HwMonitorDxe/HwMonitorDxe.h"
#include "Include/HwMonitor.h"
#include "Include/HwMonitorRegisters.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/ImageCall.h"
#include "Simulator/Devices/HardwareMonitor.h"
#include "Tests/Fuzz/SnapshotFuzz.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr unsigned kMaxCalls = 48;
const EFI_GUID kHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;

using snapfuzz::Hex;
using snapfuzz::Input;

[[noreturn]] void Finding(const std::string &What) { snapfuzz::Finding("HwMonitor", What); }

// The board with the driver loaded; every input starts from its checkpoint.
struct Bench : snapfuzz::BoardBench {
  sim::PciConfigSpace &Lpc = Board.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  sim::HardwareMonitor &Hwm = Board.Own<sim::HardwareMonitor>(Board);
  HW_MONITOR_PROTOCOL *Protocol = nullptr;

  Bench() {
    StartEmulator();
    Board.AddPci(&Lpc);
    Board.SetPhase("hwm-fuzz");
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status =
        Core.LoadAndStart("HwMonitorDxe", ImageFile("HwMonitorDxe"), "HwMonitorEntry", &Handle);
    Protocol = static_cast<HW_MONITOR_PROTOCOL *>(Core.FindOnHandle(Handle, kHwMonitorGuid));
    if (Status != EFI_SUCCESS || Protocol == nullptr) {
      Finding("load: entry status " + Hex(Status) + (Protocol ? "" : ", no protocol"));
    }
    TakeCheckpoint();
  }

  void Rollback() {
    RollbackBoard();
    for (unsigned Index = 0; Index < 256; Index++) {
      Hwm.Register((uint8_t)Index) = 0;
    }
    Hwm.IoWrite(sim::HardwareMonitor::IndexPort, 1, 0);
  }
};

Bench &TheBench() {
  static Bench *B = new Bench; // lives as long as the process, as libFuzzer's runs do
  return *B;
}

using Registers = std::array<uint8_t, 256>;

// The read slots: the register (or a fan count's high byte) and the scale.
struct ReadSlot {
  const char *Name;
  HW_MONITOR_READ HW_MONITOR_PROTOCOL::*Function;
  uint8_t Index;
  uint32_t Multiplier, Divisor; // 0, 0: a fan count
};
const ReadSlot kReads[12] = {
    {"ReadTemperature1", &HW_MONITOR_PROTOCOL::ReadTemperature1, HWM_TEMP1, 1, 1},
    {"ReadTemperature2", &HW_MONITOR_PROTOCOL::ReadTemperature2, HWM_TEMP2, 1, 1},
    {"ReadFanSpeed1", &HW_MONITOR_PROTOCOL::ReadFanSpeed1, HWM_FAN1_COUNT, 0, 0},
    {"ReadFanSpeed2", &HW_MONITOR_PROTOCOL::ReadFanSpeed2, HWM_FAN2_COUNT, 0, 0},
    {"ReadFanSpeed3", &HW_MONITOR_PROTOCOL::ReadFanSpeed3, HWM_FAN3_COUNT, 0, 0},
    {"ReadVoltage1", &HW_MONITOR_PROTOCOL::ReadVoltage1, HWM_VIN1, 8, 1},
    {"ReadVoltage2", &HW_MONITOR_PROTOCOL::ReadVoltage2, HWM_VIN0, 16, 1},
    {"ReadVoltage3", &HW_MONITOR_PROTOCOL::ReadVoltage3, HWM_VIN4, 1976, 47},
    {"ReadVoltage4", &HW_MONITOR_PROTOCOL::ReadVoltage4, HWM_VIN5, 88, 1},
    {"ReadVoltage5", &HW_MONITOR_PROTOCOL::ReadVoltage5, HWM_VIN3, 2456, 47},
    {"ReadVoltage6", &HW_MONITOR_PROTOCOL::ReadVoltage6, HWM_VIN6, 8, 1},
    {"ReadVoltage7", &HW_MONITOR_PROTOCOL::ReadVoltage7, HWM_VIN2, 16, 1},
};

uint64_t ModelRead(const ReadSlot &Slot, const Registers &R) {
  if (Slot.Divisor == 0) {
    uint16_t Count = (uint16_t)(R[Slot.Index] << 8 | R[(uint8_t)(Slot.Index + 1)]);
    return Count == 0 || Count == HWM_FAN_STOPPED_COUNT ? 0 : HWM_FAN_SPEED_DIVIDEND / Count;
  }
  return (uint32_t)(R[Slot.Index] * Slot.Multiplier) / Slot.Divisor;
}

// The profile byte of a processor signature (leaf 1 EAX, family-model-stepping bits).
uint8_t ModelProfile(uint32_t Signature) {
  switch (Signature & 0xFFF) {
  case 0x671:
    return 0xE8;
  case 0xF62:
  case 0x6FB:
    return 0xEF;
  case 0x6F7:
    return 0xEB;
  default:
    return 0xF8;
  }
}

// The fan programme as its definition gives it, on a copy of the registers.
void ModelFanControl(Registers &R, uint8_t Start, uint8_t Step, uint8_t Fan1Floor,
                     uint8_t Fan2Floor, uint8_t Profile) {
  R[HWM_CPU_PROFILE] = Profile;
  R[HWM_FAN_STEP] = (uint8_t)((Step << 4) | Step);
  R[HWM_FAN_MODE] = (uint8_t)((R[HWM_FAN_MODE] & 0xF6) | 0x06);
  R[HWM_FAN_ENABLE] = (uint8_t)(R[HWM_FAN_ENABLE] | 0x0F);
  uint8_t Select = R[HWM_FAN_SELECT];
  auto FirstGroup = [&](uint8_t Top, unsigned Shift) {
    R[Top] = Start;
    uint8_t Increment = (uint8_t)((R[HWM_FAN_STEP] >> Shift) & 0x0F);
    for (unsigned Times = 1; Times <= 3; Times++) {
      unsigned Sum = Start + Increment * Times;
      R[(uint8_t)(Top - Times)] = (uint8_t)(Sum > 0xFF ? 0xFF : Sum);
    }
  };
  if (Start == 0x23) {
    R[HWM_FAN_SELECT] = (uint8_t)(Select | 0x03);
    R[HWM_FAN1_FIXED_DUTY] = 0xFF;
  } else {
    R[HWM_FAN_SELECT] = (uint8_t)((Select & 0xFD) | 0x01);
    FirstGroup(HWM_FAN1_FIRST_GROUP, 0);
    FirstGroup(HWM_FAN2_FIRST_GROUP, 4);
  }
  auto SecondGroup = [&](uint8_t Top, uint8_t Floor) {
    R[Top] = Floor;
    uint8_t Quarter = (uint8_t)((0xFF - Floor) / 4);
    for (unsigned Times = 1; Times <= 3; Times++) {
      R[(uint8_t)(Top - Times)] = (uint8_t)(Floor + Quarter * Times);
    }
    R[(uint8_t)(Top - 4)] = 0xFF;
  };
  SecondGroup(HWM_FAN1_SECOND_GROUP, Fan1Floor);
  SecondGroup(HWM_FAN2_SECOND_GROUP, Fan2Floor);
}

// The registers a call may reach through the data port: those it reads, those it writes.
struct Reach {
  std::vector<uint8_t> Reads, Writes;
};

// The fan programme's registers; the fixed duty replaces the first groups at the start
// value 0x23.
Reach FanControlReach(uint8_t Start) {
  Reach R;
  R.Reads = {HWM_FAN_STEP, HWM_FAN_MODE, HWM_FAN_ENABLE, HWM_FAN_SELECT, HWM_FAN1_SECOND_GROUP,
             HWM_FAN2_SECOND_GROUP};
  R.Writes = {HWM_CPU_PROFILE, HWM_FAN_STEP, HWM_FAN_MODE, HWM_FAN_ENABLE, HWM_FAN_SELECT};
  auto Series = [&](uint8_t Top, unsigned Count) {
    for (unsigned Below = 0; Below < Count; Below++) {
      R.Writes.push_back((uint8_t)(Top - Below));
    }
  };
  if (Start == 0x23) {
    R.Writes.push_back(HWM_FAN1_FIXED_DUTY);
  } else {
    Series(HWM_FAN1_FIRST_GROUP, 4);
    Series(HWM_FAN2_FIRST_GROUP, 4);
  }
  Series(HWM_FAN1_SECOND_GROUP, 5);
  Series(HWM_FAN2_SECOND_GROUP, 5);
  return R;
}

class Run {
public:
  explicit Run(Bench &B) : B(B) {}

  void Execute(Input &In) {
    unsigned Count = In.Byte();
    for (unsigned Pair = 0; Pair < Count && !In.Done(); Pair++) {
      uint8_t Index = In.Byte();
      B.Hwm.Register(Index) = In.Byte();
    }
    for (unsigned Calls = 0; !In.Done() && Calls < kMaxCalls; Calls++) {
      Call(In);
    }
  }

private:
  Registers Snapshot() {
    Registers R;
    for (unsigned Index = 0; Index < 256; Index++) {
      R[Index] = B.Hwm.Register((uint8_t)Index);
    }
    return R;
  }

  // No stop by the emulator, every access one the driver's definition lists, each
  // data-port access to a register the call reaches (Selected: the index at Start), and
  // the registers as the model left them.
  void Check(const std::string &What, size_t Start, const Registers &Want, bool Cpuid, const Reach &May,
             uint8_t Selected) {
    std::vector<std::string> Faults = B.Faults();
    if (!Faults.empty()) {
      Finding(What + ": image stopped: " + Faults.front());
    }
    const std::vector<sim::Access> &All = B.Board.GetTrace().All();
    for (size_t Index = Start; Index < All.size(); Index++) {
      const sim::Access &A = All[Index];
      bool Io = A.Kind == sim::AccessKind::Io, Write = A.Dir == sim::Direction::Write;
      bool Listed = (Io && (A.Address == HWM_INDEX_PORT || A.Address == HWM_DATA_PORT)) ||
                    (Cpuid && A.Kind == sim::AccessKind::Cpu);
      if (!Listed) {
        Finding(What + ": access outside the driver's list: " + sim::FormatAccess(A));
      }
      if (Io && A.Address == HWM_INDEX_PORT && Write) {
        Selected = (uint8_t)A.Value;
      }
      const std::vector<uint8_t> &Allowed = Write ? May.Writes : May.Reads;
      if (Io && A.Address == HWM_DATA_PORT && std::find(Allowed.begin(), Allowed.end(), Selected) == Allowed.end()) {
        Finding(What + ": monitor register " + Hex(Selected) + " " + (Write ? "written" : "read") +
                " through the data port: " + sim::FormatAccess(A));
      }
    }
    Registers Now = Snapshot();
    for (unsigned Index = 0; Index < 256; Index++) {
      if (Now[Index] != Want[Index]) {
        Finding(What + ": register " + Hex(Index) + " holds " + Hex(Now[Index]) + ", want " +
                Hex(Want[Index]));
      }
    }
  }

  void Call(Input &In) {
    HW_MONITOR_PROTOCOL *P = B.Protocol;
    uint8_t Op = In.Byte() & 15;
    Registers Before = Snapshot();
    size_t Start = B.Board.GetTrace().Size();
    uint8_t Selected = B.Hwm.Index();
    if (Op < 12) {
      const ReadSlot &Slot = kReads[Op];
      UINT64 Value = 0xA5A5A5A5A5A5A5A5ull;
      EFI_STATUS Status = B.Core.AsImage("consumer", [&] { return sim::CallImage(P->*Slot.Function, P, &Value); });
      std::string What = std::string(Slot.Name);
      if (Status != EFI_SUCCESS || Value != ModelRead(Slot, Before)) {
        Finding(What + ": status " + Hex(Status) + ", value " + Hex(Value) + ", want " +
                Hex(ModelRead(Slot, Before)));
      }
      Reach May;
      May.Reads = {Slot.Index};
      if (Slot.Divisor == 0) {
        May.Reads.push_back((uint8_t)(Slot.Index + 1)); // a fan count's low byte
      }
      Check(What, Start, Before, false, May, Selected);
    } else if (Op == 12) {
      uint8_t Limit = In.Byte();
      EFI_STATUS Status = B.Core.AsImage("consumer", [&] { return sim::CallImage(P->WriteTemperatureLimit, P, Limit); });
      if (Status != EFI_SUCCESS) {
        Finding("WriteTemperatureLimit: status " + Hex(Status));
      }
      Registers Want = Before;
      Want[HWM_TEMP_LIMIT] = Limit;
      Check("WriteTemperatureLimit(" + Hex(Limit) + ")", Start, Want, false, Reach{{}, {HWM_TEMP_LIMIT}}, Selected);
    } else if (Op == 13) {
      uint8_t Start_ = In.Byte(), Step = In.Byte(), Floor1 = In.Byte(), Floor2 = In.Byte();
      EFI_STATUS Status = B.Core.AsImage("consumer", [&] {
        return sim::CallImage(P->ProgramFanControl, P, Start_, Step, Floor1, Floor2);
      });
      if (Status != EFI_SUCCESS) {
        Finding("ProgramFanControl: status " + Hex(Status));
      }
      Registers Want = Before;
      ModelFanControl(Want, Start_, Step, Floor1, Floor2,
                      ModelProfile(B.Board.Cpu().Cpuid[1][0]));
      Check("ProgramFanControl(" + Hex(Start_) + ", " + Hex(Step) + ", " + Hex(Floor1) + ", " +
                Hex(Floor2) + ")",
            Start, Want, true, FanControlReach(Start_), Selected);
    } else if (Op == 14) {
      uint8_t Index = In.Byte();
      B.Hwm.Register(Index) = In.Byte();
    } else {
      const ReadSlot &Slot = kReads[In.Byte() % 12];
      EFI_STATUS Status = B.Core.AsImage("consumer", [&] {
        return sim::CallImage(P->*Slot.Function, P, static_cast<UINT64 *>(nullptr));
      });
      std::string What = std::string(Slot.Name) + " with no buffer";
      if (Status != EFI_INVALID_PARAMETER) {
        Finding(What + ": status " + Hex(Status));
      }
      Check(What, Start, Before, false, Reach{}, Selected); // refused before the monitor is touched
    }
  }

  Bench &B;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Bench &B = TheBench();
  B.Rollback();
  Input In{Data, Size};
  Run(B).Execute(In);
  return 0;
}
