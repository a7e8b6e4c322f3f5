/*
 * Turns a scenario's JSON text into a Scenario and back, and lays out the bytes of the "Setup"
 * variable. ParseScenario starts from the struct's defaults and gives each JSON object a Reader,
 * which overwrites the fields that are present and remembers the keys it was asked for. Finish
 * compares the object with those keys, so it has to follow the last lookup on that object. A bad
 * value leaves as a ScenarioError with its dotted path, and no partly filled Scenario is returned.
 * ScenarioToJson writes the key names ParseScenario reads, so a key added to one belongs in the
 * other.
 */
#include "Scenario.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

namespace boardsim {

using nlohmann::json;

namespace {

// Walks one JSON object, knowing the path for error messages; Finish() rejects keys it
// does not know (a misspelt field would otherwise be silently ignored).
class Reader {
public:
  // Keeps a reference to the object, not a copy, so the parsed document must outlive the Reader.
  // The type check comes first because the lookups and Finish assume an object.
  Reader(const json &Object, std::string Path) : Object(Object), Path(std::move(Path)) {
    if (!Object.is_object()) {
      throw ScenarioError(Where(), "expected an object");
    }
  }
  // Rejects keys this reader never asked for: a misspelt field is an error.
  void Finish() const {
    // A key counts as known once it was looked up, whether or not its value was used. An unknown
    // key is rejected even when its value is null.
    for (const auto &[Key, Value] : Object.items()) {
      if (!Known.count(Key)) {
        throw ScenarioError(Join(Key), "unknown field");
      }
    }
  }

  // Registers the key before looking, so an optional field needs no other declaration. An explicit
  // null counts as absent and leaves the default in place. The pointer returned points into the
  // document.
  const json *Find(const std::string &Key) {
    Known.insert(Key);
    auto It = Object.find(Key);
    return It == Object.end() || It->is_null() ? nullptr : &*It;
  }

  // Leaves Out alone when the key is absent, which is how defaults survive. Max must fit in T,
  // since the cast after the range check would otherwise drop high bits unnoticed.
  template <typename T> void Unsigned(const std::string &Key, T &Out, uint64_t Max) {
    if (const json *V = Find(Key)) {
      Out = (T)ToUnsigned(*V, Join(Key), Max);
    }
  }
  void Bool(const std::string &Key, bool &Out) {
    if (const json *V = Find(Key)) {
      if (!V->is_boolean()) {
        throw ScenarioError(Join(Key), "expected true or false");
      }
      Out = V->get<bool>();
    }
  }
  void String(const std::string &Key, std::string &Out) {
    if (const json *V = Find(Key)) {
      if (!V->is_string()) {
        throw ScenarioError(Join(Key), "expected a string");
      }
      Out = V->get<std::string>();
    }
  }
  template <typename T>
  void UnsignedList(const std::string &Key, std::vector<T> &Out, uint64_t Max, size_t MinSize,
                    size_t MaxSize) {
    if (const json *V = Find(Key)) {
      if (!V->is_array()) {
        throw ScenarioError(Join(Key), "expected a list");
      }
      // Both bounds are inclusive, so equal ones demand an exact length: 3 and 3 for fanCounts.
      // The check precedes the clear, and a list that is given replaces the default entries
      // instead of adding to them.
      if (V->size() < MinSize || V->size() > MaxSize) {
        throw ScenarioError(Join(Key), "expected " + std::to_string(MinSize) + " to " +
                                           std::to_string(MaxSize) + " entries");
      }
      Out.clear();
      for (size_t Index = 0; Index < V->size(); Index++) {
        // The index goes into the path, so a bad second fan count is reported as
        // hardwareMonitor.fanCounts[1].
        Out.push_back((T)ToUnsigned((*V)[Index], Join(Key) + "[" + std::to_string(Index) + "]", Max));
      }
    }
  }
  std::string Join(const std::string &Key) const { return Path.empty() ? Key : Path + "." + Key; }
  std::string Where() const { return Path.empty() ? "(scenario)" : Path; }

  // Numbers may be written as JSON numbers or as "0x..." strings.
  static uint64_t ToUnsigned(const json &V, const std::string &Field, uint64_t Max) {
    uint64_t Value = 0;
    // The order of these tests matters: is_number_integer is also true for unsigned numbers, and
    // the parser stores non-negative integers as unsigned, so what reaches the second test is
    // negative. A fraction such as 3.5 falls through to the last branch.
    if (V.is_number_unsigned()) {
      Value = V.get<uint64_t>();
    } else if (V.is_number_integer()) {
      throw ScenarioError(Field, "must not be negative");
    } else if (V.is_string()) {
      const std::string &S = V.get_ref<const std::string &>();
      size_t Used = 0;
      try {
        // Base 0 takes the base from the prefix: "0x1F" is 31, "31" is 31, and "010" is octal 8.
        Value = std::stoull(S, &Used, 0);
      } catch (...) {
        Used = 0;
      }
      // stoull stops at the first character it cannot use, so "12abc" gives 12 with Used at 3;
      // comparing with the length of 5 rejects it. A failed conversion arrives here with Used at
      // 0.
      if (Used == 0 || Used != S.size()) {
        throw ScenarioError(Field, "expected a number, got \"" + S + "\"");
      }
    } else {
      throw ScenarioError(Field, "expected a number");
    }
    if (Value > Max) {
      throw ScenarioError(Field, "must be at most " + std::to_string(Max));
    }
    return Value;
  }

private:
  const json &Object;
  std::string Path;
  std::set<std::string> Known;
};

// The accepted spellings of flash.part, matched case-sensitively. The error text in ParseScenario
// repeats this list by hand, so change both together.
const char *const kParts[] = {"st", "spansion", "pmc", "sst", "macronix", "winbond", "unknown"};

// Digits is a minimum width, padded with zeros: 0x6FB with 8 digits gives "0x000006FB", which
// ToUnsigned reads back. RunModel.h declares a Hex with the same parameters in boardsim, so
// including it here would make these calls ambiguous.
std::string Hex(uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, (unsigned long long)Value);
  return Text;
}

} // namespace

Scenario ParseScenario(const std::string &Text) {
  json Root;
  try {
    Root = json::parse(Text);
  } catch (const json::parse_error &E) {
    throw ScenarioError("(scenario)", std::string("not valid JSON: ") + E.what());
  }
  Scenario S;
  Reader Top(Root, "");

  if (const json *V = Top.Find("setup")) {
    Reader R(*V, "setup");
    SetupScenario &Setup = S.Setup;
    R.Bool("present", Setup.Present);
    R.Unsigned("size", Setup.Size, 4096);
    // Bytes is created only when the list is given, because its mere presence makes SetupBytes
    // ignore the named fields.
    if (R.Find("bytes") != nullptr) {
      Setup.Bytes.emplace();
      R.UnsignedList("bytes", *Setup.Bytes, 0xFF, 0, 4096);
    }
    if (const json *F = R.Find("fields")) {
      Reader Fields(*F, "setup.fields");
      Fields.Unsigned("ThermalGuardSelect", Setup.ThermalGuardSelect, 0xFF);
      Fields.Unsigned("AnimatedLogoEnable", Setup.AnimatedLogoEnable, 0xFFFF);
      Fields.Unsigned("StorageControllerMode", Setup.StorageControllerMode, 0xFF);
      Fields.Unsigned("SleepWakeEnable", Setup.SleepWakeEnable, 0xFF);
      Fields.Finish();
    }
    R.Finish();
  }
  if (const json *V = Top.Find("hardwareMonitor")) {
    Reader R(*V, "hardwareMonitor");
    HardwareMonitorScenario &H = S.HardwareMonitor;
    R.Bool("present", H.Present);
    // At least one temperature is required, since the last one repeats once the profile runs out.
    R.UnsignedList("temperatureProfile", H.TemperatureProfile, 0xFF, 1, 100000);
    R.Unsigned("temperature2", H.Temperature2, 0xFF);
    R.UnsignedList("fanCounts", H.FanCounts, 0xFFFF, 3, 3);
    R.UnsignedList("voltagesRaw", H.VoltagesRaw, 0xFF, 7, 7);
    R.Finish();
  }
  Top.Unsigned("cpuSignature", S.CpuSignature, 0xFFFFFFFF);
  if (const json *V = Top.Find("flash")) {
    Reader R(*V, "flash");
    R.String("part", S.Flash.Part);
    // Runs even when the field is absent, so the default part must be in kParts too.
    if (std::find(std::begin(kParts), std::end(kParts), S.Flash.Part) == std::end(kParts)) {
      throw ScenarioError("flash.part", "unknown part \"" + S.Flash.Part +
                                            "\" (st, spansion, pmc, sst, macronix, winbond, "
                                            "unknown)");
    }
    R.UnsignedList("failingBlocks", S.Flash.FailingBlocks, 15, 0, 16);
    R.Bool("doneBitNeverSet", S.Flash.DoneBitNeverSet);
    R.Finish();
  }
  Top.Bool("rtcPowerLost", S.RtcPowerLost);
  if (const json *V = Top.Find("storage")) {
    Reader R(*V, "storage");
    R.Unsigned("function0ClassWord", S.StorageClassWord[0], 0xFFFF);
    R.Unsigned("function1ClassWord", S.StorageClassWord[1], 0xFFFF);
    R.Finish();
  }
  if (const json *V = Top.Find("platform")) {
    Reader R(*V, "platform");
    PlatformScenario &P = S.Platform;
    R.Bool("pciRootBridge", P.PciRootBridge);
    R.Bool("smbus", P.Smbus);
    R.Bool("bootScriptSave", P.BootScriptSave);
    R.Bool("animationPlatform", P.AnimationPlatform);
    R.Unsigned("animationEnableWord", P.AnimationEnableWord, 0xFFFF);
    R.Bool("consoleControl", P.ConsoleControl);
    R.Bool("graphicsOutput", P.GraphicsOutput);
    R.Bool("firmwareVolume", P.FirmwareVolume);
    R.Bool("smmBase", P.SmmBase);
    R.Bool("periodicTimerDispatch", P.PeriodicTimerDispatch);
    R.Bool("sxDispatch", P.SxDispatch);
    R.Bool("readOnlyVariablePpi", P.ReadOnlyVariablePpi);
    R.Finish();
  }
  if (const json *V = Top.Find("screen")) {
    Reader R(*V, "screen");
    R.Unsigned("width", S.ScreenWidth, 8192);
    R.Unsigned("height", S.ScreenHeight, 8192);
    R.Finish();
  }
  Top.String("logo", S.LogoFile);
  // A file name here, while platform.firmwareVolume is a bool; the two keys are independent.
  Top.String("firmwareVolume", S.FirmwareVolumeFile);
  if (const json *V = Top.Find("keyAfterPolls")) {
    // Only the string "never" clears the default; null counts as absent and keeps it. Other
    // strings go to ToUnsigned, so "0x10" means 16 polls.
    if (V->is_string() && V->get<std::string>() == "never") {
      S.KeyAfterPolls = std::nullopt;
    } else {
      S.KeyAfterPolls = (unsigned)Reader::ToUnsigned(*V, "keyAfterPolls", 1000000);
    }
  }
  Top.Unsigned("maxPasses", S.MaxPasses, 100000);
  Top.Unsigned("periodicSmis", S.PeriodicSmis, 100000);
  Top.UnsignedList("sleepStates", S.SleepStates, 5, 0, 64);
  Top.Bool("s3Resume", S.S3Resume);
  // UnsignedList works on vectors, so the array is copied out and back. Starting from the defaults
  // makes an absent key change nothing, and the exact length of 4 keeps the copy back within the
  // array.
  std::vector<uint8_t> FanControl(std::begin(S.FanControl), std::end(S.FanControl));
  Top.UnsignedList("fanControl", FanControl, 0xFF, 4, 4);
  std::copy(FanControl.begin(), FanControl.end(), S.FanControl);
  if (const json *V = Top.Find("faults")) {
    Reader R(*V, "faults");
    R.Unsigned("failAllocationNumber", S.Faults.FailAllocationNumber, 1000000);
    R.Bool("pciWriteFails", S.Faults.PciWriteFails);
    R.Bool("smbusFails", S.Faults.SmbusFails);
    R.Bool("getBootModeFails", S.Faults.GetBootModeFails);
    R.Unsigned("setupGrowsOnRetry", S.Faults.SetupGrowsOnRetry, 4096);
    R.Finish();
  }
  Top.Finish();
  return S;
}

std::string ScenarioToJson(const Scenario &S) {
  json J;
  // The JSON library turns a braced list of pairs that start with a string into an object, hence
  // the nested braces.
  J["setup"] = {{"present", S.Setup.Present},
                {"size", S.Setup.Size},
                {"fields",
                 {{"ThermalGuardSelect", S.Setup.ThermalGuardSelect},
                  {"AnimatedLogoEnable", S.Setup.AnimatedLogoEnable},
                  {"StorageControllerMode", S.Setup.StorageControllerMode},
                  {"SleepWakeEnable", S.Setup.SleepWakeEnable}}}};
  // Written only when set, because a "bytes" key read back would override the fields above.
  if (S.Setup.Bytes) {
    J["setup"]["bytes"] = *S.Setup.Bytes;
  }
  J["hardwareMonitor"] = {{"present", S.HardwareMonitor.Present},
                          {"temperatureProfile", S.HardwareMonitor.TemperatureProfile},
                          {"temperature2", S.HardwareMonitor.Temperature2},
                          {"fanCounts", S.HardwareMonitor.FanCounts},
                          {"voltagesRaw", S.HardwareMonitor.VoltagesRaw}};
  J["cpuSignature"] = Hex(S.CpuSignature, 8);
  J["flash"] = {{"part", S.Flash.Part},
                {"failingBlocks", S.Flash.FailingBlocks},
                {"doneBitNeverSet", S.Flash.DoneBitNeverSet}};
  J["rtcPowerLost"] = S.RtcPowerLost;
  J["storage"] = {{"function0ClassWord", Hex(S.StorageClassWord[0], 4)},
                  {"function1ClassWord", Hex(S.StorageClassWord[1], 4)}};
  const PlatformScenario &P = S.Platform;
  J["platform"] = {{"pciRootBridge", P.PciRootBridge},
                   {"smbus", P.Smbus},
                   {"bootScriptSave", P.BootScriptSave},
                   {"animationPlatform", P.AnimationPlatform},
                   {"animationEnableWord", P.AnimationEnableWord},
                   {"consoleControl", P.ConsoleControl},
                   {"graphicsOutput", P.GraphicsOutput},
                   {"firmwareVolume", P.FirmwareVolume},
                   {"smmBase", P.SmmBase},
                   {"periodicTimerDispatch", P.PeriodicTimerDispatch},
                   {"sxDispatch", P.SxDispatch},
                   {"readOnlyVariablePpi", P.ReadOnlyVariablePpi}};
  J["screen"] = {{"width", S.ScreenWidth}, {"height", S.ScreenHeight}};
  J["logo"] = S.LogoFile;
  J["firmwareVolume"] = S.FirmwareVolumeFile;
  J["keyAfterPolls"] = S.KeyAfterPolls ? json(*S.KeyAfterPolls) : json("never");
  J["maxPasses"] = S.MaxPasses;
  J["periodicSmis"] = S.PeriodicSmis;
  J["sleepStates"] = S.SleepStates;
  J["s3Resume"] = S.S3Resume;
  J["fanControl"] = std::vector<unsigned>(std::begin(S.FanControl), std::end(S.FanControl));
  J["faults"] = {{"failAllocationNumber", S.Faults.FailAllocationNumber},
                 {"pciWriteFails", S.Faults.PciWriteFails},
                 {"smbusFails", S.Faults.SmbusFails},
                 {"getBootModeFails", S.Faults.GetBootModeFails},
                 {"setupGrowsOnRetry", S.Faults.SetupGrowsOnRetry}};
  return J.dump(2) + "\n";
}

// Raw bytes win over the named fields and are fitted to Size: 200 bytes with Size 116 lose the
// last 84, and 10 bytes gain 106 zeros. Present is not consulted here.
std::vector<uint8_t> SetupBytes(const SetupScenario &Setup) {
  std::vector<uint8_t> Bytes;
  if (Setup.Bytes) {
    Bytes = *Setup.Bytes;
    Bytes.resize(Setup.Size, 0);
    return Bytes;
  }
  Bytes.assign(Setup.Size, 0);
  // Drops a write past the end, so a small Size yields a shortened variable: with Size 100 the
  // bytes at 108 and 115 are left out. The default of 116 just covers offset 115.
  auto Put = [&](size_t Offset, uint8_t Value) {
    if (Offset < Bytes.size()) {
      Bytes[Offset] = Value;
    }
  };
  Put(90, Setup.ThermalGuardSelect);
  // Stored low byte first: 0x0102 puts 0x02 at 96 and 0x01 at 97.
  Put(96, (uint8_t)Setup.AnimatedLogoEnable);
  Put(97, (uint8_t)(Setup.AnimatedLogoEnable >> 8));
  Put(108, Setup.StorageControllerMode);
  Put(115, Setup.SleepWakeEnable);
  return Bytes;
}

} // namespace boardsim
