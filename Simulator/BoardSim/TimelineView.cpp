// The trace as a timeline for chrome://tracing and Perfetto (the Trace Event format).
//
// The board has no clock that means anything to a reader, so the timeline's clock is
// the access sequence: access N sits at 10 * N + 10 us. A span that begins before
// access N and ends after access M-1 runs from 10 * N + 1 to 10 * M + 9 (minus its
// depth at either end), which keeps it clear of the accesses outside it and gives an
// empty span a width.
#include "Views.h"

#include <algorithm>
#include <map>

namespace boardsim {

using nlohmann::json;

namespace {

uint64_t AccessTime(uint64_t Seq) { return 10 * Seq + 10; }

json AccessArgs(const sim::Access &A) {
  json Args = {{"seq", A.Seq},
               {"kind", sim::KindName(A.Kind)},
               {"op", sim::DirectionName(A.Dir)},
               {"addr", Hex(A.Address)},
               {"width", A.Width},
               {"value", Hex(A.Value)},
               {"smm", A.Smm},
               {"tpl", A.Tpl}};
  if (A.Kind == sim::AccessKind::Smbus) {
    Args["command"] = Hex(A.Command, 2);
  }
  if (!A.Detail.empty()) {
    Args["detail"] = A.Detail;
  }
  return Args;
}

std::string AccessName(const sim::Access &A) {
  std::string Name = std::string(sim::KindName(A.Kind)) + " " + sim::DirectionName(A.Dir) + " " + Hex(A.Address);
  if (!A.Detail.empty()) {
    Name += " " + A.Detail;
  }
  return Name;
}

// Phases become processes and modules threads, numbered in the order the boot meets them.
class Tracks {
public:
  std::pair<unsigned, unsigned> Of(const std::string &Phase, const std::string &Module) {
    auto P = Pids.find(Phase);
    if (P == Pids.end()) {
      P = Pids.emplace(Phase, (unsigned)Pids.size() + 1).first;
      Meta.push_back({{"ph", "M"}, {"name", "process_name"}, {"pid", P->second}, {"tid", 0},
                      {"args", {{"name", Phase}}}});
      Meta.push_back({{"ph", "M"}, {"name", "process_sort_index"}, {"pid", P->second}, {"tid", 0},
                      {"args", {{"sort_index", P->second}}}});
    }
    auto Key = std::make_pair(Phase, Module);
    auto T = Tids.find(Key);
    if (T == Tids.end()) {
      T = Tids.emplace(Key, (unsigned)Tids.size() + 1).first;
      Meta.push_back({{"ph", "M"}, {"name", "thread_name"}, {"pid", P->second}, {"tid", T->second},
                      {"args", {{"name", Module}}}});
      Meta.push_back({{"ph", "M"}, {"name", "thread_sort_index"}, {"pid", P->second},
                      {"tid", T->second}, {"args", {{"sort_index", T->second}}}});
    }
    return {P->second, T->second};
  }
  std::vector<json> Meta;

private:
  std::map<std::string, unsigned> Pids;
  std::map<std::pair<std::string, std::string>, unsigned> Tids;
};

} // namespace

json TimelineJson(const RunModel &M, const sim::Trace &Trace) {
  Tracks T;
  std::vector<json> Events;
  // Spans first, so that every track exists before its accesses name it; a span
  // inside another on the same track is drawn one step inside it.
  std::vector<Span> Spans = M.Spans;
  std::stable_sort(Spans.begin(), Spans.end(), [](const Span &A, const Span &B) {
    return A.First != B.First ? A.First < B.First : A.End > B.End;
  });
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> OpenEnds;
  for (const Span &S : Spans) {
    auto [Pid, Tid] = T.Of(S.Phase, S.Track);
    auto &Ends = OpenEnds[{S.Phase, S.Track}];
    while (!Ends.empty() && Ends.back() <= S.First) {
      Ends.pop_back();
    }
    uint64_t Depth = std::min<uint64_t>(Ends.size(), 3);
    Ends.push_back(S.End);
    uint64_t Begin = 10 * S.First + 1 + Depth, End = 10 * S.End + 9 - Depth;
    Events.push_back({{"ph", "X"}, {"name", S.Name}, {"cat", S.Category}, {"pid", Pid}, {"tid", Tid},
                      {"ts", Begin}, {"dur", End - Begin},
                      {"args", {{"firstAccess", S.First}, {"accesses", S.End - S.First}}}});
  }
  for (const sim::Access &A : Trace.All()) {
    auto [Pid, Tid] = T.Of(A.Phase, A.Image.empty() ? "(firmware core)" : A.Image);
    Events.push_back({{"ph", "i"}, {"s", "t"}, {"name", AccessName(A)}, {"cat", sim::KindName(A.Kind)},
                      {"pid", Pid}, {"tid", Tid}, {"ts", AccessTime(A.Seq)}, {"args", AccessArgs(A)}});
  }
  json Out;
  Out["traceEvents"] = T.Meta;
  for (json &E : Events) {
    Out["traceEvents"].push_back(std::move(E));
  }
  Out["displayTimeUnit"] = "ms";
  Out["otherData"] = {{"clock", "access sequence: access N at 10 * N + 10 us"},
                      {"imageKind", M.ImageKind},
                      {"hardwareAccesses", Trace.Size()}};
  return Out;
}

} // namespace boardsim
