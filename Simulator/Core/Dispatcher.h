// The order in which a PI core runs the modules of a volume, from their dependency
// expressions, for both phases:
// - PEI: passes over the files in order; a PEIM whose expression holds runs at once, so
//   a PPI it installs counts for the PEIMs after it, and passes repeat until one runs
//   nothing.
// - DXE: each pass first evaluates every waiting driver in file order and puts those
//   whose expression holds on the schedule, each with the drivers that name it in
//   BEFORE just ahead of it and those that name it in AFTER just behind; then the
//   schedule runs. A leading SOR holds a driver until the DXE services' Schedule names
//   its file (from a driver's entry point or the platform), then its expression counts.
//   A driver without a dependency section waits for every architectural protocol.
// What never runs is returned with the reason and the GUIDs it waits for.
#pragma once

#include "Depex.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct DispatchModule {
  std::string Name;
  EFI_GUID File{};
  std::optional<std::vector<uint8_t>> Depex; // nullopt: the file has no dependency section
};

struct NotDispatched {
  std::string Module;
  std::string Reason;                // one line, GUIDs by name
  std::vector<EFI_GUID> WaitsFor;    // the PPIs/protocols (or files) it waits for
};

struct DispatchHooks {
  std::function<bool(const EFI_GUID &)> Installed;  // is a PPI/protocol there now
  std::function<std::string(const EFI_GUID &)> Name; // a GUID as the report names it
  std::function<void(size_t Index)> Start;           // load and run Modules[Index]
};

// The architectural protocols a DXE core needs before it leaves the DXE phase, as the
// platform specification lists them: what a DXE driver without a dependency section
// waits for (the optional status-code and second security protocols are not among them).
const std::vector<EFI_GUID> &ArchitecturalProtocols();

// A PEIM without a dependency section runs as if it had TRUE.
std::vector<NotDispatched> DispatchPei(const std::vector<DispatchModule> &Modules, const DispatchHooks &H);

// The DXE dispatcher with the services a DXE services table offers over it.
class DxeDispatcher {
public:
  DxeDispatcher(std::vector<DispatchModule> Modules, DispatchHooks H);
  ~DxeDispatcher();
  DxeDispatcher(const DxeDispatcher &) = delete;
  DxeDispatcher &operator=(const DxeDispatcher &) = delete;

  // Dispatch: passes until nothing more can be scheduled. EFI_NOT_FOUND when nothing
  // ran, EFI_ALREADY_STARTED when called from a driver this dispatch started.
  EFI_STATUS Dispatch();
  // Schedule: clears the SOR hold of File. EFI_NOT_FOUND when no driver of that name
  // is held by its SOR.
  EFI_STATUS Schedule(const EFI_GUID &File);
  // Trust: promotes File from the untrusted state. The core has no security
  // architectural protocol that could put a file there, so always EFI_NOT_FOUND.
  EFI_STATUS Trust(const EFI_GUID &File);
  // What never ran, and why.
  std::vector<NotDispatched> Remaining() const;

private:
  struct State;
  std::unique_ptr<State> S;
};

// One dispatch of Modules (a DxeDispatcher's Dispatch, then its Remaining).
std::vector<NotDispatched> DispatchDxe(const std::vector<DispatchModule> &Modules, const DispatchHooks &H);

} // namespace sim
