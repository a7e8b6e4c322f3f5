/*
 * Keeps a call count and at most one failure plan per service name, both advanced by Enter, beside
 * an independent list of address ranges that do not answer.
 */
#include "Faults.h"

namespace sim {

std::optional<EFI_STATUS> FaultInjector::Enter(const std::string &Service) {
  unsigned Call = ++CallCounts[Service];
  auto It = Plans.find(Service);
  if (It == Plans.end()) {
    return std::nullopt;
  }
  Plan &P = It->second;
  EFI_STATUS Status = P.Status;
  // Zero stands for every call; after FailNth(S, 2) the first call leaves 1 and passes, the second
  // reaches 0 and fails.
  if (P.Remaining != 0) {
    if (--P.Remaining != 0) {
      return std::nullopt;
    }
    // P dangles from here on, hence the earlier copy of Status.
    Plans.erase(It); // one shot
  }
  Injected.push_back({Service, Call, Status});
  return Status;
}

void FaultInjector::FailNth(const std::string &Service, unsigned Nth, EFI_STATUS Status) {
  if (Nth == 0) {
    Disarm(Service);
    return;
  }
  Plans[Service] = {Nth, Status};
}

void FaultInjector::FailEvery(const std::string &Service, std::optional<EFI_STATUS> Status) {
  if (!Status) {
    Disarm(Service);
    return;
  }
  Plans[Service] = {0, *Status};
}

unsigned FaultInjector::CountOf(const std::string &Service) const {
  auto It = CallCounts.find(Service);
  return It == CallCounts.end() ? 0 : It->second;
}

void FaultInjector::Absent(AccessKind Kind, uint64_t First, uint64_t Count) {
  AbsentRanges.push_back({Kind, First, Count});
}

bool FaultInjector::IsAbsent(AccessKind Kind, uint64_t Address) const {
  for (const Range &R : AbsentRanges) {
    // Subtracting, rather than computing First + Count, cannot wrap at the top of the range.
    if (R.Kind == Kind && Address >= R.First && Address - R.First < R.Count) {
      return true;
    }
  }
  return false;
}

} // namespace sim
