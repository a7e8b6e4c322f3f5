// The readable report boardsim prints while the board boots.
#include "Views.h"

#include <cstdarg>
#include <cstdio>

namespace boardsim::text {

namespace {

// The attribute lets the compiler check the arguments against Fmt: parameter 1 is the format and
// the variable ones start at 2. It sits on a separate declaration because GCC does not accept it
// after the parameter list of a definition.
std::string Format(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
// Renders into a fixed buffer: vsnprintf writes at most 511 characters plus the terminator and
// cuts the rest. The return copies the buffer into a std::string before the buffer goes out of
// scope.
std::string Format(const char *Fmt, ...) {
  char Text[512];
  va_list Args;
  va_start(Args, Fmt);
  std::vsnprintf(Text, sizeof Text, Fmt, Args);
  va_end(Args);
  return Text;
}

std::string Heading(const std::string &Title) { return "\n== " + Title + "\n"; }

// Status is printed when Ran is set; otherwise the line says "not run". An empty Note leaves the
// brackets out altogether instead of printing "()".
std::string OutcomeLine(const ModuleOutcome &O) {
  std::string Text = "  " + O.Module + ": ";
  Text += O.Ran ? "entry returned " + StatusText(O.Status) : "not run";
  if (!O.Note.empty()) {
    Text += " (" + O.Note + ")";
  }
  return Text + "\n";
}

// Value is optional, and a call without one ends after its status. %02llX pads to two digits but
// does not cut, so 5 prints as 0x05 and 0x1234 prints in full.
std::string CallLine(const CallRecord &C) {
  std::string Text = "  " + C.Call + " -> " + StatusText(C.Status);
  if (C.Value) {
    // The cast makes the argument match %llX on platforms where a 64-bit type is unsigned long;
    // the casts further down serve the same purpose.
    Text += Format(", 0x%02llX", (unsigned long long)*C.Value);
  }
  return Text + "\n";
}

// Formats the first snapshot whose When equals the given text exactly. No match gives an empty
// string, so PeiConsumer and DxeConsumer can append the result without a test; their "after PEI"
// and "after DXE" must therefore stay equal to the names stored in the model.
std::string PlatformLine(const RunModel &M, const std::string &When) {
  for (const PlatformState &P : M.Platform) {
    if (P.When == When) {
      return Format("  Regulator 0x28: %02X %02X %02X   Regulator 0x46: %02X   GPIO use %02X, I/O "
                    "select %02X, level %02X  (%s)\n",
                    P.Up62[0], P.Up62[1], P.Up62[2], P.Isl6, P.GpioUseSelect, P.GpioIoSelect,
                    P.GpioLevel, When.c_str());
    }
  }
  return {};
}

std::string NvramLine(const NvramState &N) {
  // The range is printed with its last byte included, hence the - 1: base 0x1000 with 0x100 bytes
  // shows as 0x00001000..0x000010FF.
  return Format("  NVRAM 0x%08llX..0x%08llX: %zu of %u bytes erased; %zu bytes outside changed; "
                "RTC power-failure bit %s; %zu reset(s) so far\n",
                (unsigned long long)N.Base, (unsigned long long)(N.Base + N.AreaBytes - 1),
                N.ErasedBytes, N.AreaBytes, N.BytesChangedOutside,
                N.RtcPowerFailureBit ? "still set" : "clear", N.Resets);
}

// Lists the modules of one phase, first those with an outcome and then those not dispatched, each
// group in the model's order. Phase is compared as an exact string, so an unknown name yields no
// lines and no error.
std::string Outcomes(const RunModel &M, const std::string &Phase) {
  std::string Out;
  for (const ModuleOutcome &O : M.Modules) {
    if (O.Phase == Phase) {
      Out += OutcomeLine(O);
    }
  }
  for (const NotDispatchedModule &N : M.NotDispatched) {
    if (N.Phase == Phase) {
      Out += "  " + N.Module + ": not dispatched: " + N.Reason + "\n";
    }
  }
  return Out;
}

} // namespace

std::string Header(const RunModel &M) {
  std::string Out = "Booted " + Booted(M) + "\n";
  // The link-map line and the flash problems belong to an "efi" run; with another value of Images
  // the header is the first line alone.
  if (M.Images != "efi") {
    return Out;
  }
  Out += "  symbols from the link maps beside " + M.ImageDir + "\n";
  for (const std::string &Problem : M.FlashProblems) {
    Out += "  flash image: " + Problem + "\n";
  }
  return Out;
}

std::string PeiModules(const RunModel &M, const std::string &Phase) {
  // Any phase other than "pei" and "s3-resume" falls through to the last heading, so a new phase
  // name needs its own case here.
  std::string Out = Heading(Phase == "pei"         ? "PEI"
                            : Phase == "s3-resume" ? "S3 resume: PEI (boot mode 0x11)"
                                                   : "PEI (RTC power lost)");
  Out += Outcomes(M, Phase);
  // The NVRAM state carries the phase it belongs to and is printed in that section alone. The
  // presence test must come first, because an empty Nvram has no Phase to compare.
  if (M.Nvram && M.Nvram->Phase == Phase) {
    Out += NvramLine(*M.Nvram);
  }
  return Out;
}

// Walks the whole call list once per PPI, so calls come out grouped by PPI whatever order they
// were made in, and a call with none of the three prefixes is not printed. A PPI without a single
// call is reported as not installed.
std::string PeiConsumer(const RunModel &M) {
  std::string Out = Heading("PEI: a consumer calls the regulator and GPIO PPIs");
  const std::pair<const char *, const char *> Ppis[] = {{"UP62 ", "UP62_REGULATOR_PPI"},
                                                        {"ISL6 ", "ISL6_REGULATOR_PPI"},
                                                        {"GPIO ", "GPIO_OUTPUT_PPI"}};
  for (const auto &[Prefix, Name] : Ppis) {
    bool Any = false;
    for (const CallRecord &C : M.PeiConsumer) {
      // rfind with position 0 can match only at the start, so this is a starts-with test. The
      // trailing space in the prefix stops "UP62 " from matching a longer first word.
      if (C.Call.rfind(Prefix, 0) == 0) {
        Out += CallLine(C);
        Any = true;
      }
    }
    if (!Any) {
      Out += std::string("  ") + Name + " not installed\n";
    }
  }
  return Out + PlatformLine(M, "after PEI");
}

std::string Dxe(const RunModel &M) {
  std::string Out = Heading("DXE");
  if (!M.VolumeFile.empty()) {
    Out += "  Firmware volume: files served out of " + M.VolumeFile + "\n";
  }
  Out += "  PCI enumeration: root port 0:1C.4 forwards bus 1; storage controller resources assigned\n";
  Out += Outcomes(M, "dxe");
  // Both values share one line, so if either is missing the line is left out.
  if (M.LpcDecode84 && M.LpcPeriodicSmiA0) {
    Out += Format("  LPC bridge: decode range 0x84 = 0x%08X, periodic-SMI register 0xA0 = 0x%08X\n",
                  *M.LpcDecode84, *M.LpcPeriodicSmiA0);
  }
  Out += Format("  SMM: %zu image copies in SMRAM, %zu periodic and %zu sleep-state handlers registered\n",
                M.SmramCopies, M.PeriodicHandlers, M.SleepHandlers);
  if (M.SmmCommunicate) {
    const auto &C = *M.SmmCommunicate;
    Out += Format("  SMM communicate: %zu record(s); the last from %s, %zu bytes, wake setting %u\n",
                  C.Records, C.LastImage.c_str(), C.LastBytes, C.WakeSetting);
  }
  return Out;
}

std::string DxeConsumer(const RunModel &M) {
  std::string Out = Heading("Sensors (read through HW_MONITOR_PROTOCOL)");
  if (!M.HwMonitorInstalled) {
    Out += "  no hardware-monitor protocol installed\n";
  }
  for (const SensorReading &R : M.Sensors) {
    Out += Format("  %-14s %8llu %s\n", R.Sensor.c_str(), (unsigned long long)R.Value, R.Unit.c_str());
  }
  if (M.FanControl) {
    const FanControlState &F = *M.FanControl;
    // Looks a register up without inserting it; one that is not in the map reads as 0.
    auto Reg = [&](uint8_t Index) {
      auto It = F.Registers.find(Index);
      return It == F.Registers.end() ? 0u : (unsigned)It->second;
    };
    Out += Format("  ProgramFanControl(0x%02X, 0x%02X, 0x%02X, 0x%02X): processor byte 0x%02X, "
                  "steps 0x%02X\n",
                  F.Arguments[0], F.Arguments[1], F.Arguments[2], F.Arguments[3], Reg(0x67), Reg(0x98));
    for (unsigned Fan = 1; Fan <= 2; Fan++) {
      // The low nibble of the base is zero, so B | 9 equals B + 9. Fan 1 prints 0xA9 down to 0xA6,
      // then 0xAE down to 0xAA; fan 2 prints the same offsets from 0xB0.
      const unsigned B = Fan == 1 ? 0xA0 : 0xB0;
      Out += Format("    fan %u: %02X %02X %02X %02X | %02X %02X %02X %02X %02X\n", Fan, Reg(B | 9),
                    Reg(B | 8), Reg(B | 7), Reg(B | 6), Reg(B | 0xE), Reg(B | 0xD), Reg(B | 0xC),
                    Reg(B | 0xB), Reg(B | 0xA));
    }
  }
  Out += Heading("Regulators (through the DXE protocols)");
  // A first pass finds out which regulators were called, because the UP62 notice goes before the
  // calls and the ISL6 notice after them. Unlike in PeiConsumer, the calls themselves then print
  // in recorded order, neither grouped nor filtered.
  bool Up62 = false, Isl6 = false;
  for (const CallRecord &C : M.DxeConsumer) {
    Up62 |= C.Call.rfind("UP62 ", 0) == 0;
    Isl6 |= C.Call.rfind("ISL6 ", 0) == 0;
  }
  if (!Up62) {
    Out += "  UP62_REGULATOR_PROTOCOL not installed\n";
  }
  for (const CallRecord &C : M.DxeConsumer) {
    Out += CallLine(C);
  }
  if (!Isl6) {
    Out += "  ISL6_REGULATOR_PROTOCOL not installed\n";
  }
  return Out + PlatformLine(M, "after DXE");
}

std::string ReadyToBoot(const RunModel &M) {
  std::string Out = Heading("Ready to boot");
  Out += Format("  StorageModeDxe: %zu S3 boot-script entries recorded\n", M.BootScriptEntriesRecorded);
  const AnimationSummary &A = M.Animation;
  // FrameNotifyCalls is optional and prints as 0 when it is empty.
  Out += Format("  AnimatedLogoDxe: %zu frames shown at (100, 100) over %u key polls%s; %zu "
                "FrameNotify calls\n",
                A.FramesShown, A.KeyPolls, A.KeyForced ? " (the simulation pressed the key)" : "",
                A.FrameNotifyCalls.value_or(0));
  return Out;
}

std::string Smis(const RunModel &M) {
  std::string Out = Heading("Periodic SMIs (thermal guard)");
  if (!M.HwMonitorPresent) {
    Out += "  no hardware monitor on this board\n";
  }
  Out += "  SMI  temp  limit before -> after  band  port 0x80\n";
  for (const ThermalRow &R : M.Thermal) {
    // The nine spaces are as wide as "(updated)", which keeps the band column in place. The string
    // from Hex is a temporary that lives until the end of this statement, so its c_str() is still
    // valid while Format reads it.
    Out += Format("  %3u  %4u  %5u -> %-5u %s  %4u  %s\n", R.Smi, R.Temperature, R.LimitBefore,
                  R.LimitAfter, R.Updated() ? "(updated)" : "         ", R.Band,
                  R.PostCode ? Hex(*R.PostCode, 2).c_str() : "-");
  }
  return Out;
}

std::string Sleep(const RunModel &M) {
  std::string Out = Heading("Sleep-state entries (wake control)");
  for (const SleepRow &R : M.Sleep) {
    Out += Format("  S%u: wake enable bit %s (port 0x429 %02X -> %02X, port 0x421 %02X -> %02X, "
                  "%zu port accesses)\n",
                  R.State, R.WakeEnable ? "set" : "clear", R.EnableBefore, R.EnablePort,
                  R.StatusBefore, R.StatusPort, R.PortAccesses);
  }
  return Out;
}

std::string S3Replay(const RunModel &M) {
  // Without S3 data the section vanishes, heading included, so a caller can print the result
  // unconditionally.
  if (!M.S3) {
    return {};
  }
  const StorageS3 &S3 = *M.S3;
  std::string Out = Heading("S3 resume: boot script replay");
  Out += Format("  %zu entries replayed\n", S3.Replayed);
  // The two lists are paired by position, not by function number, so both must be in the same
  // order. The loop ends with the shorter list.
  for (size_t F = 0; F < S3.BeforeSuspend.size() && F < S3.AfterResume.size(); F++) {
    const StorageFunctionState &Before = S3.BeforeSuspend[F], &After = S3.AfterResume[F];
    if (!Before.Present) {
      // The state before suspend decides: a function absent then is skipped even if it is present
      // after resume.
      continue;
    }
    Out += Format("  function %u before suspend / after resume:\n", Before.Function);
    // Registers are paired by position too, and the printed name comes from the earlier snapshot.
    // Values are compared as text, so "0x1" and "0x01" would count as different.
    for (size_t R = 0; R < Before.Registers.size() && R < After.Registers.size(); R++) {
      const auto &[Register, Value] = Before.Registers[R];
      const std::string &Now = After.Registers[R].second;
      Out += Format("    %s  %s  %s%s\n", Register.c_str(), Value.c_str(), Now.c_str(),
                    Now == Value ? "" : "  (differs)");
    }
  }
  Out += "  (for a RAID or SATA function the script writes 0xA1 to register 0x41 after the dword at 0x40)\n";
  return Out;
}

// A run that did not complete opens with the notice and ends without the access count; the
// sections between them depend on their own data, not on completion.
std::string Summary(const RunModel &M) {
  std::string Out = M.BootCompleted ? "" : "The board kept resetting in PEI; the simulation stops here.\n";
  if (M.Images == "efi") {
    Out += Heading("Shipping images on the emulated processor (instructions per call)");
    for (const ImageCost &C : M.ImageCosts) {
      // Integer division drops the remainder: 1000 instructions over 3 calls print as 333. Zero
      // calls give 0 instead of a division by zero.
      uint64_t PerCall = C.Calls != 0 ? C.Instructions / C.Calls : 0;
      uint64_t PortsPerCall = C.Calls != 0 ? C.PortAccesses / C.Calls : 0;
      Out += Format("  %-26s %-28s %9llu instructions, %5llu port accesses per call (%llu call%s)\n",
                    C.Image.c_str(), C.Function.c_str(), (unsigned long long)PerCall,
                    (unsigned long long)PortsPerCall, (unsigned long long)C.Calls, C.Calls == 1 ? "" : "s");
    }
  }
  if (!M.Coverage.empty()) {
    Out += Heading("Source lines, functions and branches of the shipping images that ran (own sources; with the "
                   "library)");
    for (const ImageCoverage &C : M.Coverage) {
      Out += Format("  %-18s %4llu of %4llu own lines, %4llu of %4llu lines, %3llu of %3llu functions, "
                    "%4llu of %4llu branches\n",
                    C.Module.c_str(), (unsigned long long)C.OwnLinesRun, (unsigned long long)C.OwnLines,
                    (unsigned long long)C.LinesRun, (unsigned long long)C.Lines, (unsigned long long)C.FunctionsRun,
                    (unsigned long long)C.Functions, (unsigned long long)C.BranchesTaken,
                    (unsigned long long)C.Branches);
    }
  }
  if (!M.ImageFaults.empty()) {
    Out += Heading("Image runs stopped by a fault");
    for (const std::string &Fault : M.ImageFaults) {
      Out += "  " + Fault + "\n";
    }
  }
  if (!M.BootCompleted) {
    return Out;
  }
  return Out + "\n" + std::to_string(M.HardwareAccesses) + " hardware accesses recorded.\n";
}

} // namespace boardsim::text
