// Fault injection for every service the simulated platform provides: the boot and
// runtime services, the PEI services, and every function of the PPIs and protocols
// the platform installs. Each service counts its calls under one name; a plan makes
// the N-th call of a service fail with a chosen status (or every call, for the older
// "this service is broken" hooks). Hardware can also answer as absent on chosen
// addresses: reads give all ones, writes go nowhere.
//
// Service names, as the services count themselves:
//   boot services      AllocatePool FreePool CreateEvent CreateEventEx SignalEvent
//                      InstallProtocolInterface HandleProtocol LocateHandleBuffer
//                      LocateProtocol
//   runtime services   GetVariable SetVariable
//   console input      ConIn.ReadKeyStroke
//   PEI services       PeiServices.InstallPpi PeiServices.LocatePpi
//                      PeiServices.GetBootMode PciCfg.Read PciCfg.Write
//                      ReadOnlyVariable.GetVariable
//   platform           PciRootBridgeIo.Pci.Read PciRootBridgeIo.Pci.Write
//                      SmbusPpi.Execute SmbusHc.Execute BootScriptSave.Write
//                      SmmBase.Register SmmBase.InSmm SmmBase.GetSmstLocation
//                      SmmBase.Communicate PeriodicTimerDispatch.Register
//                      PeriodicTimerDispatch.GetNextShorterInterval SxDispatch.Register
//                      FirmwareVolume2.ReadSection GraphicsOutput.Blt
//                      ConsoleControl.GetMode ConsoleControl.SetMode
//                      AnimationPlatform.GetAnimationEnable
//                      AnimationPlatform.FrameNotifyPrepare AnimationPlatform.FrameNotify
#pragma once

#include "Trace.h"

#include "Library/FirmwareServices/Uefi.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class FaultInjector {
public:
  // One injected failure, as it happened.
  struct Injection {
    std::string Service;
    unsigned Call = 0; // the service's call count at the failure (1-based)
    EFI_STATUS Status = 0;
  };

  // Counts one call of Service. Returns the status to fail it with, or nullopt when
  // the call is to be served normally.
  std::optional<EFI_STATUS> Enter(const std::string &Service);

  // The Nth call of Service from now (1 = the next one) fails with Status; 0 disarms.
  void FailNth(const std::string &Service, unsigned Nth, EFI_STATUS Status);
  // Every call of Service fails with Status until Disarm; nullopt disarms.
  void FailEvery(const std::string &Service, std::optional<EFI_STATUS> Status);
  void Disarm(const std::string &Service) { Plans.erase(Service); }
  bool Armed(const std::string &Service) const { return Plans.count(Service) != 0; }

  // Calls per service since the board was made (or ResetCounts).
  const std::map<std::string, unsigned> &Counts() const { return CallCounts; }
  unsigned CountOf(const std::string &Service) const;
  void ResetCounts() { CallCounts.clear(); }
  const std::vector<Injection> &Injections() const { return Injected; }

  // Hardware that does not answer: Count addresses from First of one kind (ports,
  // PCI configuration addresses bus<<24 | dev<<16 | fn<<8 | reg, memory, SMBus
  // device addresses).
  void Absent(AccessKind Kind, uint64_t First, uint64_t Count = 1);
  bool IsAbsent(AccessKind Kind, uint64_t Address) const;

  // A read a service could not make (failed by a plan) or that hardware did not answer.
  // A later write to the same place built from it is what the sweep looks for. The
  // place is the access's address; for SMBus, device address << 8 | command.
  void NoteFailedRead(AccessKind Kind, uint64_t Address) { FailedReads.insert({Kind, Address}); }
  void ForgetFailedRead(AccessKind Kind, uint64_t Address) {
    if (!FailedReads.empty()) {
      FailedReads.erase({Kind, Address});
    }
  }
  bool ReadFailedAt(AccessKind Kind, uint64_t Address) const {
    return FailedReads.count({Kind, Address}) != 0;
  }

private:
  struct Plan {
    unsigned Remaining = 0; // 0: every call
    EFI_STATUS Status = 0;
  };
  struct Range {
    AccessKind Kind;
    uint64_t First, Count;
  };
  std::map<std::string, Plan> Plans;
  std::map<std::string, unsigned> CallCounts;
  std::vector<Injection> Injected;
  std::vector<Range> AbsentRanges;
  std::set<std::pair<AccessKind, uint64_t>> FailedReads;
};

} // namespace sim
