// report.json: the run as data, for scripts and for the tests.
#include "Views.h"

namespace boardsim {

using nlohmann::json;

namespace {

// Keeps one entry per function in the order received, those not present included, so the lists
// before suspend and after resume can be matched by function.
json Registers(const std::vector<StorageFunctionState> &Functions) {
  json Out = json::array();
  for (const StorageFunctionState &F : Functions) {
    json Regs = json::object();
    for (const auto &[Register, Value] : F.Registers) {
      Regs[Register] = Value;
    }
    Out.push_back({{"function", F.Function}, {"present", F.Present}, {"registers", Regs}});
  }
  return Out;
}

// The "value" key is left out when a record has none, so a script has to test for the key before
// reading it.
json Calls(const std::vector<CallRecord> &Records) {
  json Out = json::array();
  for (const CallRecord &C : Records) {
    json Call = {{"call", C.Call}, {"status", StatusText(C.Status)}};
    if (C.Value) {
      Call["value"] = *C.Value;
    }
    Out.push_back(Call);
  }
  return Out;
}

} // namespace

// The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the library's
// default would throw. Other non-ASCII text stays as UTF-8, since ensure_ascii is false. A
// negative Indent puts everything on one line.
std::string JsonText(const json &J, int Indent) {
  return J.dump(Indent, ' ', false, json::error_handler_t::replace);
}

// Fills the object section by section. Optional sections are left out instead of being set to
// null, and a boot that stopped early returns before the second half, so readers must not expect a
// fixed set of keys.
json ReportJson(const RunModel &M) {
  json J = json::object();
  // ScenarioToJson returns text, so it is parsed back to nest the scenario as an object; assigned
  // directly it would become one long string.
  J["scenario"] = json::parse(ScenarioToJson(M.Scn));
  J["booted"] = Booted(M);
  J["images"] = M.Images;
  J["boots"] = M.Boots;
  // Set to an empty array first, so a run without modules still has the key.
  J["modules"] = json::array();
  for (const ModuleOutcome &O : M.Modules) {
    // The status goes out twice, as 16 hex digits and as a name: 0x800000000000000E gets the name
    // EFI_NOT_FOUND. A status without a name has hex text in both.
    J["modules"].push_back({{"module", O.Module},
                            {"phase", O.Phase},
                            {"ran", O.Ran},
                            {"status", Hex(O.Status, 16)},
                            {"statusName", StatusText(O.Status)},
                            {"note", O.Note}});
  }
  J["notDispatched"] = json::array();
  for (const NotDispatchedModule &N : M.NotDispatched) {
    J["notDispatched"].push_back(
        {{"module", N.Module}, {"phase", N.Phase}, {"reason", N.Reason}, {"waitsFor", N.WaitsFor}});
  }
  if (!M.FlashImage.empty()) {
    J["flashImage"] = {{"file", M.FlashImage}, {"problems", M.FlashProblems}};
  }
  // Two different things: what the scenario was told to break, and which modules failed in the
  // run. Both lists are written even when empty.
  json Faults = {{"injected", M.InjectedFaults()}, {"failedModules", json::array()}};
  for (const ModuleOutcome *O : M.FailedModules()) {
    Faults["failedModules"].push_back({{"module", O->Module}, {"phase", O->Phase}});
  }
  J["faults"] = Faults;
  if (M.Nvram) {
    const NvramState &N = *M.Nvram;
    J["nvram"] = {{"part", N.Part},
                  {"erasedBytes", N.ErasedBytes},
                  {"areaBytes", N.AreaBytes},
                  {"allErased", N.ErasedBytes == N.AreaBytes},
                  {"bytesChangedOutside", N.BytesChangedOutside},
                  {"rtcPowerFailureBit", N.RtcPowerFailureBit},
                  {"resets", N.Resets}};
  }
  // The key depends on the kind of images, not on whether there is data: an empty array means an
  // efi run without counts, a missing key another kind of run.
  if (M.Images == "efi") {
    J["instructionCounts"] = json::array();
    for (const ImageCost &C : M.ImageCosts) {
      J["instructionCounts"].push_back({{"image", C.Image},
                                        {"function", C.Function},
                                        {"calls", C.Calls},
                                        {"instructions", C.Instructions},
                                        {"portAccesses", C.PortAccesses}});
    }
  }
  if (!M.ImageFaults.empty()) {
    J["imageFaults"] = M.ImageFaults;
  }
  if (!M.Coverage.empty()) {
    J["coverage"] = json::array();
    for (const ImageCoverage &C : M.Coverage) {
      J["coverage"].push_back({{"module", C.Module},
                               {"lines", C.Lines},
                               {"linesRun", C.LinesRun},
                               {"ownLines", C.OwnLines},
                               {"ownLinesRun", C.OwnLinesRun},
                               {"functions", C.Functions},
                               {"functionsRun", C.FunctionsRun},
                               {"branches", C.Branches},
                               {"branchesTaken", C.BranchesTaken}});
    }
  }
  // Everything from here on is left out when the boot did not complete, even keys such as
  // "accesses" that are otherwise written unconditionally.
  if (!M.BootCompleted) {
    return J;
  }
  J["peiConsumer"] = Calls(M.PeiConsumer);
  for (const PlatformState &P : M.Platform) {
    // The key "regulators" comes into being with the first state, so it is missing when Platform
    // is empty. A second state with the same When would replace the first.
    J["regulators"][P.When] = {{"up62", {P.Up62[0], P.Up62[1], P.Up62[2]}},
                               {"isl6", P.Isl6},
                               {"gpioUseSelect", P.GpioUseSelect},
                               {"gpioIoSelect", P.GpioIoSelect},
                               {"gpioLevel", P.GpioLevel}};
  }
  if (M.LpcDecode84) {
    J["lpcDecode84"] = Hex(*M.LpcDecode84, 8);
  }
  if (M.LpcPeriodicSmiA0) {
    J["lpcPeriodicSmiA0"] = Hex(*M.LpcPeriodicSmiA0, 8);
  }
  if (M.HwMonitorInstalled) {
    json Sensors = json::array();
    for (const SensorReading &R : M.Sensors) {
      Sensors.push_back({{"sensor", R.Sensor}, {"value", R.Value}, {"unit", R.Unit},
                         {"status", StatusText(R.Status)}});
    }
    J["sensors"] = Sensors;
  }
  if (M.FanControl) {
    json Fan = json::object();
    for (const auto &[Index, Value] : M.FanControl->Registers) {
      // JSON keys are strings, so register index 0xA9 becomes the key "0xA9".
      Fan[Hex(Index, 2)] = Value;
    }
    J["fanControlRegisters"] = Fan;
    // A curve has nine points or five, depending on which registers were written, so go by the
    // array's length.
    J["fanCurves"] = {{"fan1", M.FanControl->Curve(1)}, {"fan2", M.FanControl->Curve(2)}};
  }
  J["dxeConsumer"] = Calls(M.DxeConsumer);
  J["bootScript"] = json::array();
  for (const BootScriptRow &E : M.BootScript) {
    J["bootScript"].push_back({{"address", Hex(E.Address, 8)}, {"width", E.WidthBits}, {"value", E.Value}});
  }
  const AnimationSummary &A = M.Animation;
  json Animation = {{"framesShown", A.FramesShown},
                    {"keyPolls", A.KeyPolls},
                    {"keyForcedBySimulation", A.KeyForced},
                    {"passes", A.Passes}};
  // This counter and the three after it are optional: a missing key means that no value was
  // recorded, which is not the same as 0.
  if (A.FrameNotifyCalls) {
    Animation["frameNotifyCalls"] = *A.FrameNotifyCalls;
  }
  if (A.GetEnableCalls) {
    Animation["getEnableCalls"] = *A.GetEnableCalls;
  }
  if (A.Blts) {
    Animation["blts"] = *A.Blts;
  }
  if (A.AreaClearedAtEnd) {
    Animation["areaClearedAtEnd"] = *A.AreaClearedAtEnd;
  }
  Animation["firstPassDelaysMs"] = json::array();
  for (const ShownFrame &F : M.FirstPass) {
    Animation["firstPassDelaysMs"].push_back(F.DelayMs);
  }
  J["animation"] = Animation;
  J["dxePoolLive"] = M.DxePoolLive;
  J["dxePoolErrors"] = M.DxePoolErrors;
  J["dxeTplErrors"] = M.DxeTplErrors;
  J["thermalGuard"] = json::array();
  for (const ThermalRow &R : M.Thermal) {
    // "postCode" is null, not missing, when the row has none, so the rows share one set of keys.
    // Both branches are made json because the conditional operator needs a common type.
    J["thermalGuard"].push_back({{"smi", R.Smi},
                                 {"temperature", R.Temperature},
                                 {"limitBefore", R.LimitBefore},
                                 {"limitAfter", R.LimitAfter},
                                 {"band", R.Band},
                                 {"updated", R.Updated()},
                                 {"postCode", R.PostCode ? json(*R.PostCode) : json(nullptr)}});
  }
  J["sleep"] = json::array();
  for (const SleepRow &R : M.Sleep) {
    J["sleep"].push_back({{"state", R.State},
                          {"wakeEnable", R.WakeEnable},
                          {"enablePort", R.EnablePort},
                          {"statusPort", R.StatusPort},
                          {"portAccesses", R.PortAccesses}});
  }
  if (M.S3) {
    J["storageS3"] = {{"beforeSuspend", Registers(M.S3->BeforeSuspend)},
                      {"afterResume", Registers(M.S3->AfterResume)},
                      {"replayed", M.S3->Replayed}};
  }
  J["hardwareAccesses"] = M.HardwareAccesses;
  J["accesses"] = json::array();
  // Flattens the nested map into one list of rows, so a module seen in two phases gets two rows.
  for (const auto &[Phase, PerModule] : M.AccessesByPhase) {
    for (const auto &[Module, Count] : PerModule) {
      J["accesses"].push_back({{"phase", Phase}, {"module", Module}, {"count", Count}});
    }
  }
  return J;
}

} // namespace boardsim
