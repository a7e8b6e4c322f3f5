/*
 * Sets up one simulated board per bench and answers the tests' questions from what that board
 * recorded. The register queries filter the access trace, and the erase list is rebuilt from the
 * order of register writes in it. The area checks look at flash contents instead, one through the
 * bus and one directly in the part's bytes.
 */
#include "NvramClearBench.h"

#include "Library/Primitives/Host/HostBus.h"

#include <algorithm>

namespace nvramtest {

using sim::AccessKind;
using sim::SpiHostController;

sim::SpiFlashPart PartAnswering(uint16_t Id90, uint16_t Id9F) {
  // The word is split low byte first, so 0x41BF answers 0xBF, then 0x41.
  return {"Answering",
          {(uint8_t)Id90, (uint8_t)(Id90 >> 8)},
          {(uint8_t)Id9F, (uint8_t)(Id9F >> 8), 0x14},
          {{0x20, 4096}, {0xD8, 65536}}};
}

namespace {
sim::PciConfigSpace &AddLpcBridge(sim::Board &B) {
  // Lpc is a reference member, so the bridge has to be created and registered within the
  // initializer list.
  auto &Lpc = B.Own<sim::PciConfigSpace>(0, 0x1F, 0);
  B.AddPci(&Lpc);
  return Lpc;
}
} // namespace

Bench::Bench(const sim::SpiFlashPart &Part)
    : Lpc(AddLpcBridge(Board)), Devices(sim::AddNvramClearDevices(Board, Part)) {
  HostPrimitivesAttach(Board.Bus(), Board.ImageContext("NvramClearPei"));
  Board.SetCurrentImage("NvramClearPei");
}

std::vector<sim::Access> Bench::SpiAccesses(size_t From) {
  const auto &All = Board.GetTrace().All();
  std::vector<sim::Access> Out;
  // Clamping From gives an empty result when it lies past the end of the trace.
  std::copy_if(All.begin() + (ptrdiff_t)std::min(From, All.size()), All.end(),
               std::back_inserter(Out), [](const sim::Access &A) {
                 return A.Kind == AccessKind::Mmio && A.Address >= kSpiBase &&
                        A.Address < kSpiBase + SpiHostController::Size;
               });
  return Out;
}

size_t Bench::SpiWrites(unsigned Offset, uint64_t Value, size_t From) {
  auto Accesses = SpiAccesses(From);
  return (size_t)std::count_if(Accesses.begin(), Accesses.end(), [&](const sim::Access &A) {
    return A.Dir == sim::Direction::Write && A.Address == kSpiBase + Offset && A.Value == Value;
  });
}

std::vector<uint64_t> Bench::EraseAddresses() {
  std::vector<uint64_t> Out;
  // Holds the last address written; a 0x0026 control write then records it, so a block erased in
  // three tries appears three times.
  uint64_t Address = 0;
  for (const sim::Access &A : SpiAccesses()) {
    if (A.Dir != sim::Direction::Write) {
      continue;
    }
    if (A.Address == kSpiBase + SpiHostController::FlashAddress) {
      Address = A.Value;
    } else if (A.Address == kSpiBase + SpiHostController::SwControl && A.Value == 0x0026) {
      Out.push_back(Address);
    }
  }
  return Out;
}

bool Bench::NvramAreaErased() {
  for (uint32_t Offset = 0; Offset < kNvramSize; Offset += 4) {
    if (Board.MmioRead(kNvramBase + Offset, 4) != 0xFFFFFFFFu) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> Bench::OutsideNvramArea() {
  const auto &Bytes = Devices.Flash.Bytes();
  // Turns the processor address into an index into the part's bytes.
  uint32_t Start = (uint32_t)(kNvramBase - Devices.Flash.WindowBase());
  std::vector<uint8_t> Out(Bytes.begin(), Bytes.begin() + Start);
  Out.insert(Out.end(), Bytes.begin() + Start + kNvramSize, Bytes.end());
  return Out;
}

::testing::AssertionResult SameSteps(const std::vector<sim::Access> &Actual,
                                     const std::vector<Step> &Expected) {
  std::vector<simtest::Expect> Plain;
  for (const Step &S : Expected) {
    // Step lists width before value, Expect the reverse.
    Plain.push_back({S.Kind, S.Dir, S.Address, S.Value, S.Width});
  }
  return simtest::SameSequence(Actual, Plain);
}

} // namespace nvramtest
