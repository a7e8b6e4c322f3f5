// Fuzz target: the SMRAM copies of ThermalGuardSmm and SleepWakeSmm, loaded and then
// driven through a sequence of SMIs that the input chooses, on a board booted once.
//
// The board (firmware core, SMM core, LPC bridge, hardware monitor, wake ports) is
// built on the first input and a checkpoint taken before any SMM driver loads. Every
// input rolls the board, the cores and the emulator's memory back to it (only pages
// that differ are copied), sets "Setup" and the hardware's answers, loads both drivers
// (each runs its entry point outside SMM and its SMRAM copy's inside), then raises its
// SMIs. With FW_SNAPSHOT_FUZZ_HOST the host images run instead of the shipping .efi
// images (the same target, for comparing speed; each load opens fresh copies).
//
// Input: a header, then SMI records until the input ends or kMaxSmis ran.
//   [0] Setup size (0: no "Setup" variable), [1] byte 90 (ThermalGuardSelect),
//   [2] byte 115 (SleepWakeEnable); every other byte N of the record is the input's
//   byte N from its end (0 past its start), so the fuzzer chooses each one.
//   [3] temperature, [4] limit, [5] band register, [6] register 0x02,
//   [7] register 0x62, [8] the monitor's index port, [9..12] LPC register 0xA0,
//   [13] wake status, [14] wake enable.
//   Record: an operation byte, then its operands (missing bytes read as 0):
//     0 periodic SMI after the monitor answers T, L, band, index (4 bytes)
//     1 the periodic handler with a context: Period, SmiTickInterval, ElapsedTime
//       (8 bytes each)
//     2 sleep entry of type (1 byte, mod 8) through the dispatcher
//     3 an Sx handler (registration from 1 byte) with a context: Type (1 byte, mod 8),
//       Phase (1 byte, mod 4)
//     4 wake status and enable (2 bytes)
//     5 code outside SMM selects a monitor register (1 byte) before the next SMI
//     6 registers 0x02 and 0x62 (2 bytes)
//     7 periodic SMI with the hardware as it is
//     8 code outside SMM writes the communication record the sleep driver sent from
//       outside SMM: offset (1 byte, mod its size), length (1 byte), the bytes
//   An operation byte is taken mod 16; 9 to 15 are 1 to 7 again.
//
// Every run checks: no image stopped by the emulator (a fault or a policy stop), the
// entry statuses, the registrations; every access is one the drivers' definitions
// list (the monitor's ports and port 0x80 and LPC register 0xA0 for the thermal
// guard, the wake ports for the sleep driver), each monitor register reached through
// the data port is one the guard reads or writes (the index written last selects
// it), SMI accesses are made in SMM; each record the sleep driver sends holds the
// wake setting Setup gives; the
// monitor's index port holds after each SMI what it held before; the limit rule and
// the wake rule hold against a model of each handler. A violation aborts with a line
// saying which, as libFuzzer expects of a finding.
#include "Include/HwMonitorRegisters.h"
#include "Include/SetupConfiguration.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/SmmCore.h"
#include "Simulator/Devices/GpeWakePorts.h"
#include "Simulator/Devices/HardwareMonitor.h"
#include "Tests/Fuzz/SnapshotFuzz.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned kMaxSmis = 32;
constexpr uint16_t kPostPort = 0x80;
constexpr uint16_t kWakeStatus = sim::GpeWakePorts::StatusPort, kWakeEnable = sim::GpeWakePorts::EnablePort;
constexpr uint8_t kWakeBit = 0x08;
constexpr uint64_t kRateRegister = 0x001F00A0;
constexpr size_t kCommRecordSize = 40, kCommWakeSetting = 32;
// The monitor registers the guard reads, and those of them it writes (the limit update).
constexpr uint8_t kGuardReads[] = {HWM_TEMP1, HWM_TEMP_LIMIT, HWM_LIMIT_BAND, HWM_LIMIT_CONTROL_A,
                                   HWM_LIMIT_CONTROL_B};
constexpr uint8_t kGuardWrites[] = {HWM_TEMP_LIMIT, HWM_LIMIT_BAND, HWM_LIMIT_CONTROL_A, HWM_LIMIT_CONTROL_B};
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID_VALUE;

using snapfuzz::Hex;
using snapfuzz::Input;

[[noreturn]] void Finding(const std::string &What) { snapfuzz::Finding("SMM", What); }

// The board booted once; every input starts from its checkpoint.
struct Bench : snapfuzz::BoardBench {
  sim::SmmCore Smm{Core};
  sim::PciConfigSpace &Lpc = Board.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  sim::HardwareMonitor &Hwm = Board.Own<sim::HardwareMonitor>(Board);
  sim::GpeWakePorts &Wake = Board.Own<sim::GpeWakePorts>(Board);
  sim::SmmCore::Checkpoint SmmStart;

  Bench() {
    StartEmulator();
    Board.AddPci(&Lpc);
    Board.SetPhase("smm-fuzz");
    TakeCheckpoint();
    SmmStart = Smm.Save();
  }

  void Rollback() {
    Smm.Rollback(SmmStart);
    RollbackBoard();
    Board.SetSmm(false);
  }
};

Bench &TheBench() {
  static Bench *B = new Bench; // lives as long as the process, as libFuzzer's runs do
  return *B;
}

// What the monitor's registers hold that the limit rule reads and writes.
struct Monitor {
  uint8_t T, L, Band, A, B;
  static Monitor Of(sim::HardwareMonitor &H) {
    return {H.Register(HWM_TEMP1), H.Register(HWM_TEMP_LIMIT), H.Register(HWM_LIMIT_BAND),
            H.Register(0x02), H.Register(0x62)};
  }
  bool operator==(const Monitor &O) const {
    return T == O.T && L == O.L && Band == O.Band && A == O.A && B == O.B;
  }
  std::string Text() const {
    return "T " + Hex(T) + " L " + Hex(L) + " band " + Hex(Band) + " 0x02 " + Hex(A) + " 0x62 " + Hex(B);
  }
};

// The limit update: limit T + 2, band 4, 0x02 loses bits 5:4, 0x62 gains bit 5. The
// limit is held at 255 rather than wrapped to 0 or 1 below a reading of 254 or 255.
Monitor Updated(Monitor M) {
  M.L = (uint8_t)std::min(M.T + 2, 0xFF);
  M.Band = 0x40;
  M.A &= 0xCF;
  M.B |= 0x20;
  return M;
}

// One periodic tick: T > L, or L - T beyond the band (bits 7:4), updates; else nothing.
Monitor AfterTick(const Monitor &M) {
  int Distance = (int)M.L - (int)M.T;
  return M.T > M.L || Distance > (M.Band >> 4) ? Updated(M) : M;
}

class Run {
public:
  explicit Run(Bench &B) : B(B) {}

  void Execute(Input &In) {
    size_t SetupSize = In.Byte();
    uint8_t GuardSelect = In.Byte(), WakeEnable = In.Byte();
    if (SetupSize != 0) {
      std::vector<uint8_t> Record(SetupSize, 0);
      for (size_t At = 0; At < SetupSize && At < In.Size; At++) {
        Record[At] = In.Data[In.Size - 1 - At];
      }
      if (SetupSize > 90) {
        Record[90] = GuardSelect;
      }
      if (SetupSize > 115) {
        Record[115] = WakeEnable;
      }
      B.Core.SetVariable(SETUP_VARIABLE_NAME, kSetupGuid, Record);
    } else {
      B.Board.Variables().Delete(SETUP_VARIABLE_NAME, kSetupGuid);
    }
    B.Hwm.Register(HWM_TEMP1) = In.Byte();
    B.Hwm.Register(HWM_TEMP_LIMIT) = In.Byte();
    B.Hwm.Register(HWM_LIMIT_BAND) = In.Byte();
    B.Hwm.Register(0x02) = In.Byte();
    B.Hwm.Register(0x62) = In.Byte();
    SelectIndex(In.Byte());
    B.Lpc.Write32(0xA0, (uint32_t)In.Bytes(4));
    B.Wake.Status = In.Byte();
    B.Wake.Enable = In.Byte();

    Load(SetupSize, GuardSelect, WakeEnable);
    for (unsigned Smis = 0; !In.Done() && Smis < kMaxSmis; Smis++) {
      Smi(In);
    }
  }

private:
  void SelectIndex(uint8_t Index) { B.Hwm.IoWrite(sim::HardwareMonitor::IndexPort, 1, Index); }

  void CheckNoFault(const std::string &When) {
    std::vector<std::string> Faults = B.Faults();
    if (!Faults.empty()) {
      Finding(When + ": image stopped: " + Faults.front());
    }
  }

  // Every access since Start: in the list of its image, and in SMM for an SMI. Selected
  // is the monitor's index at Start; each data-port access reaches the register the
  // index selects then.
  void CheckAccesses(size_t Start, const std::string &When, bool Smi, uint8_t Selected) {
    const std::vector<sim::Access> &All = B.Board.GetTrace().All();
    for (size_t Index = Start; Index < All.size(); Index++) {
      const sim::Access &A = All[Index];
      std::string Image = A.Image.substr(0, A.Image.find('('));
      bool Io = A.Kind == sim::AccessKind::Io, Write = A.Dir == sim::Direction::Write;
      if (Io && A.Address == sim::HardwareMonitor::IndexPort && Write) {
        Selected = (uint8_t)A.Value;
      }
      bool Listed = false;
      if (Image == "ThermalGuardSmm") {
        auto Among = [&](const auto &Registers) {
          return std::find(std::begin(Registers), std::end(Registers), Selected) != std::end(Registers);
        };
        bool Data = Io && A.Address == sim::HardwareMonitor::DataPort;
        if (Data && !(Write ? Among(kGuardWrites) : Among(kGuardReads))) {
          Finding(When + ": monitor register " + Hex(Selected) + " " + (Write ? "written" : "read") +
                  " through the data port: " + sim::FormatAccess(A));
        }
        Listed = (Io && (A.Address == sim::HardwareMonitor::IndexPort || Data ||
                         (A.Address == kPostPort && Write))) ||
                 (!Smi && A.Kind == sim::AccessKind::Pci && A.Address == kRateRegister);
      } else if (Image == "SleepWakeSmm") {
        Listed = Smi && A.Kind == sim::AccessKind::Io &&
                 (A.Address == kWakeStatus || A.Address == kWakeEnable);
      }
      if (!Listed || (Smi && !A.Smm)) {
        Finding(When + ": access outside the drivers' lists: " + sim::FormatAccess(A));
      }
    }
  }

  void Load(size_t SetupSize, uint8_t GuardSelect, uint8_t WakeEnable) {
    bool Setup = SetupSize != 0;
    bool GuardOn = Setup && !(SetupSize > 90 && GuardSelect == 6);
    WakeSetting = SetupSize > 115 ? WakeEnable : 0;
    Monitor Before = Monitor::Of(B.Hwm);
    uint32_t Rate = B.Lpc.Read32(0xA0);
    uint8_t Index = B.Hwm.Index();

    EFI_STATUS Guard = B.Core.LoadAndStart("ThermalGuardSmm", Bench::ImageFile("ThermalGuardSmm"),
                                           "ThermalGuardEntry");
    EFI_STATUS Sleep =
        B.Core.LoadAndStart("SleepWakeSmm", Bench::ImageFile("SleepWakeSmm"), "SleepWakeEntry");
    CheckNoFault("load");
    CheckAccesses(0, "load", false, Index);
    // What the sleep driver sends (from outside SMM, then from its SMRAM copy): its
    // record, holding the wake setting it read.
    for (const sim::SmmCore::Received &R : B.Smm.Communications()) {
      if (R.Image.rfind("SleepWakeSmm", 0) == 0 &&
          (R.Bytes.size() != kCommRecordSize || R.Bytes[kCommWakeSetting] != WakeSetting)) {
        Finding("load: " + R.Image + " sent " + std::to_string(R.Bytes.size()) + " bytes with wake setting " +
                Hex(R.Bytes.size() > kCommWakeSetting ? R.Bytes[kCommWakeSetting] : 0) + ", want " +
                std::to_string(kCommRecordSize) + " with " + Hex(WakeSetting));
      }
      if (R.Image == "SleepWakeSmm" && !R.CallerInSmm) {
        Sent = const_cast<void *>(R.Address);
      }
    }
    EFI_STATUS Want = Setup ? EFI_SUCCESS : EFI_NOT_FOUND;
    if (Guard != Want || Sleep != Want) {
      Finding("load: entry statuses " + Hex(Guard) + " and " + Hex(Sleep) + ", want " + Hex(Want));
    }
    // Both runs of the guard's entry program the rate bits and the limit update.
    Monitor Want_ = GuardOn ? Updated(Before) : Before;
    if (!(Monitor::Of(B.Hwm) == Want_) || B.Lpc.Read32(0xA0) != (GuardOn ? Rate | 3 : Rate)) {
      Finding("load: monitor " + Monitor::Of(B.Hwm).Text() + ", want " + Want_.Text() +
              "; register 0xA0 " + Hex(B.Lpc.Read32(0xA0)));
    }
    size_t Periodic = B.Smm.PeriodicHandlers().size(), Sx = B.Smm.SxHandlers().size();
    if (Periodic != (GuardOn ? 1u : 0u) || Sx != (Setup ? 5u : 0u)) {
      Finding("load: " + std::to_string(Periodic) + " periodic and " + std::to_string(Sx) +
              " Sx registrations");
    }
#ifndef FW_SNAPSHOT_FUZZ_HOST
    // From here on the OS may run: SMM code must not use boot services.
    B.Runner->SetReadyToBootPassed(true);
#endif
  }

  // Raises one SMI (or changes the hardware first) and checks what the handlers did.
  void Smi(Input &In) {
    uint8_t Op = In.Byte() & 15;
    if (Op == 8) {
      // The record lies outside SMRAM: what is written there must change nothing in SMM.
      size_t Offset = In.Byte() % kCommRecordSize, Length = std::min<size_t>(In.Byte(), kCommRecordSize - Offset);
      for (size_t At = 0; At < Length; At++) {
        uint8_t Value = In.Byte();
        if (Sent != nullptr) {
          static_cast<uint8_t *>(Sent)[Offset + At] = Value;
        }
      }
      return;
    }
    switch (Op & 7) {
    case 0:
      B.Hwm.Register(HWM_TEMP1) = In.Byte();
      B.Hwm.Register(HWM_TEMP_LIMIT) = In.Byte();
      B.Hwm.Register(HWM_LIMIT_BAND) = In.Byte();
      SelectIndex(In.Byte());
      Periodic([&] { B.Smm.FirePeriodicSmi(); }, !B.Smm.PeriodicHandlers().empty());
      return;
    case 7:
      Periodic([&] { B.Smm.FirePeriodicSmi(); }, !B.Smm.PeriodicHandlers().empty());
      return;
    case 1: {
      EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT Context{In.Bytes(8), In.Bytes(8), In.Bytes(8)};
      bool Any = !B.Smm.PeriodicHandlers().empty();
      Periodic([&] { if (Any) B.Smm.DispatchPeriodic(0, Context); }, Any);
      return;
    }
    case 2: {
      auto Type = (EFI_SLEEP_TYPE)(In.Byte() % 8);
      // Types 0, 1, 3, 4 and 5 are registered once each; 1, 3, 4 and 5 apply the setting.
      bool Applies = !B.Smm.SxHandlers().empty() && (Type == SxS1 || Type == SxS3 || Type == SxS4 || Type == SxS5);
      Sleep([&] { B.Smm.EnterSleepState(Type); }, Applies, "sleep entry S" + std::to_string((int)Type));
      return;
    }
    case 3: {
      uint8_t Which = In.Byte();
      EFI_SMM_SX_DISPATCH_CONTEXT Context{};
      // Every value the context's enumerations can hold, the ones no dispatcher
      // registers included (S2, 6 and 7; phase 2 and 3).
      uint32_t Type = (uint32_t)In.Byte() & 7, Phase = (uint32_t)In.Byte() & 3;
      std::memcpy(&Context.Type, &Type, 4);
      std::memcpy(&Context.Phase, &Phase, 4);
      size_t Count = B.Smm.SxHandlers().size();
      bool Applies = Count != 0 && (Type == 1 || Type == 3 || Type == 4 || Type == 5);
      Sleep([&] { if (Count != 0) B.Smm.DispatchSx(Which % Count, Context); }, Applies,
            "Sx handler with type " + Hex(Type) + " phase " + Hex(Phase));
      return;
    }
    case 4:
      B.Wake.Status = In.Byte();
      B.Wake.Enable = In.Byte();
      return;
    case 5:
      SelectIndex(In.Byte());
      return;
    case 6:
      B.Hwm.Register(0x02) = In.Byte();
      B.Hwm.Register(0x62) = In.Byte();
      return;
    }
  }

  template <typename F> void Periodic(F &&Raise, bool HandlerRuns) {
    Monitor Before = Monitor::Of(B.Hwm);
    uint8_t Index = B.Hwm.Index();
    size_t Start = B.Board.GetTrace().Size();
    Raise();
    std::string When = "periodic SMI with " + Before.Text();
    CheckNoFault(When);
    CheckAccesses(Start, When, true, Index);
    if (B.Hwm.Index() != Index) {
      Finding(When + ": index port " + Hex(B.Hwm.Index()) + " after the SMI, " + Hex(Index) + " before");
    }
    Monitor Want = HandlerRuns ? AfterTick(Before) : Before;
    if (!(Monitor::Of(B.Hwm) == Want)) {
      Finding(When + ": limit rule: " + Monitor::Of(B.Hwm).Text() + ", want " + Want.Text());
    }
    bool Posted = false;
    const std::vector<sim::Access> &All = B.Board.GetTrace().All();
    for (size_t At = Start; At < All.size(); At++) {
      Posted |= All[At].Address == kPostPort && All[At].Value == Before.T;
    }
    if (Posted != HandlerRuns) {
      Finding(When + ": the temperature " + std::string(HandlerRuns ? "never reached" : "reached") +
              " port 0x80");
    }
  }

  template <typename F> void Sleep(F &&Raise, bool Applies, const std::string &What) {
    uint8_t Status = B.Wake.Status, Enable = B.Wake.Enable, Index = B.Hwm.Index();
    size_t Start = B.Board.GetTrace().Size();
    Raise();
    std::string When = What + " (status " + Hex(Status) + ", enable " + Hex(Enable) + ")";
    CheckNoFault(When);
    CheckAccesses(Start, When, true, Index);
    // The status port clears the bits written as 1: writing back what was read with
    // the event bit set clears them all.
    uint8_t WantStatus = Status, WantEnable = Enable;
    if (Applies && WakeSetting == 0) {
      WantEnable = (uint8_t)(Enable & ~kWakeBit);
    } else if (Applies) {
      WantStatus = 0;
      WantEnable = (uint8_t)(Enable | kWakeBit);
    }
    if (B.Wake.Status != WantStatus || B.Wake.Enable != WantEnable || B.Hwm.Index() != Index) {
      Finding(When + ": wake rule: status " + Hex(B.Wake.Status) + " enable " + Hex(B.Wake.Enable) +
              ", want " + Hex(WantStatus) + " and " + Hex(WantEnable));
    }
  }

  Bench &B;
  uint8_t WakeSetting = 0;
  void *Sent = nullptr; // the record the sleep driver sent from outside SMM
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Bench &B = TheBench();
  B.Rollback();
  Input In{Data, Size};
  Run(B).Execute(In);
  return 0;
}
