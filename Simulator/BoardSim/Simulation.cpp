#include "Simulation.h"

#include "Include/HwMonitor.h"
#include "Include/SetupConfiguration.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/PeiCore.h"
#include "Simulator/Devices/HardwareMonitor.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace boardsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID_VALUE;
const EFI_GUID kHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;
const EFI_GUID kRootBridgeGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;

std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, (unsigned long long)Value);
  return Text;
}

std::string StatusText(uint64_t Status) {
  if (Status == 0) {
    return "EFI_SUCCESS";
  }
  static const char *const Names[] = {nullptr,
                                      "EFI_LOAD_ERROR",
                                      "EFI_INVALID_PARAMETER",
                                      "EFI_UNSUPPORTED",
                                      "EFI_BAD_BUFFER_SIZE",
                                      "EFI_BUFFER_TOO_SMALL",
                                      "EFI_NOT_READY",
                                      "EFI_DEVICE_ERROR",
                                      "EFI_WRITE_PROTECTED",
                                      "EFI_OUT_OF_RESOURCES",
                                      "EFI_VOLUME_CORRUPTED",
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      "EFI_NOT_FOUND"};
  uint64_t Code = Status & ~(1ULL << 63);
  if ((Status >> 63) != 0 && Code < sizeof Names / sizeof Names[0] && Names[Code] != nullptr) {
    return Names[Code];
  }
  return Hex(Status);
}

} // namespace

// The board's devices, kept together so each phase can reach them.
struct Simulation::Devices {
  sim::HardwareMonitor *Hwm = nullptr;
  sim::PciConfigSpace *Lpc = nullptr;
};

Simulation::Simulation(Scenario Scn, Options Opt)
    : S(std::move(Scn)), O(std::move(Opt)), Board(std::make_unique<sim::Board>()),
      Dev(std::make_unique<Devices>()) {}

Simulation::~Simulation() = default;

void Simulation::Line(const std::string &Text) {
  Out += Text + "\n";
  if (O.Echo) {
    std::printf("%s\n", Text.c_str());
    std::fflush(stdout);
  }
}

void Simulation::Heading(const std::string &Text) {
  Line("");
  Line("== " + Text);
}

void Simulation::Outcome(const std::string &Module, const std::string &Phase, uint64_t Status,
                         bool Ran, const std::string &Note) {
  Modules.push_back({Module, Phase, Status, Ran, Note});
  std::string Text = "  " + Module + ": ";
  Text += Ran ? "entry returned " + StatusText(Status) : "not run";
  if (!Note.empty()) {
    Text += " — " + Note;
  }
  Line(Text);
  Json["modules"].push_back({{"module", Module},
                             {"phase", Phase},
                             {"ran", Ran},
                             {"status", Hex(Status, 16)},
                             {"statusName", StatusText(Status)},
                             {"note", Note}});
}

void Simulation::BuildBoard() {
  sim::Board &B = *Board;
  B.Cpu().Cpuid[1] = {S.CpuSignature, 0, 0, 0};
  Dev->Lpc = &B.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  B.AddPci(Dev->Lpc);
  if (S.HardwareMonitor.Present) {
    Dev->Hwm = &B.Own<sim::HardwareMonitor>(B);
    sim::HardwareMonitor &H = *Dev->Hwm;
    H.Register(0x72) = S.HardwareMonitor.TemperatureProfile.front();
    H.Register(0x74) = S.HardwareMonitor.Temperature2;
    const uint8_t FanRegisters[3] = {0xA0, 0xB0, 0xC0};
    for (int Fan = 0; Fan < 3; Fan++) {
      H.Register(FanRegisters[Fan]) = (uint8_t)(S.HardwareMonitor.FanCounts[Fan] >> 8);
      H.Register(FanRegisters[Fan] + 1) = (uint8_t)S.HardwareMonitor.FanCounts[Fan];
    }
    // Voltage slots 1..7 read registers 0x21, 0x20, 0x24, 0x25, 0x23, 0x26, 0x22.
    const uint8_t VoltageRegisters[7] = {0x21, 0x20, 0x24, 0x25, 0x23, 0x26, 0x22};
    for (int Slot = 0; Slot < 7; Slot++) {
      H.Register(VoltageRegisters[Slot]) = S.HardwareMonitor.VoltagesRaw[Slot];
    }
  }
  if (S.Setup.Present) {
    B.Variables().Set(SETUP_VARIABLE_NAME, kSetupGuid, SetupBytes(S.Setup));
  }
  B.Variables().GrowOnRetry(S.Faults.SetupGrowsOnRetry);
}

void Simulation::RunPei(bool S3Resume) {
  (void)S3Resume;
}

void Simulation::RunDxe() {
  sim::Board &B = *Board;
  sim::DxeCore Core(B);
  B.SetPhase("dxe");
  Heading("DXE");
  if (!S.Platform.PciRootBridge) {
    Core.HideProtocol(kRootBridgeGuid);
  }
  if (S.Faults.PciWriteFails) {
    Core.FailPciWrite(EFI_DEVICE_ERROR);
  }
  if (S.Faults.FailAllocationNumber != 0) {
    Core.FailAllocation(S.Faults.FailAllocationNumber);
  }

  auto Start = [&](const std::string &Name, const std::string &Entry, EFI_HANDLE *Handle) {
    try {
      EFI_STATUS Status = Core.LoadAndStart(Name, sim::ImageLoader::ImagePath(Name), Entry, Handle);
      Outcome(Name, "dxe", Status, true);
      return true;
    } catch (const std::exception &E) {
      Outcome(Name, "dxe", 0, false, E.what());
      return false;
    }
  };

  EFI_HANDLE HwmHandle = nullptr;
  Start("HwMonitorDxe", "HwMonitorEntry", &HwmHandle);
  Json["lpcDecode84"] = Hex(Dev->Lpc->Read32(0x84), 8);

  // A consumer of the hardware-monitor protocol, outside this firmware.
  B.SetPhase("consumer");
  auto *Hwm = static_cast<HW_MONITOR_PROTOCOL *>(Core.Find(kHwMonitorGuid));
  Heading("Sensors (through HW_MONITOR_PROTOCOL)");
  if (Hwm == nullptr) {
    Line("  no hardware-monitor protocol installed");
  } else {
    const struct {
      const char *Label;
      HW_MONITOR_READ HW_MONITOR_PROTOCOL::*Slot;
      const char *Unit;
    } Rows[] = {
        {"Temperature 1", &HW_MONITOR_PROTOCOL::ReadTemperature1, "°C"},
        {"Temperature 2", &HW_MONITOR_PROTOCOL::ReadTemperature2, "°C"},
        {"Fan 1", &HW_MONITOR_PROTOCOL::ReadFanSpeed1, "RPM"},
        {"Fan 2", &HW_MONITOR_PROTOCOL::ReadFanSpeed2, "RPM"},
        {"Fan 3", &HW_MONITOR_PROTOCOL::ReadFanSpeed3, "RPM"},
        {"Voltage 1", &HW_MONITOR_PROTOCOL::ReadVoltage1, "mV"},
        {"Voltage 2", &HW_MONITOR_PROTOCOL::ReadVoltage2, "mV"},
        {"Voltage 3", &HW_MONITOR_PROTOCOL::ReadVoltage3, "mV"},
        {"Voltage 4", &HW_MONITOR_PROTOCOL::ReadVoltage4, "mV"},
        {"Voltage 5", &HW_MONITOR_PROTOCOL::ReadVoltage5, "mV"},
        {"Voltage 6", &HW_MONITOR_PROTOCOL::ReadVoltage6, "mV"},
        {"Voltage 7", &HW_MONITOR_PROTOCOL::ReadVoltage7, "mV"},
    };
    json Sensors = json::array();
    for (const auto &Row : Rows) {
      UINT64 Value = 0;
      EFI_STATUS Status = Core.AsImage("consumer", [&] { return (Hwm->*Row.Slot)(Hwm, &Value); });
      char Text[96];
      std::snprintf(Text, sizeof Text, "  %-14s %8llu %s", Row.Label, (unsigned long long)Value,
                    Row.Unit);
      Line(Text);
      Sensors.push_back({{"sensor", Row.Label}, {"value", Value}, {"unit", Row.Unit},
                         {"status", StatusText(Status)}});
    }
    Json["sensors"] = Sensors;
    Core.AsImage("consumer", [&] {
      return Hwm->ProgramFanControl(Hwm, S.FanControl[0], S.FanControl[1], S.FanControl[2],
                                    S.FanControl[3]);
    });
    if (Dev->Hwm != nullptr) {
      std::string Regs;
      json FanJson;
      for (uint8_t Index : {0x67, 0x94, 0x96, 0x98, 0x9B, 0xA3, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
                            0xAC, 0xAD, 0xAE, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE}) {
        FanJson[Hex(Index, 2)] = Hex(Dev->Hwm->Register(Index), 2);
      }
      Json["fanControlRegisters"] = FanJson;
      char Text[160];
      std::snprintf(Text, sizeof Text,
                    "  ProgramFanControl(%#x, %#x, %#x, %#x): 0x67=%#04x 0x98=%#04x fan 1 %02X %02X "
                    "%02X %02X | %02X %02X %02X %02X %02X",
                    S.FanControl[0], S.FanControl[1], S.FanControl[2], S.FanControl[3],
                    Dev->Hwm->Register(0x67), Dev->Hwm->Register(0x98), Dev->Hwm->Register(0xA9),
                    Dev->Hwm->Register(0xA8), Dev->Hwm->Register(0xA7), Dev->Hwm->Register(0xA6),
                    Dev->Hwm->Register(0xAE), Dev->Hwm->Register(0xAD), Dev->Hwm->Register(0xAC),
                    Dev->Hwm->Register(0xAB), Dev->Hwm->Register(0xAA));
      Line(Text);
    }
  }

  size_t Leaks = Core.LiveAllocations();
  Json["dxePoolLive"] = Leaks;
  Json["dxePoolErrors"] = Core.PoolErrors();
}

void Simulation::WriteFiles() {
  if (!O.WriteFiles) {
    return;
  }
  fs::create_directories(O.OutDir);
  std::ofstream(fs::path(O.OutDir) / "report.json") << Json.dump(2) << "\n";
  if (O.WriteTrace) {
    std::ofstream(fs::path(O.OutDir) / "trace.jsonl") << Board->GetTrace().ToJsonLines();
  }
  Line("");
  Line("Wrote " + (fs::path(O.OutDir) / "report.json").string() +
       (O.WriteTrace ? " and trace.jsonl" : ""));
}

int Simulation::Run() {
  Json = json::object();
  Json["modules"] = json::array();
  Json["scenario"] = json::parse(ScenarioToJson(S));
  BuildBoard();
  RunPei(false);
  RunDxe();
  Json["hardwareAccesses"] = Board->GetTrace().Size();
  Line("");
  Line(std::to_string(Board->GetTrace().Size()) + " hardware accesses recorded.");
  WriteFiles();
  return 0;
}

} // namespace boardsim
