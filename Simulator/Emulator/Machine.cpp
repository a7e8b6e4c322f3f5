#include "Machine.h"
#include "MachineInternal.h"
#include "GuestMemory.h"

#include "Library/Primitives/Host/HostBus.h"
#include "Simulator/Core/GuestVisible.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

namespace emu {

namespace machine {

// Host pages kept mapped between calls, at most (each mapping slows the next map).
constexpr size_t kKeptHostPages = 64;

const int kGpr64[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                        UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                        UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                        UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
const int kGpr32[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                       UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

void CodeHook(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
  static_cast<Machine *>(User)->OnCode(Address, Size);
}
bool UnmappedHook(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *User) {
  return static_cast<Machine *>(User)->OnUnmapped(Type, Address, Size);
}
bool ProtHook(uc_engine *, uc_mem_type Type, uint64_t Address, int, int64_t, void *User) {
  static_cast<Machine *>(User)->OnProtected(Type, Address);
  return false;
}
// Device registers are plain memory to the emulator with a hook on every access: the
// hook sees each access whole, as the instruction made it (an MMIO region would split
// an unaligned access into bytes), and a read hook runs before the load, so the
// board's answer stored there is what the instruction reads. The answer is stored
// over the device's own bytes only: an access that runs on past the registers (into
// the flash part above them) reads the rest from there.
void MmioHook(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void *User) {
  auto *M = static_cast<Machine *>(User);
  const bool Write = Type != UC_MEM_READ;
  if (M->Backed(Address)) {
    return; // memory now, not a device register
  }
  if (M->PieceOfSplitAccess(Address, (unsigned)Size, Write)) {
    return;
  }
  unsigned Width = M->DeviceBytes(Address, (unsigned)Size);
  if (Write) {
    M->MmioWrite(Address, Width, (uint64_t)Value, (unsigned)Size);
  } else {
    uint64_t Answer = M->MmioRead(Address, Width);
    uc_mem_write(Uc, Address, &Answer, Width);
  }
}

void WatchHook(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *User) {
  static_cast<Machine *>(User)->OnWatchedAccess(Address, (unsigned)Size, Type == UC_MEM_WRITE);
}

void CompareHook(uc_engine *, uint64_t Address, uint64_t Left, uint64_t Right, uint32_t Bits, void *User) {
  uint64_t Mask = Bits >= 64 ? ~0ull : (1ull << Bits) - 1;
  static_cast<Machine *>(User)->Compares(Address, Left & Mask, Right & Mask);
}

// Port instructions the code hook recognises never reach the processor; one that
// does (an encoding the decoder does not know) would bypass the board.
uint32_t UnseenIn(uc_engine *, uint32_t Port, int, void *User) {
  static_cast<Machine *>(User)->Unrecognised("port read " + std::to_string(Port));
  return 0xFFFFFFFF;
}
void UnseenOut(uc_engine *, uint32_t Port, int, uint32_t, void *User) {
  static_cast<Machine *>(User)->Unrecognised("port write " + std::to_string(Port));
}

void Check(uc_err Error, const char *What) {
  if (Error != UC_ERR_OK) {
    throw std::runtime_error(std::string("emulator: ") + What + ": " + uc_strerror(Error));
  }
}

constexpr size_t kInterceptSlotMask = 255;
size_t InterceptSlot(uint64_t Address) { return (size_t)((Address * 0x9E3779B97F4A7C15ull) >> 56); }


} // namespace machine

using namespace machine;

Machine::Machine(Mode Mode_, sim::Board &Board_) : M(Mode_), B(Board_) { Open(); }

void Machine::Open() {
  RegionsKnown = false;
  Check(uc_open(UC_ARCH_X86, M == Mode::X64 ? UC_MODE_64 : UC_MODE_32, &Uc), "open");
  uc_hook Hook;
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_CODE, (void *)CodeHook, this, 1, 0), "code hook");
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED,
                    (void *)UnmappedHook, this, 1, 0),
        "memory hook");
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_READ_PROT, (void *)ProtHook,
                    this, 1, 0),
        "protection hook");
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_INSN, (void *)UnseenIn, this, 1, 0, UC_X86_INS_IN), "in hook");
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_INSN, (void *)UnseenOut, this, 1, 0, UC_X86_INS_OUT), "out hook");
  if (Compares != nullptr) {
    Check(uc_hook_add(Uc, &Hook, UC_HOOK_TCG_OPCODE, (void *)CompareHook, this, 1, 0, UC_TCG_OP_SUB,
                      UC_TCG_OP_FLAG_CMP),
          "comparison hook");
  }
  // A fetch the emulator cannot make (a call into the host) leaves a translation
  // block behind for good: run after run, memory would grow with every host call.
  // An exit address stops the processor before any fetch, so each host function
  // an image has called is made one (ExitAt) and the return trap is one from the start.
  Check(uc_ctl_exits_enable(Uc), "exits");
  if (Exits.empty()) {
    Exits.push_back(kReturnTrap);
  }
  Check(uc_ctl_set_exits(Uc, Exits.data(), Exits.size()), "exits");
  if (M == Mode::X64) {
    // SSE is on in the DXE phase (the 64-bit images that are not SMM use it).
    uint64_t Cr4 = 0;
    uc_reg_read(Uc, UC_X86_REG_CR4, &Cr4);
    Cr4 |= (1u << 9) | (1u << 10);
    uc_reg_write(Uc, UC_X86_REG_CR4, &Cr4);
  }
}

// The emulator never gives back the memory of a block it translated for an address it
// could not fetch from, and starting its translation cache over clears all of its
// gigabyte buffer: a fresh processor with the same memory mapped is cheaper. Between
// calls nothing else of the processor's lasts (each call sets the registers it uses).
void Machine::Renew() {
  if (Level != 0) {
    throw std::logic_error("emulator: processor renewed inside a call");
  }
  uc_mem_region *Regions = nullptr;
  uint32_t Count = 0;
  Check(uc_mem_regions(Uc, &Regions, &Count), "regions");
  std::vector<uc_mem_region> Kept(Regions, Regions + Count);
  uc_free(Regions);
  uc_close(Uc);
  Uc = nullptr;
  Open();
  for (const uc_mem_region &R : Kept) {
    uint64_t Size = R.end - R.begin + 1;
    auto Window = RecordPages.lower_bound(R.begin);
    if (Window != RecordPages.end() && Window->first <= R.end) {
      continue; // a window onto host records, opened again on the next touch
    }
    if (Backed(R.begin)) {
      Check(uc_mem_map_ptr(Uc, R.begin, Size, R.perms, const_cast<uint8_t *>(BackedHost) + (R.begin - BackedBase)),
            "backed map");
    } else if (MmioSize != 0 && R.begin >= MmioBase && R.begin - MmioBase < MmioSize) {
      Check(uc_mem_map(Uc, R.begin, Size, R.perms), "MMIO map"); // device registers hold nothing
    } else {
      Check(uc_mem_map_ptr(Uc, R.begin, Size, R.perms, reinterpret_cast<void *>(R.begin)), "map");
    }
  }
  RegionsKnown = false;
  RecordPages.clear();
  if (MmioSize != 0) {
    uc_hook Hook;
    Check(uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)MmioHook, this, MmioBase,
                      MmioBase + MmioSize - 1),
          "MMIO hook");
  }
}

Machine::~Machine() {
  if (Uc != nullptr) {
    uc_close(Uc);
  }
}

void Machine::SetCompareSink(CompareSink Sink) {
  bool Hooked = Compares != nullptr;
  Compares = Sink;
  if (Sink != nullptr && !Hooked) {
    uc_hook Hook;
    Check(uc_hook_add(Uc, &Hook, UC_HOOK_TCG_OPCODE, (void *)CompareHook, this, 1, 0, UC_TCG_OP_SUB,
                      UC_TCG_OP_FLAG_CMP),
          "comparison hook");
  }
}

void Machine::ExitAt(uint64_t Address) {
  if (std::find(Exits.begin(), Exits.end(), Address) == Exits.end()) {
    Exits.push_back(Address);
    Check(uc_ctl_set_exits(Uc, Exits.data(), Exits.size()), "exits");
  }
}

// Code mapped where a host function was called runs: the exit goes, with the block the
// emulator keeps for it.
void Machine::KeepExitsOutOf(uint64_t Base, uint64_t Size, uint32_t Perms) {
  if ((Perms & UC_PROT_EXEC) == 0) {
    return;
  }
  auto Inside = [&](uint64_t Address) { return Address != kReturnTrap && Address - Base < Size; };
  if (std::none_of(Exits.begin(), Exits.end(), Inside)) {
    return;
  }
  for (uint64_t Address : Exits) {
    if (Inside(Address)) {
      uc_ctl_remove_cache(Uc, Address, Address + 1);
    }
  }
  Exits.erase(std::remove_if(Exits.begin(), Exits.end(), Inside), Exits.end());
  Check(uc_ctl_set_exits(Uc, Exits.data(), Exits.size()), "exits");
}

void Machine::ForgetCode() {
  // The emulator keeps translations by guest address, and removing one range's leaves
  // blocks behind: all of it is translated again (costly: only when code moves).
  Check(uc_ctl_flush_tlb(Uc), "translation cache");
}

uint64_t Machine::Reg(int Id) {
  uint64_t Value = 0;
  uc_reg_read(Uc, Id, &Value);
  return M == Mode::X64 ? Value : (uint32_t)Value;
}

void Machine::SetReg(int Id, uint64_t Value) {
  if (M == Mode::Ia32) {
    uint32_t Narrow = (uint32_t)Value;
    uc_reg_write(Uc, Id, &Narrow);
  } else {
    uc_reg_write(Uc, Id, &Value);
  }
}

uint64_t Machine::Gpr(unsigned Index) {
  return M == Mode::X64 ? Reg(kGpr64[Index & 15]) : Reg(kGpr32[Index & 7]);
}

void Machine::SetGpr(unsigned Index, uint64_t Value, unsigned Bytes) {
  if (Bytes == 4) {
    Value = (uint32_t)Value; // a 32-bit destination clears the upper half
  }
  SetReg(M == Mode::X64 ? kGpr64[Index & 15] : kGpr32[Index & 7], Value);
}

void *Machine::Context() {
  std::string Name = ImageAt ? ImageAt(LastPc) : std::string();
  return B.ImageContext(Name.empty() ? B.CurrentImage() : Name);
}

void Machine::Fail(const std::string &Reason) {
  if (PendingFault.empty()) {
    std::string Where = Describe ? Describe(LastPc) : Hex(LastPc);
    PendingFault = Where + ": " + Reason;
  }
  uc_emu_stop(Uc);
}

void Machine::AddIntercept(uint64_t Address) {
  if (Address == 0 || Intercepted(Address)) {
    return;
  }
  // Half full at most, so a miss ends at an empty slot within a few probes.
  if (InterceptCount >= kInterceptSlots / 2) {
    throw std::logic_error("emulator: too many intercepted addresses");
  }
  size_t Slot = InterceptSlot(Address);
  while (InterceptAt[Slot] != 0) {
    Slot = (Slot + 1) & kInterceptSlotMask;
  }
  InterceptAt[Slot] = Address;
  InterceptCount++;
}

bool Machine::Intercepted(uint64_t Address) const {
  for (size_t Slot = InterceptSlot(Address); InterceptAt[Slot] != 0; Slot = (Slot + 1) & kInterceptSlotMask) {
    if (InterceptAt[Slot] == Address) {
      return true;
    }
  }
  return false;
}

uint64_t Machine::Argument(unsigned Index) {
  if (M == Mode::X64) {
    static const int Regs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    if (Index < 4) {
      return Reg(Regs[Index]);
    }
    uint64_t Value = 0;
    uc_mem_read(Uc, Reg(UC_X86_REG_RSP) + 40 + 8 * (Index - 4), &Value, 8);
    return Value;
  }
  uint32_t Value = 0;
  uc_mem_read(Uc, Reg(UC_X86_REG_ESP) + 4 + 4 * Index, &Value, 4);
  return Value;
}

uint64_t Machine::Call(uint64_t Function, const std::vector<uint64_t> &Args) {
  const bool X64 = M == Mode::X64;
  const int Sp = X64 ? UC_X86_REG_RSP : UC_X86_REG_ESP;
  const int Pc = X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP;
  uc_context *Saved = nullptr;
  if (Level > 0) {
    Check(uc_context_alloc(Uc, &Saved), "context");
    uc_context_save(Uc, Saved);
  }
  struct Restore {
    Machine &Self;
    uc_context *Saved;
    uint64_t Start, Target, Function;
    ~Restore() {
      Self.Level--;
      Self.Target = Target;
      if (Saved != nullptr) {
        uc_context_restore(Self.Uc, Saved);
        uc_context_free(Saved);
      }
      Self.CallStart = Start;
      Self.CallFunction = Function;
    }
  } R{*this, Saved, CallStart, Target, CallFunction};
  Target = Function;
  // Host pages stay mapped from call to call (a map or unmap costs the emulator more
  // than most handlers run), but SMM code under the policy never sees one an earlier
  // unconfined call left, and a page the host has unmapped since goes.
  // A long run touches ever new heap pages: past the bound, the kept pages go.
  if (Confined || (Level == 0 && HostPages.size() > kKeptHostPages)) {
    UnmapHostPages();
  }
  // A call made while an image waits on the host runs below that image's frame.
  uint64_t Top = Level == 0 ? StackTop : ((Reg(Sp) - 512) & ~15ull);
  Level++;
  CallStart = Instructions;
  CallFunction = Function;
  uint64_t Stack = Top;
  if (X64) {
    size_t StackArgs = Args.size() > 4 ? Args.size() - 4 : 0;
    Stack = (Stack - 8 * StackArgs - 32) & ~15ull;
    for (size_t Index = 4; Index < Args.size(); Index++) {
      uc_mem_write(Uc, Stack + 32 + 8 * (Index - 4), &Args[Index], 8);
    }
    Stack -= 8;
    uint64_t Trap = kReturnTrap;
    uc_mem_write(Uc, Stack, &Trap, 8);
    static const int Regs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (size_t Index = 0; Index < 4; Index++) {
      SetReg(Regs[Index], Index < Args.size() ? Args[Index] : 0);
    }
  } else {
    Stack = (Stack - 4 * Args.size()) & ~15ull;
    for (size_t Index = 0; Index < Args.size(); Index++) {
      uint32_t Value = (uint32_t)Args[Index];
      uc_mem_write(Uc, Stack + 4 * Index, &Value, 4);
    }
    Stack -= 4;
    uint32_t Trap = (uint32_t)kReturnTrap;
    uc_mem_write(Uc, Stack, &Trap, 4);
  }
  SetReg(Sp, Stack);
  if (Level == 1) {
    // The images keep no frame pointer and carry no unwind tables a debugger reads:
    // a frame pointer of zero would make it take the image's frame for the outermost.
    SetReg(X64 ? UC_X86_REG_RBP : UC_X86_REG_EBP, Top);
  }
  uint64_t Next = Function;
  for (;;) {
    Pending = nullptr;
    PendingFault.clear();
    MemoryFault.clear();
    uc_err Error = uc_emu_start(Uc, Next, kReturnTrap, 0, 0); // stops at the exits
    if (Pending) {
      std::rethrow_exception(Pending);
    }
    if (!PendingFault.empty() && RaiseFault()) {
      Next = Reg(Pc);
      continue;
    }
    uint64_t At = Reg(Pc);
    if (Error == UC_ERR_OK && At == kReturnTrap) {
      for (Observer *O : Observers) {
        O->OnReturn(*this);
      }
      // A debugger may have sent the code elsewhere from the trap.
      if (Reg(Pc) != kReturnTrap) {
        Next = Reg(Pc);
        continue;
      }
      return X64 ? Reg(UC_X86_REG_RAX) : Reg(UC_X86_REG_EAX);
    }
    bool HostFunction = Error == UC_ERR_OK && std::find(Exits.begin(), Exits.end(), At) != Exits.end();
    if (HostFunction || Error == UC_ERR_FETCH_UNMAPPED || Error == UC_ERR_FETCH_PROT) {
      // What the core does for this call it does on behalf of the calling image, as
      // for a host image whose return address names it.
      std::string Caller = ImageAt ? ImageAt(LastPc) : std::string();
      std::optional<uint64_t> Result;
      bool Retry = false;
      try {
        Result = OnCall ? B.AsImage(Caller.empty() ? B.CurrentImage() : Caller, [&] { return OnCall(At); })
                        : std::nullopt;
      } catch (const ImageFault &Fault) {
        // The service refused the call before doing anything: a debugger may mend the
        // arguments and call it again, or return past it.
        for (Observer *O : Observers) {
          Retry = O->OnFault(*this, Fault.what()) == FaultAction::Retry || Retry;
        }
        if (!Retry) {
          throw;
        }
      }
      if (!Retry && !Result) {
        // Mapped but not executable: the processor's own memory (a stack, data, device
        // registers), wherever it lies.
        Fail(Error == UC_ERR_FETCH_PROT ? "fetch from non-code memory at " + Hex(At) + NonCodeOwner(At)
             : SmramSize != 0 && At >= SmramBase && At - SmramBase < SmramSize ? "fetch of SMRAM outside SMM at " + Hex(At)
             : Confined ? "SMM fetch outside SMRAM at " + Hex(At)
                        : "call to " + Hex(At) + ", where no code is");
        Retry = RaiseFault();
      }
      if (Retry) {
        Next = Reg(Pc);
        continue;
      }
      ExitAt(At);
      uint64_t Return = 0;
      uint64_t Top_ = Reg(Sp);
      uc_mem_read(Uc, Top_, &Return, X64 ? 8 : 4);
      SetReg(Sp, Top_ + (X64 ? 8 : 4));
      if (X64) {
        SetReg(UC_X86_REG_RAX, *Result);
      } else {
        SetReg(UC_X86_REG_EAX, (uint32_t)*Result);
        SetReg(UC_X86_REG_EDX, *Result >> 32);
      }
      Next = Return;
      continue;
    }
    std::string Reason;
    switch (Error) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_READ_PROT:
      Reason = MemoryFault.empty() ? uc_strerror(Error) : MemoryFault;
      break;
    case UC_ERR_INSN_INVALID:
      Reason = "invalid opcode";
      break;
    case UC_ERR_OK:
      Reason = "stopped at " + Hex(At);
      break;
    default:
      Reason = std::string("processor fault: ") + uc_strerror(Error);
      break;
    }
    Fail(Reason);
    RaiseFault();
    Next = Reg(Pc);
  }
}

bool Machine::RaiseFault() {
  bool Retry = false;
  for (Observer *O : Observers) {
    Retry = O->OnFault(*this, PendingFault) == FaultAction::Retry || Retry;
  }
  if (Retry) {
    return true;
  }
  throw ImageFault(PendingFault, LastPc);
}

void Machine::RemoveObserver(Observer *O) {
  Observers.erase(std::remove(Observers.begin(), Observers.end(), O), Observers.end());
}

} // namespace emu
