// One emulated x86 processor (Unicorn) running UEFI images against the simulated
// board. Guest addresses are host addresses: image memory, stacks and the tables the
// emulator builds live in host memory mapped at its own address, and a 64-bit image
// may also reach any readable host page (the board's pool, a caller's buffer), which
// is mapped on first touch. Port I/O, MMIO and the privileged instructions reach the
// board through the same bus the host primitives use, so both kinds of image leave
// the same records. A fetch from an address no image holds is a call into the host:
// OnCall answers it (the firmware core's services and the board's protocols).
#pragma once

#include "Simulator/Core/Board.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

struct uc_struct;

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
  // Code the board models as a whole (DeadLoop, HaltLoop): asked only at the
  // addresses given to AddIntercept.
  std::function<bool(uint64_t Pc)> Intercept;
  void AddIntercept(uint64_t Address);
  uint64_t InstructionBound = 2000000000ull;
  // Coverage counters a fuzzer reads (null: none): one per pair of consecutive
  // instructions, hashed into CoverageMask + 1 slots.
  uint8_t *Coverage = nullptr;
  size_t CoverageMask = 0;
  // Told the operands of every comparison (cmp and sub) the emulated code makes, at the
  // instruction's address, for a fuzzer's feedback; null: none. Set before code runs.
  using CompareSink = void (*)(uint64_t Pc, uint64_t Left, uint64_t Right);
  void SetCompareSink(CompareSink Sink);
  CompareSink Compares = nullptr;

  // Watches the processor (the debugger, the coverage recorder): told of every
  // instruction before it runs, and of a fault before the image's call ends on it.
  struct Observer {
    virtual ~Observer() = default;
    virtual void OnInstruction(Machine &Cpu, uint64_t Pc) = 0;
    virtual void OnFault(Machine &Cpu, const std::string &Line) { (void)Cpu, (void)Line; }
  };
  void AddObserver(Observer *O) { Observers.push_back(O); }
  void RemoveObserver(Observer *O);
  // For an observer: the processor's registers (UC_X86_REG_*) and memory. Peek also
  // reads a host page an image could reach that is not mapped yet, without mapping it.
  uc_struct *Engine() { return Uc; }
  bool Peek(uint64_t Address, void *Buffer, size_t Size);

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

  // Instructions and port accesses since the counters were last read.
  uint64_t Instructions = 0;
  uint64_t PortAccesses = 0;

  // --- used by the hooks ---
  void OnCode(uint64_t Address, uint32_t Size);
  bool OnUnmapped(int Type, uint64_t Address, int Size);
  void OnProtected(int Type, uint64_t Address);
  void Unrecognised(const std::string &What) { Fail(What + " in an encoding the board does not model"); }
  bool PieceOfSplitAccess(uint64_t Address, unsigned Size);
  uint64_t MmioRead(uint64_t Address, unsigned Width);
  void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value);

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
  void DropStaleHostPages();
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
  std::string MemoryFaultText(bool Write, uint64_t Address, uint64_t Size) const;
  uint64_t LastPc = 0, CallStart = 0, PreviousPc = 0;
  uint64_t SplitBase = 0, SplitEnd = 0; // the pieces of the current instruction's split access
  std::map<uint64_t, uint64_t> HostPages; // each mapped page, and the start of its host mapping
  // The process's mappings, read when a page is not in them or no longer mapped (the
  // host may map and unmap memory between calls). A range whose permissions the host
  // changed in place is not seen.
  struct HostRange {
    uint64_t Start, End;
    uint32_t Perms; // UC_PROT_* bits; 0 for a page the process cannot read
  };
  std::vector<HostRange> HostMaps;
  static std::vector<HostRange> ReadHostMaps();
  const HostRange *HostRangeOf(uint64_t Page);
  HostRange PoolRange{0, 0, 0};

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
  [[noreturn]] void RaiseFault();
  // Where the processor stops before fetching: the return trap and the host functions
  // images have called (ExitAt).
  std::vector<uint64_t> Exits;
  void ExitAt(uint64_t Address);
  void KeepExitsOutOf(uint64_t Base, uint64_t Size, uint32_t Perms);
  std::vector<Observer *> Observers;
  std::exception_ptr Pending;
  std::string PendingFault;
  std::string MemoryFault;
};

} // namespace emu
