/*
 * Starts firmware modules in the order their dependency expressions allow, and explains why the
 * others never ran. Each module has a Waiting record at the same index, and its Scheduled flag
 * keeps it from being started twice. The PEI loop starts a module as soon as its expression holds,
 * while the DXE dispatcher collects a batch, places BEFORE and AFTER drivers around their targets,
 * and then starts it. Both rescan until a pass finds nothing new, because a started module may
 * install what another waits for. Schedule only lifts an SOR hold; the driver starts in a later
 * pass of Dispatch.
 */
#include "Dispatcher.h"
#include "VariableStore.h" // EFI_GUID comparisons

#include <algorithm>

namespace sim {

namespace {

struct Waiting {
  // Empty when parsing failed; such a module is never started, and Error goes into its reason.
  std::optional<depex::Program> Program;
  std::string Error; // why the expression could not be read
  bool Scheduled = false;
  bool Requested = false; // an SOR hold cleared by Schedule
};

// What a file without a dependency section waits for: TRUE for a PEIM; every
// architectural protocol for a DXE driver.
std::vector<uint8_t> ImpliedDepex(depex::Grammar G) {
  if (G == depex::Grammar::Pei) {
    return {depex::True, depex::End};
  }
  std::vector<uint8_t> Bytes;
  for (const EFI_GUID &Guid : ArchitecturalProtocols()) {
    const auto *Raw = reinterpret_cast<const uint8_t *>(&Guid);
    Bytes.push_back(depex::Push);
    Bytes.insert(Bytes.end(), Raw, Raw + sizeof Guid);
    // AND follows each PUSH but the first, so the postfix stack never holds more than two values:
    // 13 GUIDs give 13 PUSH and 12 AND, leaving one value for END. Comparing addresses works
    // because ArchitecturalProtocols returns a reference to one static vector.
    if (&Guid != &ArchitecturalProtocols().front()) {
      Bytes.push_back(depex::And);
    }
  }
  Bytes.push_back(depex::End);
  return Bytes;
}

std::vector<Waiting> ParseAll(const std::vector<DispatchModule> &Modules, depex::Grammar G) {
  const std::vector<uint8_t> Implied = ImpliedDepex(G);
  std::vector<Waiting> Out(Modules.size());
  for (size_t Index = 0; Index < Modules.size(); Index++) {
    // Only a missing section gets the implied expression. A section that is present but empty goes
    // to Parse, which rejects it.
    const std::vector<uint8_t> &Bytes = Modules[Index].Depex ? *Modules[Index].Depex : Implied;
    Out[Index].Program = depex::Parse(Bytes, G, Out[Index].Error);
  }
  return Out;
}

bool Held(const Waiting &W) { return W.Program && W.Program->ScheduleOnRequest && !W.Requested; }

// BEFORE and AFTER programs are excluded because they have no condition of their own; only the
// dispatch of their target brings them in.
bool Holds(const Waiting &W, const DispatchHooks &H) {
  return W.Program && !W.Program->BeforeFile && !W.Program->AfterFile &&
         depex::Evaluate(*W.Program, H.Installed);
}

std::string Names(const std::vector<EFI_GUID> &Guids, const DispatchHooks &H) {
  std::string Text;
  for (const EFI_GUID &G : Guids) {
    Text += (Text.empty() ? "" : ", ") + H.Name(G);
  }
  return Text;
}

// Why a module that never ran did not: the GUIDs its expression pushes that are not
// there, else the expression itself (one that needs something absent, or FALSE).
NotDispatched Reason(const DispatchModule &M, const Waiting &W, const DispatchHooks &H,
                     const std::vector<DispatchModule> &Modules) {
  NotDispatched N{M.Name, {}, {}};
  if (!W.Program) {
    N.Reason = "its dependency expression is malformed (" + W.Error + ")";
    return N;
  }
  const depex::Program &P = *W.Program;
  if (P.BeforeFile || P.AfterFile) {
    const EFI_GUID &Target = P.BeforeFile ? *P.BeforeFile : *P.AfterFile;
    // Tells a target that is present but never ran from one that no module in the list carries as
    // its file name.
    bool InVolume = std::any_of(Modules.begin(), Modules.end(),
                                [&](const DispatchModule &O) { return O.File == Target; });
    N.WaitsFor = {Target};
    N.Reason = std::string(P.BeforeFile ? "BEFORE " : "AFTER ") + H.Name(Target) + ": " +
               (InVolume ? "that driver was never dispatched" : "no such file in the volume");
    return N;
  }
  for (const EFI_GUID &G : P.Guids) {
    // A GUID that the expression pushes twice is listed once.
    if (!H.Installed(G) && std::find(N.WaitsFor.begin(), N.WaitsFor.end(), G) == N.WaitsFor.end()) {
      N.WaitsFor.push_back(G);
    }
  }
  // Judged by what is installed now, so that a driver held by SOR also reports its expression when
  // that fails too.
  bool Holds = depex::Evaluate(P, H.Installed);
  if (!M.Depex) {
    N.Reason = "no dependency section: waits for every architectural protocol (" + Names(N.WaitsFor, H) +
               " missing)";
    return N;
  }
  std::string Expression = depex::Describe(P, H.Name);
  std::string Missing = Names(N.WaitsFor, H);
  if (Held(W)) {
    N.Reason = "scheduled on request (SOR) and nothing called Schedule for it" +
               (Holds ? std::string() : "; its expression waits too (" + Expression + ")");
  } else if (!N.WaitsFor.empty()) {
    // The expression is added only when it says more than the list: a single PUSH gives "waits for
    // A", while A AND B with only A absent gives "waits for A (A AND B)".
    N.Reason = "waits for " + Missing + (Expression == Missing ? "" : " (" + Expression + ")");
  } else {
    // Every pushed GUID is present here, so the cause lies in the logic, such as FALSE or NOT of
    // an installed GUID.
    N.Reason = "its dependency expression never holds (" + Expression + ")";
  }
  return N;
}

std::vector<NotDispatched> Remaining(const std::vector<DispatchModule> &Modules,
                                     const std::vector<Waiting> &State, const DispatchHooks &H) {
  std::vector<NotDispatched> Out;
  for (size_t Index = 0; Index < Modules.size(); Index++) {
    if (!State[Index].Scheduled) {
      Out.push_back(Reason(Modules[Index], State[Index], H, Modules));
    }
  }
  return Out;
}

} // namespace

std::vector<NotDispatched> DispatchPei(const std::vector<DispatchModule> &Modules, const DispatchHooks &H) {
  std::vector<Waiting> State = ParseAll(Modules, depex::Grammar::Pei);
  // If the first module needs what the second installs, pass one starts the second, pass two the
  // first, and pass three starts nothing and ends the loop. Each earlier pass marks at least one
  // module, so the loop is finite.
  for (bool Ran = true; Ran;) {
    Ran = false;
    for (size_t Index = 0; Index < Modules.size(); Index++) {
      if (!State[Index].Scheduled && Holds(State[Index], H)) {
        State[Index].Scheduled = true;
        Ran = true;
        H.Start(Index);
      }
    }
  }
  return Remaining(Modules, State, H);
}

const std::vector<EFI_GUID> &ArchitecturalProtocols() {
  static const std::vector<EFI_GUID> Guids = {
      {0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}}, // security
      {0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}}, // CPU
      {0x26BACCB2, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}}, // metronome
      {0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}}, // timer
      {0x665E3FF6, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}, // BDS
      {0x665E3FF5, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}, // watchdog timer
      {0xB7DFB4E1, 0x052F, 0x449F, {0x87, 0xBE, 0x98, 0x18, 0xFC, 0x91, 0xB7, 0x33}}, // runtime
      {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}}, // variable
      {0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}}, // variable write
      {0x5053697E, 0x2CBC, 0x4819, {0x90, 0xD9, 0x05, 0x80, 0xDE, 0xEE, 0x57, 0x54}}, // capsule
      {0x1DA97072, 0xBDDC, 0x4B30, {0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A}}, // monotonic counter
      {0x27CFAC88, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}, // reset
      {0x27CFAC87, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}, // real time clock
  };
  return Guids;
}

struct DxeDispatcher::State {
  std::vector<DispatchModule> Modules;
  DispatchHooks H;
  std::vector<Waiting> W;
  bool Running = false;
};

DxeDispatcher::DxeDispatcher(std::vector<DispatchModule> Modules, DispatchHooks H)
    : S(std::make_unique<State>()) {
  // Must come before the move on the next line, which takes the module list away.
  S->W = ParseAll(Modules, depex::Grammar::Dxe);
  S->Modules = std::move(Modules);
  S->H = std::move(H);
}

// Defined here because unique_ptr needs the complete State type to delete it.
DxeDispatcher::~DxeDispatcher() = default;

EFI_STATUS DxeDispatcher::Dispatch() {
  // Refuses a Dispatch call made by a driver that this dispatcher is starting. Nothing is lost,
  // since the outer call rescans after its batch.
  if (S->Running) {
    return EFI_ALREADY_STARTED;
  }
  S->Running = true;
  const std::vector<DispatchModule> &Modules = S->Modules;
  std::vector<Waiting> &State = S->W;
  const DispatchHooks &H = S->H;
  bool Ran = false;
  std::vector<size_t> Schedule;
  // A driver goes on the schedule with its BEFORE drivers ahead and its AFTER drivers
  // behind, each of them with its own (a chain of BEFOREs nests).
  std::function<void(size_t)> Insert = [&](size_t Index) {
    // Marked before the scans below, so the nested Insert calls skip this module.
    State[Index].Scheduled = true;
    auto Around = [&](bool BeforeIt) {
      for (size_t Other = 0; Other < Modules.size(); Other++) {
        const Waiting &W = State[Other];
        if (W.Scheduled || !W.Program) {
          continue;
        }
        const std::optional<EFI_GUID> &Target = BeforeIt ? W.Program->BeforeFile : W.Program->AfterFile;
        if (Target && *Target == Modules[Index].File) {
          Insert(Other);
        }
      }
    };
    // If B is BEFORE D, C is BEFORE B and A is AFTER D, inserting D first inserts B, which first
    // inserts C, and the schedule becomes C, B, D, A.
    Around(true);
    Schedule.push_back(Index);
    Around(false);
  };
  try {
    for (bool Found = true; Found;) {
      Found = false;
      for (size_t Index = 0; Index < Modules.size(); Index++) {
        const Waiting &W = State[Index];
        // No driver starts during this scan, so one that needs a protocol from this batch waits
        // for the next pass.
        if (!W.Scheduled && !Held(W) && Holds(W, H)) {
          Insert(Index);
          Found = true;
        }
      }
      std::vector<size_t> Run;
      // Leaves Schedule empty for the next pass, so no batch is started again.
      Run.swap(Schedule);
      for (size_t Index : Run) {
        Ran = true;
        H.Start(Index);
      }
    }
  } catch (...) {
    // An exception from a hook, such as a stop of the board, passes on to the caller. Without this
    // reset, later calls would get EFI_ALREADY_STARTED. Scheduled marks stay set.
    S->Running = false;
    throw;
  }
  S->Running = false;
  // Success means that this call started at least one driver, not that none is left waiting.
  return Ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeDispatcher::Schedule(const EFI_GUID &File) {
  for (size_t Index = 0; Index < S->Modules.size(); Index++) {
    Waiting &W = S->W[Index];
    // A driver without SOR, one already requested and one already scheduled do not match, so a
    // second request for the same file returns EFI_NOT_FOUND.
    if (S->Modules[Index].File == File && !W.Scheduled && Held(W)) {
      W.Requested = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Waiting has no untrusted state, so there is no file to promote, whatever the GUID.
EFI_STATUS DxeDispatcher::Trust(const EFI_GUID &) { return EFI_NOT_FOUND; }

// The sim:: prefix is needed: inside the class, the plain name would find this member instead of
// the free function.
std::vector<NotDispatched> DxeDispatcher::Remaining() const { return sim::Remaining(S->Modules, S->W, S->H); }

std::vector<NotDispatched> DispatchDxe(const std::vector<DispatchModule> &Modules, const DispatchHooks &H) {
  DxeDispatcher D(Modules, H);
  // The status can be dropped because modules that did not run show up in Remaining.
  D.Dispatch();
  return D.Remaining();
}

} // namespace sim
