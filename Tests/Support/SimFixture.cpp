/*
 * Builds the simulated board that tests run on and turns its recorded accesses into something they
 * can check. The constructor wires up the devices and clears the module's global table pointers; a
 * test then stores a setup record and attaches the module code as needed. Afterwards the trace can
 * be narrowed to port and PCI accesses and matched against a list of expectations.
 */
#include "SimFixture.h"

#include "Include/SetupConfiguration.h"
#include "Library/Primitives/Host/HostBus.h"
#include "Library/Support/Support.h"

#include <sstream>

namespace simtest {

namespace {
std::string Describe(sim::AccessKind Kind, sim::Direction Dir, uint64_t Address, uint64_t Value,
                     unsigned Width, uint8_t Command) {
  std::ostringstream Out;
  // std::hex stays in force on the stream, so the width goes out before it in decimal: a byte
  // write of 16 to port 0x2E ends in "w8 0x2e = 0x10".
  Out << sim::KindName(Kind) << ' ' << sim::DirectionName(Dir) << " w" << Width << " 0x"
      << std::hex << Address;
  if (Kind == sim::AccessKind::Smbus) {
    // Without the cast the uint8_t would print as a character.
    Out << " cmd 0x" << unsigned(Command);
  }
  Out << " = 0x" << Value;
  return Out.str();
}
} // namespace

::testing::AssertionResult SameSequence(const std::vector<sim::Access> &Actual,
                                        const std::vector<Expect> &Expected) {
  // Unequal lengths skip the loop, which keeps Expected[Index] within bounds.
  bool Same = Actual.size() == Expected.size();
  for (size_t Index = 0; Same && Index < Actual.size(); Index++) {
    const sim::Access &A = Actual[Index];
    const Expect &E = Expected[Index];
    Same = A.Kind == E.Kind && A.Dir == E.Dir && A.Address == E.Address && A.Value == E.Value &&
           A.Width == E.Width && A.Command == E.Command;
  }
  if (Same) {
    return ::testing::AssertionSuccess();
  }
  std::ostringstream Out;
  // The longer list sets the row count: with three actual and two expected accesses, row 2 shows
  // "-" on the right.
  size_t Rows = std::max(Actual.size(), Expected.size());
  Out << "access sequences differ (actual | expected):\n";
  for (size_t Index = 0; Index < Rows; Index++) {
    std::string Left = Index < Actual.size()
                           ? Describe(Actual[Index].Kind, Actual[Index].Dir, Actual[Index].Address,
                                      Actual[Index].Value, Actual[Index].Width,
                                      Actual[Index].Command)
                           : "-";
    std::string Right = Index < Expected.size()
                            ? Describe(Expected[Index].Kind, Expected[Index].Dir,
                                       Expected[Index].Address, Expected[Index].Value,
                                       Expected[Index].Width, Expected[Index].Command)
                            : "-";
    Out << (Left == Right ? "   " : " ! ") << Index << ": " << Left << " | " << Right << '\n';
  }
  return ::testing::AssertionFailure() << Out.str();
}

std::vector<sim::Access> HardwareAccesses(const sim::Trace &T, size_t From) {
  std::vector<sim::Access> Out;
  // A From at or past the end of the trace gives an empty result.
  for (size_t Index = From; Index < T.Size(); Index++) {
    const sim::Access &A = T.All()[Index];
    if (A.Kind == sim::AccessKind::Io || A.Kind == sim::AccessKind::Pci) {
      Out.push_back(A);
    }
  }
  return Out;
}

std::vector<uint8_t> SetupRecord(size_t Size, std::vector<std::pair<size_t, uint8_t>> Bytes) {
  std::vector<uint8_t> Record(Size, 0);
  for (auto [Offset, Value] : Bytes) {
    // Offsets beyond the record are dropped silently, and the last value given for a repeated
    // offset wins.
    if (Offset < Size) {
      Record[Offset] = Value;
    }
  }
  return Record;
}

// Members initialize in declaration order, so Board exists before the devices and Core that refer
// to it.
SimFixture::SimFixture()
    : Hwm(Board.Own<sim::HardwareMonitor>(Board)),
      LpcBridge(Board.Own<sim::PciConfigSpace>(0, 0x1F, 0)),
      ImageHandle(Core.NewHandle("image")) {
  Board.AddPci(&LpcBridge);
  // A statically linked module keeps its globals across tests; start each test as
  // a freshly loaded image would.
  gSystemTable = nullptr;
  gBootServices = nullptr;
  gRuntimeServices = nullptr;
}

void SimFixture::AttachStaticImage(const std::string &Name) {
  HostPrimitivesAttach(Board.Bus(), Board.ImageContext(Name));
  Board.SetCurrentImage(Name);
}

void SimFixture::SetSetup(const std::vector<uint8_t> &Record) {
  static const EFI_GUID SetupGuid = SETUP_VARIABLE_GUID_VALUE;
  Core.SetVariable(SETUP_VARIABLE_NAME, SetupGuid, Record);
}

} // namespace simtest
