/*
 * Fires the configured periodic SMIs and sleep entries and turns each into one result row. Both
 * runs note the trace length, trigger the event, then scan only the accesses added since, so a row
 * never counts an earlier event's traffic. Hardware state is sampled on both sides of the trigger,
 * which fixes the order of the steps.
 */
#include "SimulationParts.h"

namespace boardsim {

// ---------------------------------------------------------------------------
// SMIs and sleep entries

void Simulation::RunSmis() {
  sim::Board &B = *Board;
  B.SetPhase("smi");
  M.HwMonitorPresent = Dev->Hwm != nullptr;
  const auto &Profile = S.HardwareMonitor.TemperatureProfile;
  for (unsigned Index = 0; Index < S.PeriodicSmis; Index++) {
    ThermalRow Row;
    Row.Smi = Index + 1;
    // Entry 0 is passed over, and the last entry repeats once the profile runs out: with three
    // values, SMIs 1 to 4 read entries 1, 2, 2 and 2. The profile needs at least one value, as
    // size() - 1 would wrap on an empty one.
    Row.Temperature = Profile[std::min<size_t>(Index + 1, Profile.size() - 1)];
    if (Dev->Hwm != nullptr) {
      // Set before the SMI fires, so that its handlers meet the new temperature.
      Dev->Hwm->Register(0x72) = Row.Temperature;
      Row.LimitBefore = Dev->Hwm->Register(0x82);
    }
    size_t From = B.GetTrace().Size();
    Dev->Smm->FirePeriodicSmi();
    // A set, so an image with several handlers gets one span, not one per handler.
    std::set<std::string> Images;
    for (const auto &Handler : Dev->Smm->PeriodicHandlers()) {
      Images.insert(Handler.Image);
    }
    for (const std::string &Image : Images) {
      M.Spans.push_back({"periodic SMI " + std::to_string(Row.Smi), "smi", "smi", Image, From, B.GetTrace().Size()});
    }
    for (size_t At = From; At < B.GetTrace().Size(); At++) {
      const sim::Access &A = B.GetTrace().All()[At];
      if (A.Kind == sim::AccessKind::Io && A.Dir == sim::Direction::Write && A.Address == 0x80) {
        // A later write overwrites an earlier one, so the row keeps the last value written to port
        // 0x80.
        Row.PostCode = A.Value;
      }
    }
    Row.LimitAfter = Dev->Hwm ? Dev->Hwm->Register(0x82) : 0;
    // The band is the high nibble: a register value of 0x30 gives 3.
    Row.Band = Dev->Hwm ? (uint8_t)(Dev->Hwm->Register(0x6D) >> 4) : 0;
    M.Thermal.push_back(Row);
  }
  Emit(text::Smis(M));
}

void Simulation::RunSleep() {
  sim::Board &B = *Board;
  B.SetPhase("sleep");
  for (unsigned State : S.SleepStates) {
    SleepRow Row;
    Row.State = State;
    Row.StatusBefore = Dev->Wake->Status;
    Row.EnableBefore = Dev->Wake->Enable;
    size_t From = B.GetTrace().Size();
    Dev->Smm->EnterSleepState((EFI_SLEEP_TYPE)State);
    // Only the handlers registered for this state's entry ran.
    std::set<std::string> Images;
    for (const auto &Handler : Dev->Smm->SxHandlers()) {
      if (Handler.Context.Type == State && Handler.Context.Phase == SxEntry) {
        Images.insert(Handler.Image);
      }
    }
    for (const std::string &Image : Images) {
      M.Spans.push_back({"S" + std::to_string(State) + " entry SMI", "smi", "sleep", Image, From, B.GetTrace().Size()});
    }
    for (size_t At = From; At < B.GetTrace().Size(); At++) {
      const sim::Access &A = B.GetTrace().All()[At];
      // Adds 1 for each matching access, reads and writes alike.
      Row.PortAccesses += A.Kind == sim::AccessKind::Io && (A.Address == 0x421 || A.Address == 0x429);
    }
    Row.WakeEnable = (Dev->Wake->Enable & 0x08) != 0;
    Row.EnablePort = Dev->Wake->Enable;
    Row.StatusPort = Dev->Wake->Status;
    M.Sleep.push_back(Row);
  }
  Emit(text::Sleep(M));
}

} // namespace boardsim
