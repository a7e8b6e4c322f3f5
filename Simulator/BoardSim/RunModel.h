// What one boardsim run found, as plain data. The simulation fills it while it boots
// the board; the views (text, report.json, report.html, the timeline) only present it,
// so the three reports cannot disagree.
#pragma once

#include "Scenario.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

// A module's entry point as the report shows it.
struct ModuleOutcome {
  std::string Module;
  std::string Phase;
  uint64_t Status = 0;
  bool Ran = false;       // false: the image could not be loaded
  std::string Note;
  bool Failed() const { return !Ran || (Status >> 63) != 0; }
};

// A module of the volume the dispatcher never ran in a phase: its dependency
// expression never held (or could not be read), as a real core lists the drivers it
// could not dispatch.
struct NotDispatchedModule {
  std::string Module;
  std::string Phase;
  std::string Reason;                // one line
  std::vector<std::string> WaitsFor; // by name where the GUID is known
};

// A call a consumer made through one of the modules' PPIs or protocols.
struct CallRecord {
  std::string Call;
  uint64_t Status = 0;
  std::optional<uint64_t> Value;
};

// The regulators' and the GPIO block's registers at one point of the boot.
struct PlatformState {
  std::string When; // "after PEI", "after DXE"
  uint8_t Up62[3] = {};
  uint8_t Isl6 = 0;
  uint8_t GpioUseSelect = 0, GpioIoSelect = 0, GpioLevel = 0;
};

struct NvramState {
  std::string Phase; // the boot that erased it and reset
  std::string Part;
  uint64_t Base = 0;
  uint32_t AreaBytes = 0;
  size_t ErasedBytes = 0;
  size_t BytesChangedOutside = 0;
  bool RtcPowerFailureBit = false;
  size_t Resets = 0;
};

struct SensorReading {
  std::string Sensor;
  uint64_t Value = 0;
  std::string Unit;
  uint64_t Status = 0;
};

// The hardware monitor's fan-control registers after ProgramFanControl.
struct FanControlState {
  uint8_t Arguments[4] = {}; // Start, Step, Fan1Floor, Fan2Floor
  std::map<uint8_t, uint8_t> Registers;
  // The two curves of a fan in the order they rise: the first group (0x?9..0x?6) when
  // this call wrote it, then the second group (0x?E..0x?A).
  std::vector<uint8_t> Curve(unsigned Fan) const;
  bool FirstGroupsWritten() const { return Arguments[0] != 0x23; }
};

struct ThermalRow {
  unsigned Smi = 0;
  uint8_t Temperature = 0, LimitBefore = 0, LimitAfter = 0, Band = 0;
  std::optional<uint64_t> PostCode;
  bool Updated() const { return LimitAfter != LimitBefore; }
};

struct SleepRow {
  unsigned State = 0;
  bool WakeEnable = false;
  uint8_t EnableBefore = 0, EnablePort = 0, StatusBefore = 0, StatusPort = 0;
  size_t PortAccesses = 0;
};

struct BootScriptRow {
  uint64_t Address = 0;
  unsigned WidthBits = 0;
  uint64_t Value = 0;
};

struct AnimationSummary {
  size_t FramesShown = 0;
  unsigned KeyPolls = 0;
  bool KeyForced = false;
  std::optional<size_t> FrameNotifyCalls, GetEnableCalls;
  std::optional<size_t> Blts;
  std::optional<bool> AreaClearedAtEnd;
  unsigned Passes = 0;
};

// One frame of the first pass as the screen showed it.
struct ShownFrame {
  uint32_t Width = 0, Height = 0;
  std::vector<uint32_t> Pixels; // 0x00RRGGBB
  uint32_t DelayMs = 0;         // the logo's graphic-control delay for this image, 0: none
};

struct StorageFunctionState {
  unsigned Function = 0;
  bool Present = false;
  std::vector<std::pair<std::string, std::string>> Registers; // "0x10" -> "0x0000E001"
};

struct StorageS3 {
  std::vector<StorageFunctionState> BeforeSuspend, AfterResume;
  size_t Replayed = 0;
};

// A stretch of the boot on one track of the timeline: an entry point, a call through a
// PPI or protocol, or an SMI handler run. It covers the hardware accesses with sequence
// numbers First .. End-1 (none when First == End).
struct Span {
  std::string Name;
  std::string Category; // "entry", "call", "smi"
  std::string Phase;
  std::string Track;    // the image whose accesses it covers
  size_t First = 0, End = 0;
};

// Source lines, functions and branches of one shipping image that ran in this boot
// (runs with --coverage): every line with code in the image, and those of the module's
// own sources; branches two per conditional jump (taken, not taken).
struct ImageCoverage {
  std::string Module;
  uint64_t Lines = 0, LinesRun = 0;
  uint64_t OwnLines = 0, OwnLinesRun = 0;
  uint64_t Functions = 0, FunctionsRun = 0;
  uint64_t Branches = 0, BranchesTaken = 0;
};

// What one function of a shipping image cost on the emulated processor (runs with
// --images efi): calls an image makes into another image count for the callee.
struct ImageCost {
  std::string Image;
  std::string Function;
  uint64_t Calls = 0;
  uint64_t Instructions = 0;
  uint64_t PortAccesses = 0;
};

struct RunModel {
  Scenario Scn;
  std::string Images = "host"; // "host", or "efi": the shipping images, emulated
  std::string ImageDir;        // where the images came from (a pattern: DIR/*.efi, DIR/*.so)
  unsigned Boots = 0;
  bool BootCompleted = false;
  std::vector<ModuleOutcome> Modules;
  std::vector<NotDispatchedModule> NotDispatched;
  // With --images efi: the flash image booted, and what its volume walk found wrong
  // (one line per file left out, with its flash offset).
  std::string FlashImage;
  std::vector<std::string> FlashProblems;
  std::vector<CallRecord> PeiConsumer, DxeConsumer;
  std::vector<PlatformState> Platform;
  std::optional<NvramState> Nvram;
  std::string VolumeFile; // the packed volume the files came from, when one was given
  std::optional<uint32_t> LpcDecode84, LpcPeriodicSmiA0;
  size_t SmramCopies = 0, PeriodicHandlers = 0, SleepHandlers = 0;
  struct Communication {
    size_t Records = 0;
    std::string LastImage;
    size_t LastBytes = 0;
    unsigned WakeSetting = 0;
  };
  std::optional<Communication> SmmCommunicate;
  bool HwMonitorInstalled = false;
  std::vector<SensorReading> Sensors;
  std::optional<FanControlState> FanControl;
  size_t BootScriptEntriesRecorded = 0;
  std::vector<BootScriptRow> BootScript;
  AnimationSummary Animation;
  std::vector<ShownFrame> FirstPass;
  size_t DxePoolLive = 0;
  std::vector<std::string> DxePoolErrors, DxeTplErrors;
  bool HwMonitorPresent = true;
  std::vector<ThermalRow> Thermal;
  std::vector<SleepRow> Sleep;
  std::optional<StorageS3> S3;
  size_t HardwareAccesses = 0;
  // Accesses per module within each phase: phase -> module -> count, in boot order.
  std::vector<std::pair<std::string, std::map<std::string, size_t>>> AccessesByPhase;
  std::vector<Span> Spans;
  std::vector<ImageCost> ImageCosts;     // with --images efi
  std::vector<std::string> ImageFaults;  // emulated runs a fault stopped
  std::vector<ImageCoverage> Coverage;   // with --coverage

  // The scenario's injected faults, in words; empty for a clean run.
  std::vector<std::string> InjectedFaults() const;
  // Module entries that failed or did not run.
  std::vector<const ModuleOutcome *> FailedModules() const;
  bool HasFaults() const;
};

// What booted, in one line: the flash image (its path) on the emulated processor, or the
// host images. Every view opens with it.
std::string Booted(const RunModel &M);

std::string Hex(uint64_t Value, int Digits = 0);
std::string StatusText(uint64_t Status);

} // namespace boardsim
