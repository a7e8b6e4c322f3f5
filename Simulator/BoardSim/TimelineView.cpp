// The trace as a timeline for chrome://tracing and Perfetto (the Trace Event format).
//
// The board has no clock that means anything to a reader, so the timeline's clock is
// the access sequence: access N sits at 20 * N + 20 us. In the gap before access N,
// spans that end come first (20 * N + 1 .. 4), then spans with no access of their own
// (20 * N + 6 .. 14), then spans that begin (20 * N + 16 .. 19), each moved inward by
// its depth: so one call after another never overlaps, and every span has a width.
#include "Views.h"

#include <algorithm>
#include <map>

namespace boardsim {

using nlohmann::json;

namespace {

uint64_t AccessTime(uint64_t Seq) { return 20 * Seq + 20; }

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
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<size_t, size_t>>> Open;
  for (const Span &S : Spans) {
    auto [Pid, Tid] = T.Of(S.Phase, S.Track);
    auto &Enclosing = Open[{S.Phase, S.Track}]; // first and end of the spans around this one
    while (!Enclosing.empty() && Enclosing.back().second <= S.First) {
      Enclosing.pop_back();
    }
    uint64_t Depth = std::min<uint64_t>(Enclosing.size(), 2);
    uint64_t Begin = 20 * S.First + 16 + Depth, End = 20 * S.End + 4 - Depth;
    if (S.End == S.First) {
      // Inside a span that begins at the same access it must follow that span's begin.
      bool AfterBegin = !Enclosing.empty() && Enclosing.back().first == S.First;
      Begin = AfterBegin ? 20 * S.First + 16 + Depth : 20 * S.First + 6 + Depth;
      End = AfterBegin ? 20 * S.First + 19 : 20 * S.First + 14 - Depth;
    }
    Enclosing.emplace_back(S.First, S.End);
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
  Out["otherData"] = {{"clock", "access sequence: access N at 20 * N + 20 us"},
                      {"images", M.Images},
                      {"hardwareAccesses", Trace.Size()}};
  return Out;
}

} // namespace boardsim
