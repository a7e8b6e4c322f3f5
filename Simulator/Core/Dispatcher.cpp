#include "Dispatcher.h"
#include "VariableStore.h" // EFI_GUID comparisons

#include <algorithm>

namespace sim {

namespace {

struct Waiting {
  std::optional<depex::Program> Program;
  std::string Error; // why the expression could not be read
  bool Scheduled = false;
};

std::vector<Waiting> ParseAll(const std::vector<DispatchModule> &Modules, depex::Grammar G) {
  static const std::vector<uint8_t> kTrue = {depex::True, depex::End};
  std::vector<Waiting> Out(Modules.size());
  for (size_t Index = 0; Index < Modules.size(); Index++) {
    const std::vector<uint8_t> &Bytes = Modules[Index].Depex ? *Modules[Index].Depex : kTrue;
    Out[Index].Program = depex::Parse(Bytes, G, Out[Index].Error);
  }
  return Out;
}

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
    bool InVolume = std::any_of(Modules.begin(), Modules.end(),
                                [&](const DispatchModule &O) { return O.File == Target; });
    N.WaitsFor = {Target};
    N.Reason = std::string(P.BeforeFile ? "BEFORE " : "AFTER ") + H.Name(Target) + ": " +
               (InVolume ? "that driver was never dispatched" : "no such file in the volume");
    return N;
  }
  for (const EFI_GUID &G : P.Guids) {
    if (!H.Installed(G) && std::find(N.WaitsFor.begin(), N.WaitsFor.end(), G) == N.WaitsFor.end()) {
      N.WaitsFor.push_back(G);
    }
  }
  bool Holds = depex::Evaluate(P, H.Installed);
  std::string Expression = depex::Describe(P, H.Name);
  std::string Missing = Names(N.WaitsFor, H);
  if (P.ScheduleOnRequest && Holds) {
    N.Reason = "scheduled on request (SOR) and nothing asked: this core offers no Schedule";
  } else if (!N.WaitsFor.empty()) {
    N.Reason = "waits for " + Missing + (Expression == Missing ? "" : " (" + Expression + ")");
  } else {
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

std::vector<NotDispatched> DispatchDxe(const std::vector<DispatchModule> &Modules, const DispatchHooks &H) {
  std::vector<Waiting> State = ParseAll(Modules, depex::Grammar::Dxe);
  std::vector<size_t> Schedule;
  // A driver goes on the schedule with its BEFORE drivers ahead and its AFTER drivers
  // behind, each of them with its own (a chain of BEFOREs nests).
  std::function<void(size_t)> Insert = [&](size_t Index) {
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
    Around(true);
    Schedule.push_back(Index);
    Around(false);
  };
  for (bool Found = true; Found;) {
    Found = false;
    for (size_t Index = 0; Index < Modules.size(); Index++) {
      const Waiting &W = State[Index];
      if (!W.Scheduled && !(W.Program && W.Program->ScheduleOnRequest) && Holds(W, H)) {
        Insert(Index);
        Found = true;
      }
    }
    std::vector<size_t> Run;
    Run.swap(Schedule);
    for (size_t Index : Run) {
      H.Start(Index);
    }
  }
  return Remaining(Modules, State, H);
}

} // namespace sim
