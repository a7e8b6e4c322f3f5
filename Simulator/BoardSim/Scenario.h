// A boardsim scenario: everything about the simulated board that a boot depends on.
// Read from JSON (every field optional; missing fields keep the defaults below),
// documented in docs/scenario.md.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardsim {

// A malformed scenario: names the field, e.g. "hardwareMonitor.fanCounts[1]".
struct ScenarioError : std::runtime_error {
  ScenarioError(const std::string &Field, const std::string &Problem)
      : std::runtime_error(Field + ": " + Problem), Field(Field) {}
  std::string Field;
};

struct SetupScenario {
  bool Present = true;
  size_t Size = 116;
  // Raw bytes, when given, replace the field values below (then padded or cut to Size).
  std::optional<std::vector<uint8_t>> Bytes;
  uint8_t ThermalGuardSelect = 0;
  uint16_t AnimatedLogoEnable = 1;
  uint8_t StorageControllerMode = 1;
  uint8_t SleepWakeEnable = 1;
};

struct HardwareMonitorScenario {
  // Temperature 1 at load and then at each periodic SMI (the last value repeats).
  std::vector<uint8_t> TemperatureProfile = {38, 41, 45, 52, 57, 55, 49, 44};
  uint8_t Temperature2 = 33;
  std::vector<uint16_t> FanCounts = {625, 750, 0x0FFF}; // fans 1..3; 0x0FFF: stopped
  // Raw register values for the seven voltage slots, in slot order (1..7).
  std::vector<uint8_t> VoltagesRaw = {0x96, 0x50, 0x76, 0x8C, 0xE6, 0xBE, 0x5E};
  bool Present = true; // false: nothing answers behind 0x295/0x296 (reads 0xFF)
};

struct FlashScenario {
  // One of: st, spansion, pmc, sst, macronix, winbond, unknown.
  std::string Part = "winbond";
  std::vector<unsigned> FailingBlocks; // 4 KiB block indices in the NVRAM area that refuse to erase
  bool DoneBitNeverSet = false;
};

struct PlatformScenario {
  bool PciRootBridge = true;
  bool Smbus = true;
  bool BootScriptSave = true;
  bool AnimationPlatform = true;
  uint16_t AnimationEnableWord = 1;
  bool ConsoleControl = true;
  bool GraphicsOutput = true;
  bool FirmwareVolume = true;
  bool SmmBase = true;
  bool PeriodicTimerDispatch = true;
  bool SxDispatch = true;
  bool ReadOnlyVariablePpi = true;
};

struct FaultScenario {
  unsigned FailAllocationNumber = 0; // the N-th AllocatePool of the DXE phase fails
  bool PciWriteFails = false;        // the DXE root bridge's Pci.Write fails
  bool SmbusFails = false;           // every SMBus transfer fails
  bool GetBootModeFails = false;
  size_t SetupGrowsOnRetry = 0;      // "Setup" grows by this many bytes on a re-read
};

struct Scenario {
  SetupScenario Setup;
  HardwareMonitorScenario HardwareMonitor;
  uint32_t CpuSignature = 0x000006FB;
  FlashScenario Flash;
  bool RtcPowerLost = false;
  uint16_t StorageClassWord[2] = {0x0106, 0xFFFF};
  PlatformScenario Platform;
  uint32_t ScreenWidth = 800, ScreenHeight = 600;
  std::string LogoFile;                  // empty: the embedded logo
  std::string FirmwareVolumeFile;        // a PI firmware volume to serve files from
  std::optional<unsigned> KeyAfterPolls = 3; // nullopt: no key ever (boot waits; capped)
  unsigned MaxPasses = 50;               // stop a run without key after this many passes
  unsigned PeriodicSmis = 8;
  std::vector<unsigned> SleepStates = {1, 3, 4, 5};
  bool S3Resume = true;
  // Fan control the consumer asks for: Start, Step, Fan1Floor, Fan2Floor.
  uint8_t FanControl[4] = {0x28, 0x05, 0x40, 0x80};
  FaultScenario Faults;
};

// Parses JSON text; throws ScenarioError naming the first bad field.
Scenario ParseScenario(const std::string &Json);
// The default scenario as JSON (what --print-scenario prints).
std::string ScenarioToJson(const Scenario &S);
// The bytes of the "Setup" variable the scenario describes.
std::vector<uint8_t> SetupBytes(const SetupScenario &Setup);

} // namespace boardsim
