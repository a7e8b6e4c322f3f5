// An SMI between HwMonitorDxe's index write and its data access: the thermal guard's
// handler runs there (and rewrites the limit, moving the index to 0x62), and every
// protocol function still reads and writes the registers it selected. Each function
// runs twice on fresh boards, without and with the SMIs, and the two runs must agree.
#include "Include/HwMonitor.h"
#include "Include/HwMonitorRegisters.h"
#include "SmmFixture.h"

using namespace simtest;

namespace {

const EFI_GUID kHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;

struct Function {
  const char *Name;
  EFI_STATUS (*Call)(HW_MONITOR_PROTOCOL *P, UINT64 *Value);
};

#define READ_SLOT(Slot) {#Slot, [](HW_MONITOR_PROTOCOL *P, UINT64 *V) { return P->Slot(P, V); }}
const Function kFunctions[] = {
    READ_SLOT(ReadTemperature1), READ_SLOT(ReadTemperature2), READ_SLOT(ReadFanSpeed1),
    READ_SLOT(ReadFanSpeed2),    READ_SLOT(ReadFanSpeed3),    READ_SLOT(ReadVoltage1),
    READ_SLOT(ReadVoltage2),     READ_SLOT(ReadVoltage3),     READ_SLOT(ReadVoltage4),
    READ_SLOT(ReadVoltage5),     READ_SLOT(ReadVoltage6),     READ_SLOT(ReadVoltage7),
    {"WriteTemperatureLimit",
     [](HW_MONITOR_PROTOCOL *P, UINT64 *) { return P->WriteTemperatureLimit(P, 0x5A); }},
    {"ProgramFanControl (normal branch)",
     [](HW_MONITOR_PROTOCOL *P, UINT64 *) { return P->ProgramFanControl(P, 0x28, 5, 0x40, 0x80); }},
    {"ProgramFanControl (Start 0x23)",
     [](HW_MONITOR_PROTOCOL *P, UINT64 *) { return P->ProgramFanControl(P, 0x23, 5, 0x10, 0x90); }},
};
#undef READ_SLOT
void PrintTo(const Function &F, std::ostream *Out) { *Out << F.Name; }

enum class Smi { None, ThermalGuard, IndexLeftMoved };

struct Outcome {
  EFI_STATUS Status = 0;
  UINT64 Value = 0;
  std::vector<sim::Access> Own;        // HwMonitorDxe's accesses, outside SMM
  std::array<uint8_t, 256> Registers{};
  size_t DataAccesses = 0;
  size_t SmmAccesses = 0;
  size_t PeriodicSmis = 0;
};

// One call of F on a freshly booted board with both drivers loaded.
Outcome Boot(const Function &F, Smi Mode) {
  sim::Board B;
  sim::DxeCore C(B);
  sim::SmmCore S(C);
  auto &Hwm = B.Own<sim::HardwareMonitor>(B);
  auto &Lpc = B.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  B.AddPci(&Lpc);
  // Every register distinct from 0x62, where an unrestored index would leave reads.
  for (int Index = 0; Index < 256; Index++) {
    Hwm.Register((uint8_t)Index) = (uint8_t)(Index ^ 0x5A);
  }
  static const EFI_GUID SetupGuid = SETUP_VARIABLE_GUID_VALUE;
  C.SetVariable(SETUP_VARIABLE_NAME, SetupGuid, SetupRecord(SETUP_CONFIGURATION_MAX_SIZE));
  gSmmBase = nullptr;
  gSmst = nullptr;

  EFI_HANDLE HwmImage = nullptr;
  EXPECT_EQ(C.LoadAndStart("HwMonitorDxe", sim::ImageLoader::ImagePath("HwMonitorDxe"),
                           "HwMonitorEntry", &HwmImage),
            EFI_SUCCESS);
  EXPECT_EQ(C.LoadAndStart("ThermalGuardSmm", sim::ImageLoader::ImagePath("ThermalGuardSmm"),
                           "ThermalGuardEntry"),
            EFI_SUCCESS);
  EXPECT_EQ(S.PeriodicHandlers().size(), 1u);
  auto *Protocol = static_cast<HW_MONITOR_PROTOCOL *>(C.FindOnHandle(HwmImage, kHwMonitorGuid));

  if (Mode == Smi::ThermalGuard) {
    B.InjectSmiBefore(
        [](const sim::Access &A) {
          return A.Image == "HwMonitorDxe" && A.Kind == sim::AccessKind::Io &&
                 A.Address == HWM_DATA_PORT;
        },
        [&] {
          // A limit below the reading: each SMI rewrites it, ending on register 0x62.
          Hwm.Register(HWM_TEMP_LIMIT) = 0;
          S.FirePeriodicSmi();
        });
  } else if (Mode == Smi::IndexLeftMoved) {
    // A handler that selects 0x62 and leaves it so.
    B.InjectSmiBefore(
        [](const sim::Access &A) {
          return A.Image == "HwMonitorDxe" && A.Kind == sim::AccessKind::Io &&
                 A.Address == HWM_DATA_PORT;
        },
        [&] { B.IoWrite(HWM_INDEX_PORT, 1, HWM_LIMIT_CONTROL_B); });
  }

  size_t From = B.GetTrace().Size();
  Outcome Out;
  C.AsImage("consumer", [&] { Out.Status = F.Call(Protocol, &Out.Value); });
  B.ClearSmiInjection();
  for (const sim::Access &A : HardwareAccesses(B.GetTrace(), From)) {
    if (A.Smm) {
      Out.SmmAccesses++;
    } else {
      Out.Own.push_back(A);
      Out.DataAccesses += A.Address == HWM_DATA_PORT;
    }
  }
  for (int Index = 0; Index < 256; Index++) {
    Out.Registers[Index] = Hwm.Register((uint8_t)Index);
  }
  Out.PeriodicSmis = S.SmiCount();
  return Out;
}

std::vector<Expect> AsExpected(const std::vector<sim::Access> &Accesses) {
  std::vector<Expect> Out;
  for (const sim::Access &A : Accesses) {
    Out.push_back({A.Kind, A.Dir, A.Address, A.Value, A.Width, A.Command});
  }
  return Out;
}

class SmiInjection : public ::testing::TestWithParam<Function> {};

TEST_P(SmiInjection, GuardSmiBetweenIndexAndDataChangesNothing) {
  Outcome Quiet = Boot(GetParam(), Smi::None);
  Outcome Interrupted = Boot(GetParam(), Smi::ThermalGuard);

  // The SMIs really came: one before every data access, each rewriting the limit.
  ASSERT_GT(Quiet.DataAccesses, 0u);
  EXPECT_EQ(Interrupted.PeriodicSmis, Quiet.DataAccesses);
  EXPECT_EQ(Interrupted.SmmAccesses, Quiet.DataAccesses * 19);

  EXPECT_EQ(Interrupted.Status, EFI_SUCCESS);
  EXPECT_EQ(Interrupted.Value, Quiet.Value);
  // Same registers selected, same values read and written, in the same order.
  EXPECT_TRUE(SameSequence(Interrupted.Own, AsExpected(Quiet.Own)));
  // The guard's own registers end as the load left them: the limit it rewrote is
  // back at T + 2, or holds what WriteTemperatureLimit wrote after the SMI.
  EXPECT_EQ(Interrupted.Registers, Quiet.Registers);
}

TEST_P(SmiInjection, AHandlerThatMovesTheIndexWouldBeCaught) {
  // The same comparison fails for a handler that does not put the index back.
  Outcome Quiet = Boot(GetParam(), Smi::None);
  Outcome Broken = Boot(GetParam(), Smi::IndexLeftMoved);
  bool Same = Broken.Value == Quiet.Value && Broken.Registers == Quiet.Registers &&
              SameSequence(Broken.Own, AsExpected(Quiet.Own));
  EXPECT_FALSE(Same);
}

INSTANTIATE_TEST_SUITE_P(EveryProtocolFunction, SmiInjection, ::testing::ValuesIn(kFunctions),
                         [](const auto &Info) { return "Slot" + std::to_string(Info.index); });

} // namespace
