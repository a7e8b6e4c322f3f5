/*
 * Derives from a recorded run what the reports put into words: what was booted, status codes as
 * names, a fan's curve, the faults the scenario asked for and the modules that failed. The
 * RunModel methods here are const and work their answers out anew on each call, so no stored
 * result has to be kept in step with the data. HasFaults builds on InjectedFaults and
 * FailedModules and adds the problems the run itself recorded. Hex also serves StatusText as the
 * fallback for codes without a name.
 */
#include "RunModel.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace boardsim {

std::string Booted(const RunModel &M) {
  if (M.Images == "efi") {
    return "the flash image " + M.FlashImage + " on the emulated processor (the shipping UEFI images)";
  }
  return "the host images " + M.ImageDir + " on the simulated board, no flash image (--images efi boots one)";
}

// Digits is a minimum, filled up with zeros; a wider value is not cut, so Hex(0x1A2, 2) gives
// "0x1A2". The buffer has ample room for the 16 digits of a 64-bit value.
std::string Hex(uint64_t Value, int Digits) {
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
  // The top bit marks an error and the rest is the code: 0x8000000000000007 gives 7,
  // EFI_DEVICE_ERROR. A plain 7 lacks the bit and comes out as hex, as do the gaps at 11 to 13 and
  // codes above 14. The range test must come before Names is indexed.
  uint64_t Code = Status & ~(1ULL << 63);
  if ((Status >> 63) != 0 && Code < std::size(Names) && Names[Code] != nullptr) {
    return Names[Code];
  }
  return Hex(Status);
}

// The register number is the fan's block combined with a low digit: for fan 1, 0xA0 and 0x9 give
// 0xA9. Any Fan other than 1 reads block 0xB0. A register without a recorded value counts as 0, so
// later points keep their places.
std::vector<uint8_t> FanControlState::Curve(unsigned Fan) const {
  const uint8_t Block = Fan == 1 ? 0xA0 : 0xB0;
  std::vector<uint8_t> Points;
  auto Add = [&](uint8_t Register) {
    auto It = Registers.find((uint8_t)(Block | Register));
    Points.push_back(It == Registers.end() ? 0 : It->second);
  };
  // With these four points the curve has nine, without them five; for fan 1 the order is 0xA9 down
  // to 0xA6, then 0xAE down to 0xAA.
  if (FirstGroupsWritten()) {
    for (uint8_t Register : {0x9, 0x8, 0x7, 0x6}) {
      Add(Register);
    }
  }
  for (uint8_t Register : {0xE, 0xD, 0xC, 0xB, 0xA}) {
    Add(Register);
  }
  return Points;
}

std::vector<std::string> RunModel::InjectedFaults() const {
  std::vector<std::string> Out;
  const FaultScenario &F = Scn.Faults;
  if (F.FailAllocationNumber != 0) {
    Out.push_back("AllocatePool call " + std::to_string(F.FailAllocationNumber) + " of DXE fails");
  }
  if (F.PciWriteFails) {
    Out.push_back("the root bridge's Pci.Write fails");
  }
  if (F.SmbusFails) {
    Out.push_back("every SMBus transfer fails (the regulators do not acknowledge)");
  }
  if (F.GetBootModeFails) {
    Out.push_back("GetBootMode fails");
  }
  if (F.SetupGrowsOnRetry != 0) {
    Out.push_back("\"Setup\" grows by " + std::to_string(F.SetupGrowsOnRetry) + " bytes on a re-read");
  }
  for (unsigned Block : Scn.Flash.FailingBlocks) {
    Out.push_back("NVRAM block " + std::to_string(Block) + " refuses to erase");
  }
  if (Scn.Flash.DoneBitNeverSet) {
    Out.push_back("the SPI controller's done bit never comes");
  }
  const PlatformScenario &P = Scn.Platform;
  // The flags say what is present, so a false one yields a line. A new platform switch needs a row
  // here, or switching it off will not be listed or counted by HasFaults.
  const std::pair<bool, const char *> Missing[] = {
      {P.PciRootBridge, "EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL"},
      {P.Smbus, "the SMBus PPI and protocol"},
      {P.BootScriptSave, "EFI_BOOT_SCRIPT_SAVE_PROTOCOL"},
      {P.AnimationPlatform, "ANIMATION_PLATFORM_PROTOCOL"},
      {P.ConsoleControl, "EFI_CONSOLE_CONTROL_PROTOCOL"},
      {P.GraphicsOutput, "EFI_GRAPHICS_OUTPUT_PROTOCOL"},
      {P.FirmwareVolume, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
      {P.SmmBase, "EFI_SMM_BASE_PROTOCOL"},
      {P.PeriodicTimerDispatch, "EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL"},
      {P.SxDispatch, "EFI_SMM_SX_DISPATCH_PROTOCOL"},
      {P.ReadOnlyVariablePpi, "EFI_PEI_READ_ONLY_VARIABLE_PPI"},
  };
  for (const auto &[Present, Name] : Missing) {
    if (!Present) {
      Out.push_back(std::string(Name) + " is missing");
    }
  }
  if (!Scn.HardwareMonitor.Present) {
    Out.push_back("no hardware monitor answers behind 0x295/0x296");
  }
  if (!Scn.Setup.Present) {
    Out.push_back("no \"Setup\" variable");
  }
  return Out;
}

// The pointers lead into Modules, so they hold only as long as this RunModel lives and its Modules
// is not changed.
std::vector<const ModuleOutcome *> RunModel::FailedModules() const {
  std::vector<const ModuleOutcome *> Out;
  for (const ModuleOutcome &M : Modules) {
    if (M.Failed()) {
      Out.push_back(&M);
    }
  }
  return Out;
}

// An injected fault is enough for true, even when every module coped with it. Consumer calls count
// as failed when the top bit of their status is set, so warnings do not.
bool RunModel::HasFaults() const {
  bool CallFailed = false;
  for (const auto *Consumer : {&PeiConsumer, &DxeConsumer}) {
    for (const CallRecord &C : *Consumer) {
      CallFailed |= (C.Status >> 63) != 0;
    }
  }
  return !InjectedFaults().empty() || !FailedModules().empty() || CallFailed || !ImageFaults.empty() ||
         !NotDispatched.empty() || !FlashProblems.empty() ||
         !DxePoolErrors.empty() ||
         !DxeTplErrors.empty() || !BootCompleted;
}

} // namespace boardsim
