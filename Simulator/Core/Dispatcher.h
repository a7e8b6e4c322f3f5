// The order in which a PI core runs the modules of a volume, from their dependency
// expressions, for both phases:
// - PEI: passes over the files in order; a PEIM whose expression holds runs at once, so
//   a PPI it installs counts for the PEIMs after it, and passes repeat until one runs
//   nothing.
// - DXE: each pass first evaluates every waiting driver in file order and puts those
//   whose expression holds on the schedule, each with the drivers that name it in
//   BEFORE just ahead of it and those that name it in AFTER just behind; then the
//   schedule runs. A leading SOR holds a driver until something asks to schedule it;
//   this core offers no Schedule service, so such a driver waits for ever.
// What never runs is returned with the reason and the GUIDs it waits for.
#pragma once

#include "Depex.h"

#include <functional>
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

// A module without a dependency section is taken as TRUE: the PEIMs' PPIs and the
// architectural protocols a DXE driver would otherwise wait for are the core's own.
std::vector<NotDispatched> DispatchPei(const std::vector<DispatchModule> &Modules, const DispatchHooks &H);
std::vector<NotDispatched> DispatchDxe(const std::vector<DispatchModule> &Modules, const DispatchHooks &H);

} // namespace sim
