// boardsim: boots the simulated board with the firmware's host images and reports
// what each module did.
#include "Include/HwMonitor.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Devices/HardwareMonitor.h"

#include <cstdio>
#include <exception>

namespace {

const EFI_GUID kHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;

int Boot() {
  sim::Board Board;
  sim::DxeCore Core(Board);
  auto &Monitor = Board.Own<sim::HardwareMonitor>(Board);
  auto &Lpc = Board.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  Board.AddPci(&Lpc);

  // A warm board: two temperatures, three fans, seven supply rails.
  const struct {
    uint8_t Index, Value;
  } Readings[] = {{0x72, 42}, {0x74, 35}, {0xA0, 0x02}, {0xA1, 0x71}, {0xB0, 0x03}, {0xB1, 0x20},
                  {0xC0, 0x0F}, {0xC1, 0xFF}, {0x20, 0x58}, {0x21, 0xD0}, {0x22, 0x5E},
                  {0x23, 0xE6}, {0x24, 0x7C}, {0x25, 0x8C}, {0x26, 0xBE}};
  for (const auto &R : Readings) {
    Monitor.Register(R.Index) = R.Value;
  }

  std::printf("== DXE\n");
  Board.SetPhase("dxe");
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Core.LoadAndStart("HwMonitorDxe", sim::ImageLoader::ImagePath("HwMonitorDxe"),
                                        "HwMonitorEntry", &Handle);
  std::printf("HwMonitorDxe: entry returned %#llx; LPC decode 0x84 = %#010x\n",
              (unsigned long long)Status, Lpc.Read32(0x84));
  auto *Hwm = static_cast<HW_MONITOR_PROTOCOL *>(Core.FindOnHandle(Handle, kHwMonitorGuid));
  if (Hwm == nullptr) {
    std::printf("HwMonitorDxe: no protocol installed\n");
    return 1;
  }

  std::printf("\n== Sensors (through HW_MONITOR_PROTOCOL)\n");
  const struct {
    const char *Label;
    HW_MONITOR_READ HW_MONITOR_PROTOCOL::*Slot;
    const char *Unit;
  } Rows[] = {
      {"Temperature 1", &HW_MONITOR_PROTOCOL::ReadTemperature1, "C"},
      {"Temperature 2", &HW_MONITOR_PROTOCOL::ReadTemperature2, "C"},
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
  Board.SetPhase("consumer");
  for (const auto &Row : Rows) {
    UINT64 Value = 0;
    Core.AsImage("consumer", [&] { (Hwm->*Row.Slot)(Hwm, &Value); });
    std::printf("  %-14s %8llu %s\n", Row.Label, (unsigned long long)Value, Row.Unit);
  }
  std::printf("\n%zu hardware accesses recorded.\n", Board.GetTrace().Size());
  return 0;
}

} // namespace

int main() {
  try {
    return Boot();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "boardsim: %s\n", E.what());
    return 1;
  }
}
