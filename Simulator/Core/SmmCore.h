// The simulated framework SMM core over the DXE core: the SMM base protocol (loads a
// second copy of an SMM driver's image and starts it "in SMRAM"), the periodic-timer
// and sleep-state SMI dispatchers, and the SMM-side receiver of Communicate. The
// board is in SMM (every access recorded so) while SMM code runs: the copy's entry
// point, every dispatched handler, the receiver.
#pragma once

#include "DxeCore.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SmmCore {
public:
  // Periodic-SMI intervals the dispatcher offers, longest first, in 100 ns units:
  // 64, 32, 16 and 8 seconds, the four rates of the LPC bridge's periodic-SMI rate
  // select (register 0xA0 bits 1:0 = 00, 01, 10, 11).
  static constexpr std::array<UINT64, 4> PeriodicIntervals = {640000000, 320000000, 160000000,
                                                              80000000};

  explicit SmmCore(DxeCore &Core);
  // The SMM core of the running board, or null.
  static SmmCore *Current();
  ~SmmCore();
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  // --- SMIs a test or the scenario raises ---
  // One periodic-timer SMI: every registration advances by its own tick interval and
  // its handler runs once its Period has elapsed.
  void FirePeriodicSmi();
  // The SMI of a sleep-state entry: the handlers registered for (Type, entry) run.
  void EnterSleepState(EFI_SLEEP_TYPE Type);
  unsigned SmiCount() const { return Smis; }

  // --- fault injection ---
  // SMM base Register fails with this status, without loading anything.
  void FailRegister(std::optional<EFI_STATUS> Status) {
    B.Faults().FailEvery("SmmBase.Register", Status);
  }
  void FailGetSmstLocation(std::optional<EFI_STATUS> Status) {
    B.Faults().FailEvery("SmmBase.GetSmstLocation", Status);
  }
  // The N-th Sx Register call from now (1 = the next one) fails with
  // EFI_OUT_OF_RESOURCES; 0 disarms.
  void FailSxRegistration(unsigned Nth) {
    B.Faults().FailNth("SxDispatch.Register", Nth, EFI_OUT_OF_RESOURCES);
  }
  // Runs just before the SMRAM copy's entry point starts (a test can change the
  // board or the variables between the two runs).
  void BeforeSmmEntry(std::function<void()> Hook) { SmmEntryHook = std::move(Hook); }

  // --- what happened ---
  struct SmmImage {
    std::string Name; // "<image>(SMRAM)"
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS EntryStatus = 0;
    const void *Base = nullptr; // where the copy is mapped (dladdr of its entry)
  };
  const std::vector<SmmImage> &Images() const { return Loaded; }
  // Every path handed to Register, as bytes (read within the pool buffer).
  const std::vector<std::vector<uint8_t>> &RegisteredPaths() const { return Paths; }

  struct Received {
    EFI_HANDLE ImageHandle;
    std::string Image;     // the image that called Communicate
    const void *Address;   // the buffer as passed
    std::vector<uint8_t> Bytes;
    bool CallerInSmm;
  };
  // What the SMM-side receiver got through Communicate, in order.
  const std::vector<Received> &Communications() const { return Inbox; }

  struct PeriodicRegistration {
    EFI_SMM_PERIODIC_TIMER_DISPATCH Function;
    EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT Context; // the dispatcher's copy
    UINT64 SinceLastCall;
    std::string Image;
  };
  const std::vector<PeriodicRegistration> &PeriodicHandlers() const { return Periodic; }
  struct SxRegistration {
    EFI_SMM_SX_DISPATCH Function;
    EFI_SMM_SX_DISPATCH_CONTEXT Context;
    std::string Image;
  };
  const std::vector<SxRegistration> &SxHandlers() const { return Sx; }

  EFI_SMM_BASE_PROTOCOL *Base() { return &BaseProtocol.Protocol; }
  EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL *PeriodicDispatch() { return &PeriodicProtocol.Protocol; }
  EFI_SMM_SX_DISPATCH_PROTOCOL *SxDispatch() { return &SxProtocol.Protocol; }
  EFI_SMM_SYSTEM_TABLE *Smst();
  // The functions of this core's protocols: all that SMM code may call once it runs
  // under the memory policy.
  std::vector<const void *> Services();
  Board &GetBoard() { return B; }

  // Implementations behind the protocols (public so the thunks reach them).
  EFI_STATUS Register(EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer, UINTN SourceSize,
                      EFI_HANDLE *ImageHandle, BOOLEAN LegacyIA32Binary);
  EFI_STATUS Communicate(EFI_HANDLE ImageHandle, VOID *Buffer, UINTN *Size);
  EFI_STATUS InSmm(BOOLEAN *Answer);
  EFI_STATUS GetSmstLocation(EFI_SMM_SYSTEM_TABLE **Smst);
  EFI_STATUS RegisterPeriodic(EFI_SMM_PERIODIC_TIMER_DISPATCH Function,
                              EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT *Context,
                              EFI_HANDLE *Handle);
  EFI_STATUS NextShorterInterval(UINT64 **Interval);
  EFI_STATUS RegisterSx(EFI_SMM_SX_DISPATCH Function, EFI_SMM_SX_DISPATCH_CONTEXT *Context,
                        EFI_HANDLE *Handle);

  // Each protocol record followed by its core, so a thunk finds the core from This.
  template <typename P> struct Bound {
    P Protocol;
    SmmCore *Owner;
  };

private:
  // Runs Fn in SMM as Image, restoring the processor mode afterwards.
  template <typename F> auto InSmmAs(const std::string &Image, F &&Fn);

  DxeCore &Core;
  Board &B;
  Bound<EFI_SMM_BASE_PROTOCOL> BaseProtocol{};
  Bound<EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL> PeriodicProtocol{};
  Bound<EFI_SMM_SX_DISPATCH_PROTOCOL> SxProtocol{};
  EFI_TABLE_HEADER SmstRecord{};
  // Where SMM code sees the system table and the dispatch contexts: SMRAM when the
  // images run on the emulated processor, else these host records.
  EFI_TABLE_HEADER *SmramSmst = nullptr;
  void *SmramContext = nullptr;
  template <typename C> C *ContextForHandler(C &Copy);

  std::vector<SmmImage> Loaded;
  std::vector<std::vector<uint8_t>> Paths;
  std::vector<Received> Inbox;
  std::vector<PeriodicRegistration> Periodic;
  std::vector<SxRegistration> Sx;
  unsigned Smis = 0;

  std::function<void()> SmmEntryHook;
};

} // namespace sim
