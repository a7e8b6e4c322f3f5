// One emulated x86 processor (Unicorn) running UEFI images against the simulated
// board. Guest addresses are host addresses: image memory, stacks and the tables the
// emulator builds live in host memory mapped at its own address. Of the rest of the
// host, a 64-bit image reaches only the firmware core's pool and the records the cores
// and the board handed out (sim::ExportRecord), byte for byte through a checked window;
// the simulator's other memory and its code are out of reach. Port I/O, MMIO and the privileged instructions reach the
// board through the same bus the host primitives use, so both kinds of image leave
// the same records. A fetch from an address no image holds is a call into the host:
// OnCall answers it for the thunks, the guest addresses that stand for the firmware
// core's services and the board's protocols (no host function's address is ever in
// guest memory).
#pragma once

#include "Simulator/Core/Board.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

struct uc_struct;
namespace sim {
struct ExportedRecord;
}

namespace emu {

enum class Mode { Ia32, X64 };

// An image's run ended on an unrecoverable fault.
struct ImageFault : std::runtime_error {
  ImageFault(const std::string &Line, uint64_t Pc) : std::runtime_error(Line), Pc(Pc) {}
  uint64_t Pc;
};

// Return address the board's calls push: reaching it ends the call.
constexpr uint64_t kReturnTrap = 0xF000;

class Machine {
public:
  Machine(Mode M, sim::Board &B);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  Mode GetMode() const { return M; }
  // Maps host memory at its own address (page-aligned); Perms are UC_PROT_* bits.
  void Map(uint64_t Base, uint64_t Size, uint32_t Perms);
  void Protect(uint64_t Base, uint64_t Size, uint32_t Perms);
  void Unmap(uint64_t Base, uint64_t Size);
  // Drops all translated code: code translated for an image must never run for another
  // one mapped at the same address later.
  void ForgetCode();
  // Starts a fresh processor with the same memory and hooks, freeing all translated
  // code (outside any call).
  void Renew();
  // Routes [Base, Base + Size) to the board's MMIO; writes into the read-only window
  // are faults (flash is not written through its window).
  void MapMmio(uint64_t Base, uint64_t Size);
  // Maps Size bytes at guest address Guest backed by host memory elsewhere (Host): the
  // board's flash, whose window a sanitizer build cannot map at its own address. The
  // range stops being device registers if it lay in the MMIO window.
  void MapBacked(uint64_t Guest, uint64_t Size, uint32_t Perms, void *Host);
  bool Backed(uint64_t Address) const {
    return BackedSize != 0 && Address >= BackedBase && Address - BackedBase < BackedSize;
  }
  void SetReadOnlyWindow(uint64_t Base, uint64_t Size) { RoBase = Base, RoSize = Size; }
  // The SMRAM window, named in the fault line of a machine that does not map it.
  void SetSmramWindow(uint64_t Base, uint64_t Size) { SmramBase = Base, SmramSize = Size; }
  // While set, the code runs under the SMM memory policy: it reaches SMRAM, the device
  // window and what the runner maps for it, never host memory; anything else stops.
  bool Confined = false;
  // Unmaps the host pages kept mapped from earlier calls (confined code must not see them).
  void UnmapHostPages();
  void SetStack(uint64_t Top, uint64_t GuardBase, uint64_t GuardSize) {
    StackTop = Top, StackGuard = GuardBase, StackGuardSize = GuardSize;
  }

  // --- what the runner supplies ---
  // Image name for a code address (accesses are recorded under it); empty if none.
  std::function<std::string(uint64_t Pc)> ImageAt;
  // "Image+0xOFFSET (symbol+0xN)" for a fault line.
  std::function<std::string(uint64_t Pc)> Describe;
  // A call to Target that no image holds: the result, or nullopt when nothing answers.
  std::function<std::optional<uint64_t>(uint64_t Target)> OnCall;
  // The function slots of the host records an image reads, as the image sees them: the
  // word at Slot that holds a host function reads as its thunk (GuestWord; Smm: a record
  // of the SMM core's), and a thunk an image writes into a slot is stored as the
  // function it stands for (HostWord), so host code calling through the slot still
  // calls a function.
  std::function<uint64_t(uint64_t Slot, uint64_t Word, bool Smm)> GuestWord;
  std::function<uint64_t(uint64_t Slot, uint64_t Word)> HostWord;
  // Code the board models as a whole (DeadLoop, HaltLoop): asked only at the
  // addresses given to AddIntercept.
  std::function<bool(uint64_t Pc)> Intercept;
  void AddIntercept(uint64_t Address);
  // Instructions a call may run before it is stopped as one that never returns: four
  // times the longest call of the shipping boot (the logo animation's, 1.2 million),
  // a fraction of a second of emulated work.
  static constexpr uint64_t kDefaultInstructionBound = 5000000;
  uint64_t InstructionBound = kDefaultInstructionBound;
  // Coverage counters a fuzzer reads (null: none): one per pair of consecutive
  // instructions, hashed into CoverageMask + 1 slots.
  uint8_t *Coverage = nullptr;
  size_t CoverageMask = 0;
  // Told the operands of every comparison (cmp and sub) the emulated code makes, at the
  // instruction's address, for a fuzzer's feedback; null: none. Set before code runs.
  using CompareSink = void (*)(uint64_t Pc, uint64_t Left, uint64_t Right);
  void SetCompareSink(CompareSink Sink);
  CompareSink Compares = nullptr;

  // What becomes of a fault an observer was told of: the image's call ends on it, or
  // the processor runs on from its current state (a debugger changed the registers or
  // memory; nothing changed, the same instruction faults again).
  enum class FaultAction { Deliver, Retry };
  // Watches the processor (the debugger, the coverage recorder): told of every
  // instruction before it runs, of a fault before the image's call ends on it, and of
  // the return to the trap that ends a call (the program counter is the trap then).
  struct Observer {
    virtual ~Observer() = default;
    virtual void OnInstruction(Machine &Cpu, uint64_t Pc) = 0;
    virtual FaultAction OnFault(Machine &Cpu, const std::string &Line) {
      (void)Cpu, (void)Line;
      return FaultAction::Deliver;
    }
    virtual void OnReturn(Machine &Cpu) { (void)Cpu; }
    // A load or store that touches a watched range, before it is made.
    virtual void OnAccess(Machine &Cpu, uint64_t Address, unsigned Size, bool Write) {
      (void)Cpu, (void)Address, (void)Size, (void)Write;
    }
  };
  void AddObserver(Observer *O) { Observers.push_back(O); }
  void RemoveObserver(Observer *O);
  // Data watches (a debugger's): every load and store the code makes that touches
  // [Address, Address + Size) goes to the observers' OnAccess. Unwatch takes the same range.
  void Watch(uint64_t Address, uint64_t Size);
  void Unwatch(uint64_t Address, uint64_t Size);
  void OnWatchedAccess(uint64_t Address, unsigned Size, bool Write);
  // For an observer: the processor's registers (UC_X86_REG_*) and memory. Peek also
  // reads a host page an image could reach that is not mapped yet, without mapping it.
  uc_struct *Engine() { return Uc; }
  bool Peek(uint64_t Address, void *Buffer, size_t Size);
  // For a debugger: writes memory the processor maps, and code translated from it is
  // translated again. Flash is refused: only its controller writes it.
  bool Poke(uint64_t Address, const void *Data, size_t Size);

  // Runs Function(Args...) until it returns to the trap. Throws ImageFault, or what
  // the board throws (a reset, a stop).
  uint64_t Call(uint64_t Function, const std::vector<uint64_t> &Args);
  // Why the running image could not make an access of Size bytes at Address (a write
  // when Write), or empty when it could: what a service checks before it reads or
  // writes memory an image handed it, so the core never touches what the image may
  // not. Pages of host memory a 64-bit image may reach are mapped as a touch would.
  std::string Unreachable(uint64_t Address, uint64_t Size, bool Write);
  // The Index-th argument of the host call in progress (inside OnCall).
  uint64_t Argument(unsigned Index);
  uint64_t Pc() const { return LastPc; }
  // The size in bytes of the instruction last announced to the observers.
  uint32_t InstructionSize() const { return LastSize; }
  // For an observer told of an instruction that moved the program counter: that
  // instruction does not run; the processor goes on at the new address.
  void Redirected() { Redirect = true; }
  // The function the innermost call in progress started at.
  uint64_t CallTarget() const { return Target; }

  // Instructions and port accesses since the counters were last read.
  uint64_t Instructions = 0;
  uint64_t PortAccesses = 0;

  // --- used by the hooks ---
  void OnCode(uint64_t Address, uint32_t Size);
  bool OnUnmapped(int Type, uint64_t Address, int Size);
  void OnProtected(int Type, uint64_t Address);
  void Unrecognised(const std::string &What) { Fail(What + " in an encoding the board does not model"); }
  bool PieceOfSplitAccess(uint64_t Address, unsigned Size, bool Write);
  // How many of the Size bytes at Address are device registers (the rest lie past the
  // window or in the flash part mapped over its top).
  unsigned DeviceBytes(uint64_t Address, unsigned Size) const;
  uint64_t MmioRead(uint64_t Address, unsigned Width);
  // Width: the device's bytes of the Size-byte write the instruction makes.
  void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value, unsigned Size);

private:
  void Open();
  uint64_t Reg(int Id);
  void SetReg(int Id, uint64_t Value);
  uint64_t Gpr(unsigned Index);
  void SetGpr(unsigned Index, uint64_t Value, unsigned Bytes);
  void Fail(const std::string &Reason);
  bool Privileged(uint64_t Address);
  void *Context();
  bool MapHostPage(uint64_t Address);
  bool MapRecordPage(uint64_t Address);
  std::string RecordRefusal(uint64_t Address, uint64_t Size, bool Write,
                            const sim::ExportedRecord **Record = nullptr) const;
  void RecordView(const sim::ExportedRecord &R, uint64_t Address, void *Buffer, size_t Size);
  void RecordStore(const sim::ExportedRecord &R, uint64_t Address, const void *Data, size_t Size);
  uint64_t EffectiveAddress(const uint8_t *Code, unsigned &Length, bool Rex_B, bool Rex_X);

  Mode M;
  sim::Board &B;
  uc_struct *Uc = nullptr;
  unsigned Level = 0;
  uint64_t StackTop = 0, StackGuard = 0, StackGuardSize = 0;
  uint64_t RoBase = 0, RoSize = 0;
  uint64_t BackedBase = 0, BackedSize = 0;
  const uint8_t *BackedHost = nullptr;
  uint64_t MmioBase = 0, MmioSize = 0, SmramBase = 0, SmramSize = 0;
  // The emulator's memory map as Unreachable reads it, asked of the emulator again only
  // after a change: every function here that maps, unmaps or protects marks it stale
  // (the services check their pointer arguments against it on every call).
  struct Region {
    uint64_t Begin, End; // End inclusive
    uint32_t Perms;
  };
  std::vector<Region> RegionList;
  bool RegionsKnown = false;
  const std::vector<Region> &Regions();
  std::string MemoryFaultText(bool Write, uint64_t Address, uint64_t Size);
  bool StackOverflow(uint64_t Address);
  std::string NonCodeOwner(uint64_t Address) const;
  uint64_t LastPc = 0, CallStart = 0, CallFunction = 0, PreviousPc = 0, Target = 0;
  uint32_t LastSize = 0;
  bool Redirect = false;
  // The pieces of the current instruction's split read [0] and write [1].
  uint64_t SplitBase[2] = {}, SplitEnd[2] = {};
  std::map<uint64_t, uint64_t> HostPages; // each mapped page, and the start of its host mapping
  struct HostRange {
    uint64_t Start, End;
    uint32_t Perms; // UC_PROT_* bits; 0 for a page the process cannot read
  };
  const HostRange *HostRangeOf(uint64_t Page);
  HostRange PoolRange{0, 0, 0};

public:
  // A host page holding exported records, mapped as a window of checked accesses.
  struct RecordPage {
    Machine *Cpu;
    uint64_t Base;
  };
  uint64_t RecordAccess(uint64_t Address, unsigned Size, bool Write, uint64_t Value);

private:
  std::map<uint64_t, std::unique_ptr<RecordPage>> RecordPages;

public:
  // The firmware core's pool, in the arena below 4 GiB: reached like host memory (mapped
  // on first touch, never under the SMM memory policy) by a machine that does not map it.
  void SetPoolWindow(uint64_t Base, uint64_t Size, uint32_t Perms) { PoolRange = {Base, Base + Size, Perms}; }

private:
  // Intercept addresses, open-addressed: every instruction asks, so the test is a
  // hash and a compare or two.
  static constexpr size_t kInterceptSlots = 256;
  uint64_t InterceptAt[kInterceptSlots] = {};
  size_t InterceptCount = 0;
  bool Intercepted(uint64_t Address) const;
  // Tells the observers of the pending fault: true when one asks to run on, else throws.
  bool RaiseFault();
  // Where the processor stops before fetching: the return trap and the host functions
  // images have called (ExitAt).
  std::vector<uint64_t> Exits;
  void ExitAt(uint64_t Address);
  void KeepExitsOutOf(uint64_t Base, uint64_t Size, uint32_t Perms);
  std::vector<Observer *> Observers;
  struct WatchedRange {
    uint64_t Address, Size;
    size_t Hook; // uc_hook
  };
  std::vector<WatchedRange> Watched;
  std::exception_ptr Pending;
  std::string PendingFault;
  std::string MemoryFault;
};

} // namespace emu
