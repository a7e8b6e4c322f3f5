// The simulated cores' dispatcher: dependency expressions read as a PI core reads them
// (and refused where it could not evaluate them), the order both phases run a volume
// in, the DXE services over the dispatcher, and the volume walk under a PI core's rules
// for a malformed volume, each breach one line naming its offset.
#include "Simulator/Core/Dispatcher.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/VariableStore.h"
#include "Simulator/Devices/FirmwareVolumeImage.h"
#include "Tools/fvpack/FvPack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace {

using Bytes = std::vector<uint8_t>;
namespace op = sim::depex;

EFI_GUID G(uint32_t N) { return EFI_GUID{N, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// Expression builders: P(n) pushes G(n).
Bytes P(uint32_t N) {
  EFI_GUID Guid = G(N);
  Bytes Out{op::Push};
  const auto *Raw = reinterpret_cast<const uint8_t *>(&Guid);
  Out.insert(Out.end(), Raw, Raw + sizeof Guid);
  return Out;
}
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}
const Bytes kEnd = {op::End};
// BEFORE/AFTER carry a file name without a PUSH.
Bytes Name(uint32_t N) {
  Bytes Pushed = P(N);
  return Bytes(Pushed.begin() + 1, Pushed.end());
}

std::string NameOf(const EFI_GUID &Guid) { return "G" + std::to_string(Guid.Data1); }

TEST(Depex, GrammarIsCheckedBeforeAnythingIsEvaluated) {
  struct Case {
    const char *What;
    Bytes Expression;
    op::Grammar Grammar;
    bool Valid;
    const char *Error; // a part of the message, for the invalid ones
  };
  const Case Cases[] = {
      {"TRUE", {op::True, op::End}, op::Grammar::Pei, true, ""},
      {"A AND NOT B", Cat({P(1), P(2), {op::Not, op::And}, kEnd}), op::Grammar::Pei, true, ""},
      {"empty", {}, op::Grammar::Pei, false, "empty"},
      {"no END", Cat({P(1)}), op::Grammar::Pei, false, "no END"},
      {"PUSH cut short", Bytes{op::Push, 1, 2, 3}, op::Grammar::Pei, false, "PUSH without"},
      {"AND with one operand", Cat({P(1), {op::And}, kEnd}), op::Grammar::Pei, false, "AND without"},
      {"NOT of nothing", {op::Not, op::End}, op::Grammar::Dxe, false, "NOT without"},
      {"two values at END", Cat({P(1), P(2), kEnd}), op::Grammar::Pei, false, "2 values"},
      {"unknown opcode", {0x0A, op::End}, op::Grammar::Dxe, false, "unknown opcode"},
      {"BEFORE in a PEIM's", Cat({{op::Before}, Name(1), kEnd}), op::Grammar::Pei, false, "BEFORE, AFTER or SOR"},
      {"SOR in a PEIM's", {op::Sor, op::True, op::End}, op::Grammar::Pei, false, "BEFORE, AFTER or SOR"},
      {"BEFORE a file", Cat({{op::Before}, Name(7), kEnd}), op::Grammar::Dxe, true, ""},
      {"BEFORE then more", Cat({{op::Before}, Name(7), {op::True}, kEnd}), op::Grammar::Dxe, false, "BEFORE or AFTER"},
      {"SOR inside", Cat({P(1), {op::Sor}, kEnd}), op::Grammar::Dxe, false, "BEFORE, AFTER or SOR"},
      {"leading SOR", Cat({{op::Sor}, P(1), kEnd}), op::Grammar::Dxe, true, ""},
  };
  for (const Case &C : Cases) {
    std::string Error;
    auto Program = op::Parse(C.Expression, C.Grammar, Error);
    EXPECT_EQ(Program.has_value(), C.Valid) << C.What << ": " << Error;
    if (!C.Valid) {
      EXPECT_NE(Error.find(C.Error), std::string::npos) << C.What << ": " << Error;
    }
  }
}

TEST(Depex, EvaluatesAndDescribesTheExpression) {
  std::set<uint32_t> Present = {1, 3};
  auto Installed = [&](const EFI_GUID &Guid) { return Present.count(Guid.Data1) != 0; };
  struct Case {
    Bytes Expression;
    bool Holds;
    const char *Text;
  };
  const Case Cases[] = {
      {Cat({P(1), kEnd}), true, "G1"},
      {Cat({P(2), kEnd}), false, "G2"},
      {Cat({P(1), P(2), {op::And}, kEnd}), false, "G1 AND G2"},
      {Cat({P(1), P(2), {op::Or}, kEnd}), true, "G1 OR G2"},
      {Cat({P(2), {op::Not}, kEnd}), true, "NOT G2"},
      {Cat({P(1), P(2), P(3), {op::Or, op::And}, kEnd}), true, "G1 AND (G2 OR G3)"},
      {Cat({P(1), P(3), {op::And, op::Not}, kEnd}), false, "NOT (G1 AND G3)"},
      {{op::False, op::End}, false, "FALSE"},
  };
  for (const Case &C : Cases) {
    std::string Error;
    auto Program = op::Parse(C.Expression, op::Grammar::Dxe, Error);
    ASSERT_TRUE(Program) << C.Text << ": " << Error;
    EXPECT_EQ(op::Evaluate(*Program, Installed), C.Holds) << C.Text;
    EXPECT_EQ(op::Describe(*Program, NameOf), C.Text);
  }
}

// A small core: modules install GUIDs when they run.
struct Outcome {
  std::set<uint32_t> Installed;
  std::vector<std::string> Order;
  std::vector<sim::NotDispatched> Waiting;
};

Outcome Dispatch(bool Dxe, const std::vector<sim::DispatchModule> &Modules,
             const std::map<std::string, uint32_t> &Installs, std::set<uint32_t> Start = {}) {
  Outcome R;
  R.Installed = std::move(Start);
  sim::DispatchHooks H;
  H.Installed = [&](const EFI_GUID &Guid) { return R.Installed.count(Guid.Data1) != 0; };
  H.Name = NameOf;
  H.Start = [&](size_t Index) {
    R.Order.push_back(Modules[Index].Name);
    if (auto It = Installs.find(Modules[Index].Name); It != Installs.end()) {
      R.Installed.insert(It->second);
    }
  };
  R.Waiting = Dxe ? sim::DispatchDxe(Modules, H) : sim::DispatchPei(Modules, H);
  return R;
}

sim::DispatchModule Module(const std::string &Name, uint32_t File, std::optional<Bytes> Depex) {
  return {Name, G(File), std::move(Depex)};
}

TEST(Dispatcher, PeiPassesOverTheVolumeUntilNothingMoreRuns) {
  // C needs what D installs, D what A installs: A and B run in the first pass (D too,
  // after A), C only in the second; E waits for something nobody installs.
  std::vector<sim::DispatchModule> Modules = {
      Module("A", 100, std::nullopt),
      Module("C", 102, Cat({P(2), kEnd})),
      Module("D", 103, Cat({P(1), kEnd})),
      Module("B", 101, Bytes{op::True, op::End}),
      Module("E", 104, Cat({P(9), P(1), {op::And}, kEnd})),
      Module("F", 105, Bytes{op::Push, 1}),
  };
  Outcome R = Dispatch(false, Modules, {{"A", 1}, {"D", 2}});
  EXPECT_EQ(R.Order, (std::vector<std::string>{"A", "D", "B", "C"}));
  ASSERT_EQ(R.Waiting.size(), 2u);
  EXPECT_EQ(R.Waiting[0].Module, "E");
  EXPECT_EQ(R.Waiting[0].Reason, "waits for G9 (G9 AND G1)");
  ASSERT_EQ(R.Waiting[0].WaitsFor.size(), 1u);
  EXPECT_EQ(R.Waiting[0].WaitsFor[0].Data1, 9u);
  EXPECT_EQ(R.Waiting[1].Module, "F");
  EXPECT_NE(R.Waiting[1].Reason.find("malformed"), std::string::npos) << R.Waiting[1].Reason;
}

TEST(Dispatcher, DxeSchedulesAPassAtATimeWithBeforeAndAfterAroundTheirTarget) {
  auto Before = [](uint32_t File) { return Cat({{op::Before}, Name(File), kEnd}); };
  auto After = [](uint32_t File) { return Cat({{op::After}, Name(File), kEnd}); };
  std::vector<sim::DispatchModule> Modules = {
      Module("Late", 200, Cat({P(5), kEnd})),   // needs what Target installs: the second pass
      Module("Target", 201, Bytes{op::True, op::End}),
      Module("AfterTarget", 202, After(201)),
      Module("BeforeTarget", 203, Before(201)),
      Module("BeforeBefore", 204, Before(203)), // nests ahead of its own target
      Module("Plain", 205, Bytes{op::True, op::End}),
      Module("OnRequest", 206, Cat({{op::Sor}, P(5), kEnd})),
      Module("BeforeNothing", 207, Before(999)),
      Module("Never", 208, Cat({P(6), {op::Not}, kEnd})), // G6 is there from the start
  };
  Outcome R = Dispatch(true, Modules, {{"Target", 5}}, {6});
  EXPECT_EQ(R.Order, (std::vector<std::string>{"BeforeBefore", "BeforeTarget", "Target", "AfterTarget", "Plain",
                                               "Late"}));
  std::map<std::string, std::string> Reasons;
  for (const sim::NotDispatched &N : R.Waiting) {
    Reasons[N.Module] = N.Reason;
  }
  ASSERT_EQ(Reasons.size(), 3u);
  EXPECT_NE(Reasons["OnRequest"].find("SOR"), std::string::npos);
  EXPECT_EQ(Reasons["BeforeNothing"], "BEFORE G999: no such file in the volume");
  EXPECT_EQ(Reasons["Never"], "its dependency expression never holds (NOT G6)");
}

// Schedule releases an SOR driver (here from another driver's entry point, within the
// same dispatch); a driver without a dependency section waits for the architectural
// protocols; Trust finds nothing untrusted; Dispatch does not nest.
TEST(Dispatcher, DxeServicesScheduleSorDriversAndNoDependencySectionWaitsForTheArchitecturalProtocols) {
  const std::vector<EFI_GUID> &Arch = sim::ArchitecturalProtocols();
  const EFI_GUID LastArch = Arch.back();
  std::vector<sim::DispatchModule> Modules = {
      Module("OnRequest", 300, Cat({{op::Sor}, P(7), kEnd})),
      Module("NoSection", 301, std::nullopt),
      Module("Scheduler", 302, Bytes{op::True, op::End}),
      Module("ArchLast", 303, Cat({P(7), kEnd})), // installs the last architectural protocol
      Module("NeverAsked", 304, Bytes{op::Sor, op::True, op::End}),
  };
  std::set<EFI_GUID> Installed(Arch.begin(), Arch.end() - 1);
  Installed.insert(G(7));
  std::vector<std::string> Order;
  std::vector<EFI_STATUS> Statuses;
  sim::DispatchHooks H;
  H.Installed = [&](const EFI_GUID &Guid) { return Installed.count(Guid) != 0; };
  H.Name = NameOf;
  std::unique_ptr<sim::DxeDispatcher> D;
  H.Start = [&](size_t Index) {
    Order.push_back(Modules[Index].Name);
    if (Modules[Index].Name == "Scheduler") {
      Statuses.push_back(D->Schedule(G(300)));
      Statuses.push_back(D->Schedule(G(300))); // no longer held
      Statuses.push_back(D->Schedule(G(302))); // never held
      Statuses.push_back(D->Trust(G(300)));
      Statuses.push_back(D->Dispatch());
    }
    if (Modules[Index].Name == "ArchLast") {
      Installed.insert(LastArch);
    }
  };
  D = std::make_unique<sim::DxeDispatcher>(Modules, H);
  EXPECT_EQ(D->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Order, (std::vector<std::string>{"Scheduler", "ArchLast", "OnRequest", "NoSection"}));
  EXPECT_EQ(Statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND,
                                               EFI_ALREADY_STARTED}));
  EXPECT_EQ(D->Dispatch(), EFI_NOT_FOUND) << "nothing more to run";
  std::vector<sim::NotDispatched> Left = D->Remaining();
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_EQ(Left[0].Module, "NeverAsked");
  EXPECT_EQ(Left[0].Reason, "scheduled on request (SOR) and nothing called Schedule for it");
  // Scheduled later, from outside any dispatch, it runs at the next Dispatch.
  EXPECT_EQ(D->Schedule(G(304)), EFI_SUCCESS);
  EXPECT_EQ(D->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Order.back(), "NeverAsked");

  // Without the last architectural protocol the driver without a section never runs.
  Installed.erase(LastArch);
  std::vector<sim::DispatchModule> Alone = {Module("NoSection", 301, std::nullopt)};
  H.Start = [&](size_t) { ADD_FAILURE() << "ran"; };
  std::vector<sim::NotDispatched> Waiting = sim::DispatchDxe(Alone, H);
  ASSERT_EQ(Waiting.size(), 1u);
  EXPECT_EQ(Waiting[0].Reason.rfind("no dependency section: waits for every architectural protocol", 0), 0u)
      << Waiting[0].Reason;
  ASSERT_EQ(Waiting[0].WaitsFor.size(), 1u);
  EXPECT_TRUE(Waiting[0].WaitsFor[0] == LastArch);
  // A PEIM without one runs at once.
  std::vector<sim::NotDispatched> Pei = sim::DispatchPei(Alone, {H.Installed, NameOf, [](size_t) {}});
  EXPECT_TRUE(Pei.empty());
}

// What an image finds: the DXE services table in the system table's configuration
// table, its Schedule reaching the dispatcher for files of the core's volume only, and
// the architectural protocols a driver without a dependency section waits for.
TEST(DxeServices, TheConfigurationTableHoldsThemAndTheyReachTheDispatcher) {
  sim::Board B;
  sim::DxeCore Core(B);
  const EFI_SYSTEM_TABLE *St = Core.SystemTable();
  ASSERT_EQ(St->NumberOfTableEntries, 1u);
  const auto *Entry = static_cast<const sim::EFI_CONFIGURATION_TABLE *>(St->ConfigurationTable);
  EXPECT_TRUE(Entry->VendorGuid == sim::kDxeServicesTableGuid);
  const auto *Ds = static_cast<const sim::EFI_DXE_SERVICES *>(Entry->VendorTable);
  ASSERT_EQ(Ds->Hdr.Signature, sim::kDxeServicesSignature);
  EXPECT_EQ(Ds->Hdr.HeaderSize, sizeof(sim::EFI_DXE_SERVICES));
  EXPECT_EQ(Ds->Dispatch(), EFI_NOT_FOUND) << "no dispatcher yet";
  for (const EFI_GUID &Guid : sim::ArchitecturalProtocols()) {
    EXPECT_TRUE(Core.Has(Guid)) << Guid.Data1;
  }

  std::vector<sim::DispatchModule> Modules = {Module("OnRequest", 400, Bytes{op::Sor, op::True, op::End}),
                                              Module("NoSection", 401, std::nullopt)};
  std::vector<std::string> Ran;
  sim::DispatchHooks H{[&](const EFI_GUID &Guid) { return Core.Has(Guid); }, NameOf,
                       [&](size_t Index) { Ran.push_back(Modules[Index].Name); }};
  sim::DxeDispatcher D(Modules, H);
  Core.SetDispatcher(&D);
  EXPECT_EQ(Ds->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Ran, std::vector<std::string>{"NoSection"});
  const EFI_GUID OnRequest = G(400);
  EXPECT_EQ(Ds->Schedule(nullptr, &OnRequest), EFI_NOT_FOUND) << "not the core's volume";
  EXPECT_EQ(Ds->Schedule(Core.VolumeHandle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ds->Trust(Core.VolumeHandle(), &OnRequest), EFI_NOT_FOUND);
  EXPECT_EQ(Ds->Schedule(Core.VolumeHandle(), &OnRequest), EFI_SUCCESS);
  EXPECT_EQ(Ds->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Ran, (std::vector<std::string>{"NoSection", "OnRequest"}));
  EXPECT_EQ(Ds->Dispatch(), EFI_NOT_FOUND);
  Core.SetDispatcher(nullptr);
}

// --- the volume walk ---------------------------------------------------------

fvpack::FileInput File(uint32_t N, uint8_t Type, Bytes Payload) {
  fvpack::FileInput F;
  EFI_GUID Guid = G(N);
  std::memcpy(F.Name.data(), &Guid, sizeof Guid);
  F.Type = Type;
  F.UiName = "File" + std::to_string(N);
  F.Sections.emplace_back(fvpack::pi::kSectionRaw, std::move(Payload));
  return F;
}

// Three files; the walk's offsets are those of the flash image the volume sits in.
constexpr uint64_t kVolumeOffset = 0x100000;

struct Built {
  Bytes Volume;
  std::vector<fvpack::Placement> Files;
};

Built ThreeFiles() {
  Built B;
  // The first file's only section ends off a 4-byte boundary, as the last one may.
  fvpack::FileInput First = File(1, fvpack::pi::kFileTypeFreeform, Bytes(41, 0x11));
  First.UiName.clear();
  B.Volume = fvpack::BuildVolume({First,
                                  File(2, fvpack::pi::kFileTypeFreeform, Bytes(60, 0x22)),
                                  File(3, fvpack::pi::kFileTypeFreeform, Bytes(20, 0x33))},
                                 {}, &B.Files);
  return B;
}

TEST(VolumeWalk, ReadsEveryFileWithItsSectionsAndName) {
  Built B = ThreeFiles();
  sim::ParsedVolume V = sim::ParseVolume(B.Volume, kVolumeOffset);
  EXPECT_TRUE(V.Problems.empty()) << V.Problems.front();
  ASSERT_EQ(V.Files.size(), 3u);
  EXPECT_EQ(V.Files[1].Name.Data1, 2u);
  EXPECT_EQ(V.Files[1].UiName, "File2");
  const sim::VolumeSection *Raw = V.Files[1].First(sim::kFvSectionRaw);
  ASSERT_NE(Raw, nullptr);
  EXPECT_EQ(Raw->Size, 60u);
  EXPECT_EQ(B.Volume[Raw->Offset], 0x22);
}

// Each malformed case with what the reference DXE core (OVMF's, run on the same kind
// of volume by the QEMU volume-dispatch test) does, and what the walk now does.
TEST(VolumeWalk, MalformedVolumesFollowTheReferenceCoresRules) {
  const Built Good = ThreeFiles();
  auto Header = [&](size_t File) { return Good.Files[File].Offset; };
  // The second file's header checksum byte is at +16, its data checksum at +17, its
  // state at +23, its size at +20; its first section's header follows the file header.
  struct Case {
    const char *What;
    const char *Reference; // what the reference core does with such a volume
    std::function<void(Bytes &)> Break;
    std::optional<size_t> LineAt; // the volume offset the one line names (none: no line)
    const char *Says;              // a part of the line
    std::vector<uint32_t> Kept;    // the files still read
    bool Corrupted;                // the DXE phase refuses the volume
  };
  const Case Cases[] = {
      {"bad header checksum", "volume corrupted: no file of it is dispatched",
       [&](Bytes &V) { V[Header(1) + 16] ^= 1; }, Header(1), "bad header checksum", {1}, true},
      {"bad header checksum and a size past the volume", "volume corrupted; the size is not followed",
       [&](Bytes &V) { V[Header(1) + 22] = 0x40; }, Header(1), "bad header checksum", {1}, true},
      {"bad data checksum", "volume corrupted", [&](Bytes &V) { V[Header(1) + 24 + 4] ^= 1; }, Header(1),
       "bad data checksum", {1}, true},
      {"data never completed (header valid, data not)", "volume corrupted",
       [&](Bytes &V) { V[Header(1) + 23] = (uint8_t)~0x03; }, Header(1), "neither valid nor deleted", {1}, true},
      {"a header being written, the rest erased", "the header is stepped over; free space follows",
       [&](Bytes &V) {
         std::fill(V.begin() + (std::ptrdiff_t)Header(2) + 24, V.end(), 0xFF);
         V[Header(2) + 23] = (uint8_t)~0x01;
       },
       std::nullopt, "", {1, 2}, false},
      {"unknown section type", "the section is skipped, the file loads",
       [&](Bytes &V) {
         V[Header(1) + 24 + 3] = 0xE0;
         V[Header(1) + 17] = (uint8_t)(V[Header(1) + 17] - 0xE0 + fvpack::pi::kSectionRaw);
       },
       Header(1) + 24, "unknown section type 0xE0; section skipped", {1, 2, 3}, false},
      {"a section running into the next file", "the file's sections cannot be read",
       [&](Bytes &V) {
         V[Header(1) + 24] += 0x40;
         V[Header(1) + 17] = (uint8_t)(V[Header(1) + 17] - 0x40);
       },
       Header(1) + 24, "runs past the file's end", {1, 3}, false},
      {"the same name twice", "both files listed; reading by name finds the first (loaded twice)",
       [&](Bytes &V) {
         V[Header(2)] = 2;
         V[Header(2) + 16] = (uint8_t)(V[Header(2) + 16] + 3 - 2);
       },
       Header(2), "again", {1, 2, 2}, false},
      {"truncated: a size past the volume's end", "the walk ends",
       [&](Bytes &V) {
         V[Header(2) + 22] = 0x10;
         V[Header(2) + 16] = (uint8_t)(V[Header(2) + 16] - 0x10);
       },
       Header(2), "truncated", {1, 2}, false},
      {"block map of one block more than the length", "read by its length (memory-mapped)",
       [&](Bytes &V) {
         V[0x38]++;
         fvpack::SealVolumeHeader(V);
       },
       0x38, "the block map covers", {1, 2, 3}, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.What) + " (reference: " + C.Reference + ")");
    Bytes Volume = Good.Volume;
    C.Break(Volume);
    // Exactly the volume's bytes: ASan sees a read past them.
    sim::ParsedVolume V = sim::ParseVolume(Volume, kVolumeOffset);
    ASSERT_EQ(V.Problems.size(), C.LineAt ? 1u : 0u) << (V.Problems.empty() ? "" : V.Problems[0]);
    if (C.LineAt) {
      char Offset[32];
      std::snprintf(Offset, sizeof Offset, "flash offset 0x%zX:", (size_t)(kVolumeOffset + *C.LineAt));
      const std::string &Line = V.Problems[0];
      EXPECT_EQ(Line.rfind(Offset, 0), 0u) << Line;
      EXPECT_NE(Line.find(C.Says), std::string::npos) << Line;
    }
    std::vector<uint32_t> Kept;
    for (const sim::VolumeFile &F : V.Files) {
      Kept.push_back(F.Name.Data1);
    }
    EXPECT_EQ(Kept, C.Kept);
    EXPECT_EQ(V.Corrupted(), C.Corrupted);
    if (C.Corrupted) {
      EXPECT_EQ(V.CorruptedAt, Header(1));
    }
    if (Kept.size() == 3 && Kept[2] == 2) {
      EXPECT_EQ(V.Files[2].SameNameAs, std::optional<size_t>(1));
    }
  }
}

TEST(VolumeWalk, FilesNotValidInTheirStateAreSkippedSilently) {
  Built B = ThreeFiles();
  // Erase polarity 1: programming a state bit clears it. Marked deleted (0x10 set).
  B.Volume[B.Files[1].Offset + 23] &= (uint8_t)~0x10;
  sim::ParsedVolume V = sim::ParseVolume(B.Volume, kVolumeOffset);
  EXPECT_TRUE(V.Problems.empty());
  ASSERT_EQ(V.Files.size(), 2u);
  EXPECT_EQ(V.Files[1].Name.Data1, 3u);
}

TEST(VolumeWalk, ABrokenVolumeHeaderIsRefusedWithinItsBytes) {
  const Bytes Good = ThreeFiles().Volume;
  const std::pair<const char *, std::function<void(Bytes &)>> Cases[] = {
      {"cut inside the header", [](Bytes &V) { V.resize(40); }},
      {"no signature", [](Bytes &V) { V[0x28] = 'X'; }},
      {"bad header checksum", [](Bytes &V) { V[0x32] ^= 1; }},
      {"header length past the bytes", [](Bytes &V) { V[0x31] = 0xFF; }},
      {"another file system", [](Bytes &V) {
         V[0x10] ^= 1;
         fvpack::SealVolumeHeader(V);
       }},
  };
  for (const auto &[What, Break] : Cases) {
    Bytes Volume = Good;
    Break(Volume);
    sim::ParsedVolume V = sim::ParseVolume(Volume);
    EXPECT_FALSE(V.HeaderValid) << What;
    EXPECT_TRUE(V.Files.empty()) << What;
    EXPECT_EQ(V.Problems.size(), 1u) << What;
  }
}

} // namespace
