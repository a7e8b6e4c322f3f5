#include "Machine.h"
#include "GuestMemory.h"

#include "Library/Primitives/Host/HostBus.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

namespace emu {

namespace {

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
// board's answer stored there is what the instruction reads.
void MmioHook(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void *User) {
  auto *M = static_cast<Machine *>(User);
  if (M->Backed(Address)) {
    return; // memory now, not a device register
  }
  if (M->PieceOfSplitAccess(Address, (unsigned)Size)) {
    return;
  }
  if (Type == UC_MEM_READ) {
    uint64_t Answer = M->MmioRead(Address, (unsigned)Size);
    uc_mem_write(Uc, Address, &Answer, (size_t)Size);
  } else {
    M->MmioWrite(Address, (unsigned)Size, (uint64_t)Value);
  }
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

} // namespace

Machine::Machine(Mode Mode_, sim::Board &Board_) : M(Mode_), B(Board_) { Open(); }

void Machine::Open() {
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
    if (Backed(R.begin)) {
      Check(uc_mem_map_ptr(Uc, R.begin, Size, R.perms, const_cast<uint8_t *>(BackedHost) + (R.begin - BackedBase)),
            "backed map");
    } else if (MmioSize != 0 && R.begin >= MmioBase && R.begin - MmioBase < MmioSize) {
      Check(uc_mem_map(Uc, R.begin, Size, R.perms), "MMIO map"); // device registers hold nothing
    } else {
      Check(uc_mem_map_ptr(Uc, R.begin, Size, R.perms, reinterpret_cast<void *>(R.begin)), "map");
    }
  }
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

void Machine::Map(uint64_t Base, uint64_t Size, uint32_t Perms) {
  Check(uc_mem_map_ptr(Uc, Base, Size, Perms, reinterpret_cast<void *>(Base)), "map");
  KeepExitsOutOf(Base, Size, Perms);
}

void Machine::Protect(uint64_t Base, uint64_t Size, uint32_t Perms) {
  Check(uc_mem_protect(Uc, Base, Size, Perms), "protect");
  KeepExitsOutOf(Base, Size, Perms);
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

void Machine::Unmap(uint64_t Base, uint64_t Size) { Check(uc_mem_unmap(Uc, Base, Size), "unmap"); }

void Machine::ForgetCode() {
  // The emulator keeps translations by guest address, and removing one range's leaves
  // blocks behind: all of it is translated again (costly: only when code moves).
  Check(uc_ctl_flush_tlb(Uc), "translation cache");
}

void Machine::MapMmio(uint64_t Base, uint64_t Size) {
  Check(uc_mem_map(Uc, Base, Size, UC_PROT_READ | UC_PROT_WRITE), "MMIO map");
  MmioBase = Base, MmioSize = Size;
  uc_hook Hook;
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)MmioHook, this, Base,
                    Base + Size - 1),
        "MMIO hook");
}

void Machine::MapBacked(uint64_t Guest, uint64_t Size, uint32_t Perms, void *Host) {
  uc_mem_unmap(Uc, Guest, Size); // out of the MMIO window, where it was in it
  Check(uc_mem_map_ptr(Uc, Guest, Size, Perms, Host), "backed map");
  BackedBase = Guest;
  BackedSize = Size;
  BackedHost = static_cast<const uint8_t *>(Host);
  KeepExitsOutOf(Guest, Size, Perms);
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

// The processor splits an access that crosses a page into aligned pieces, each
// announced after the whole: the device sees the whole access once, and the pieces
// neither reach it nor overwrite the answer the whole one left in memory.
bool Machine::PieceOfSplitAccess(uint64_t Address, unsigned Size) {
  if (SplitEnd != 0 && Address >= SplitBase && Address + Size <= SplitEnd) {
    return true;
  }
  if ((Address & (kPage - 1)) + Size > kPage) {
    SplitBase = Address & ~(uint64_t)(Size - 1);
    SplitEnd = SplitBase + 2 * (uint64_t)Size;
  }
  return false;
}

void Machine::OnCode(uint64_t Address, uint32_t Size) {
  (void)Size;
  SplitBase = SplitEnd = 0;
  Instructions++;
  LastPc = Address;
  if (Coverage != nullptr) {
    uint8_t &Counter = Coverage[(Address ^ PreviousPc) & CoverageMask];
    Counter = (uint8_t)(Counter + 1);
    PreviousPc = Address >> 1;
  }
  if (Instructions - CallStart > InstructionBound) {
    Fail("no return within " + std::to_string(InstructionBound) + " instructions");
    return;
  }
  try {
    for (Observer *O : Observers) {
      O->OnInstruction(*this, Address);
    }
    if (Intercepted(Address) && Intercept && Intercept(Address)) {
      return;
    }
    Privileged(Address);
  } catch (...) {
    Pending = std::current_exception();
    uc_emu_stop(Uc);
  }
}

uint64_t Machine::EffectiveAddress(const uint8_t *Code, unsigned &Length, bool RexB, bool RexX) {
  // Code points at the ModRM byte; Length gets the ModRM, SIB and displacement bytes.
  uint8_t ModRm = Code[0];
  unsigned Mod = ModRm >> 6, Rm = ModRm & 7;
  Length = 1;
  uint64_t Address = 0;
  if (Rm == 4) {
    uint8_t Sib = Code[1];
    Length = 2;
    unsigned Base = Sib & 7, Index = ((Sib >> 3) & 7) + (RexX ? 8 : 0);
    if (Index != 4) {
      Address += Gpr(Index) << (Sib >> 6);
    }
    if (Base == 5 && Mod == 0) {
      int32_t Disp;
      std::memcpy(&Disp, Code + 2, 4);
      Length += 4;
      Address += (int64_t)Disp;
    } else {
      Address += Gpr(Base + (RexB ? 8 : 0));
    }
  } else if (Rm == 5 && Mod == 0) {
    int32_t Disp;
    std::memcpy(&Disp, Code + 1, 4);
    Length += 4;
    // RIP-relative in 64-bit mode: the caller adds the instruction's end.
    Address = (int64_t)Disp;
  } else {
    Address = Gpr(Rm + (RexB ? 8 : 0));
  }
  if (Mod == 1) {
    Address += (int64_t)(int8_t)Code[Length];
    Length += 1;
  } else if (Mod == 2) {
    int32_t Disp;
    std::memcpy(&Disp, Code + Length, 4);
    Length += 4;
    Address += (int64_t)Disp;
  }
  return M == Mode::X64 ? Address : (uint32_t)Address;
}

// The instructions a primitive uses that need ring 0 on the board, or reach a
// device: each goes through the board's bus exactly as the host primitive does.
bool Machine::Privileged(uint64_t Address) {
  // Code runs where it is mapped at its own address, or in flash, whose host bytes lie
  // elsewhere; an instruction at the very end of flash is read into a padded copy.
  const auto *Code = reinterpret_cast<const uint8_t *>(Address);
  uint8_t Tail[16] = {};
  if (Backed(Address)) {
    uint64_t Offset = Address - BackedBase;
    Code = BackedHost + Offset;
    if (BackedSize - Offset < sizeof Tail) {
      std::memcpy(Tail, Code, BackedSize - Offset);
      Code = Tail;
    }
  }
  unsigned At = 0;
  bool Op16 = false, Rep = false, Lock = false, FsGs = false, Addr32 = false;
  uint8_t Rex = 0;
  // Every legacy prefix, as the processor takes them (at most 14 before the opcode).
  // The flat segments make CS, SS, DS and ES overrides no-ops; FS, GS and the
  // address-size prefix change a memory operand, which is modelled only without them.
  for (; At < 14; At++) {
    uint8_t Prefix = Code[At];
    if (Prefix == 0x66) {
      Op16 = true;
    } else if (Prefix == 0xF3) {
      Rep = true;
    } else if (Prefix == 0xF0) {
      Lock = true;
    } else if (Prefix == 0x64 || Prefix == 0x65) {
      FsGs = true;
    } else if (Prefix == 0x67) {
      Addr32 = true;
    } else if (Prefix != 0x2E && Prefix != 0x36 && Prefix != 0x3E && Prefix != 0x26 && Prefix != 0xF2) {
      break;
    }
  }
  if (M == Mode::X64 && (Code[At] & 0xF0) == 0x40) {
    Rex = Code[At++];
  }
  const HOST_BOARD_BUS &Bus = *B.Bus();
  uint8_t Op = Code[At];
  unsigned Length = 0;
  // What needs ring 0 and the board does not model stops rather than running on the
  // emulator's own state: descriptor-table and task registers (0F 00), CLTS, INVD, the
  // debug registers, RDPMC, SYSRET/SYSEXIT, RSM, LMSW, INVLPG, MONITOR/MWAIT, XSETBV,
  // SWAPGS and RDTSCP.
  if (Op == 0x0F) {
    uint8_t Op2 = Code[At + 1], ModRm = Code[At + 2];
    unsigned Reg = (ModRm >> 3) & 7;
    bool Register = (ModRm >> 6) == 3;
    bool Group7 = Op2 == 0x01 && (Reg == 6 || Reg == 7 || (Register && (Reg == 1 || ModRm == 0xD1)));
    if (Op2 == 0x00 || Op2 == 0x06 || Op2 == 0x07 || Op2 == 0x08 || Op2 == 0x21 || Op2 == 0x23 ||
        Op2 == 0x33 || Op2 == 0x35 || Op2 == 0xAA || Group7) {
      char Name[8];
      std::snprintf(Name, sizeof Name, "0F %02X", Op2);
      Fail(std::string("privileged instruction ") + Name + " the board does not model");
      return true;
    }
    bool Modelled = Op2 == 0x30 || Op2 == 0x31 || Op2 == 0x32 || Op2 == 0xA2 || Op2 == 0x09 || Op2 == 0x20 ||
                    Op2 == 0x22 || Op2 == 0x01;
    if (Modelled && Lock) {
      Fail("invalid opcode (lock prefix)");
      return true;
    }
    if (Op2 == 0x01 && !Register && (FsGs || Addr32)) {
      Fail("descriptor-table access through an FS, GS or address-size prefix (not modelled by the board)");
      return true;
    }
  } else if (Lock && (Op == 0xFA || Op == 0xFB || Op == 0xF4 || Op == 0x9C || Op == 0x8C ||
                      (Op >= 0xE4 && Op <= 0xEF) || (Op >= 0x6C && Op <= 0x6F))) {
    Fail("invalid opcode (lock prefix)");
    return true;
  }
  switch (Op) {
  case 0xE4: case 0xE5: case 0xEC: case 0xED: // IN
  case 0xE6: case 0xE7: case 0xEE: case 0xEF: { // OUT
    unsigned Width = (Op & 1) ? (Op16 ? 2 : 4) : 1;
    bool Dx = (Op & 8) != 0;
    uint16_t Port = Dx ? (uint16_t)Gpr(2) : Code[At + 1];
    Length = At + (Dx ? 1 : 2);
    PortAccesses++;
    if ((Op & 2) == 0) {
      uint32_t Value = Bus.IoRead(Context(), Port, Width);
      uint64_t Rax = Gpr(0);
      uint64_t Mask = Width == 4 ? 0xFFFFFFFFull : (1ull << (8 * Width)) - 1;
      Rax = Width == 4 ? Value : (Rax & ~Mask) | Value;
      SetGpr(0, Rax, 8);
    } else {
      Bus.IoWrite(Context(), Port, Width, (uint32_t)Gpr(0) & (Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1));
    }
    break;
  }
  case 0x6C: case 0x6D: case 0x6E: case 0x6F: // INS/OUTS: no primitive uses them
    Fail("string port instruction (not modelled by the board)");
    return true;
  case 0x9C: { // PUSHF: the interrupt flag is the board's
    uint64_t Flags = Bus.RegRead(Context(), HostCpuRegEflags);
    unsigned Bytes = M == Mode::X64 ? 8 : 4;
    uint64_t Sp = Gpr(4) - Bytes;
    if (uc_mem_write(Uc, Sp, &Flags, Bytes) != UC_ERR_OK) {
      Fail("stack write failed at " + Hex(Sp));
      return true;
    }
    SetGpr(4, Sp, 8);
    Length = At + 1;
    break;
  }
  case 0xFA:
  case 0xFB:
    Bus.Op(Context(), Op == 0xFA ? HostCpuOpCli : HostCpuOpSti);
    Length = At + 1;
    break;
  case 0xF4:
    Bus.Op(Context(), HostCpuOpHlt);
    Bus.Stop(Context(), "hlt");
    return true;
  case 0x90:
    if (!Rep) {
      return false;
    }
    Bus.Op(Context(), HostCpuOpPause);
    Length = At + 1;
    break;
  case 0x8C: { // MOV r, Sreg (only CS is modelled)
    uint8_t ModRm = Code[At + 1];
    if ((ModRm >> 6) != 3 || ((ModRm >> 3) & 7) != 1) {
      return false;
    }
    SetGpr((ModRm & 7) + ((Rex & 1) ? 8 : 0), Bus.RegRead(Context(), HostCpuRegCs), 8);
    Length = At + 2;
    break;
  }
  case 0x0F: {
    uint8_t Op2 = Code[At + 1];
    switch (Op2) {
    case 0x30:
      Bus.MsrWrite(Context(), (uint32_t)Gpr(1), (Gpr(2) << 32) | (uint32_t)Gpr(0));
      Length = At + 2;
      break;
    case 0x32:
    case 0x31: {
      uint64_t Value = Op2 == 0x32 ? Bus.MsrRead(Context(), (uint32_t)Gpr(1))
                                   : Bus.RegRead(Context(), HostCpuRegTsc);
      SetGpr(0, (uint32_t)Value, 4);
      SetGpr(2, Value >> 32, 4);
      Length = At + 2;
      break;
    }
    case 0xA2: {
      uint32_t Out[4] = {};
      Bus.Cpuid(Context(), (uint32_t)Gpr(0), (uint32_t)Gpr(1), Out);
      SetGpr(0, Out[0], 4);
      SetGpr(3, Out[1], 4);
      SetGpr(1, Out[2], 4);
      SetGpr(2, Out[3], 4);
      Length = At + 2;
      break;
    }
    case 0x09:
      Bus.Op(Context(), HostCpuOpWbinvd);
      Length = At + 2;
      break;
    case 0x20:
    case 0x22: {
      uint8_t ModRm = Code[At + 2];
      unsigned Cr = ((ModRm >> 3) & 7) + ((Rex & 4) ? 8 : 0);
      unsigned Gp = (ModRm & 7) + ((Rex & 1) ? 8 : 0);
      HOST_CPU_REG Which = Cr == 0 ? HostCpuRegCr0 : Cr == 3 ? HostCpuRegCr3 : HostCpuRegCr4;
      if (Cr != 0 && Cr != 3 && Cr != 4) {
        Fail("control register CR" + std::to_string(Cr) + " is not modelled");
        return true;
      }
      if (Op2 == 0x20) {
        SetGpr(Gp, Bus.RegRead(Context(), Which), 8);
      } else {
        Bus.RegWrite(Context(), Which, M == Mode::X64 ? Gpr(Gp) : (uint32_t)Gpr(Gp));
      }
      Length = At + 3;
      break;
    }
    case 0x01: {
      uint8_t ModRm = Code[At + 2];
      unsigned Reg = (ModRm >> 3) & 7;
      if (Reg == 4) { // SMSW: the machine status word is CR0's low bits, the board's
        uint64_t Cr0 = Bus.RegRead(Context(), HostCpuRegCr0);
        if ((ModRm >> 6) == 3) {
          unsigned Gp = (ModRm & 7) + ((Rex & 1) ? 8 : 0);
          if (Op16) {
            SetGpr(Gp, (Gpr(Gp) & ~0xFFFFull) | (Cr0 & 0xFFFF), 8);
          } else {
            SetGpr(Gp, (Rex & 8) ? Cr0 : (uint32_t)Cr0, (Rex & 8) ? 8 : 4);
          }
          Length = At + 3;
        } else {
          unsigned EaLength = 0;
          uint64_t Ea = EffectiveAddress(Code + At + 2, EaLength, Rex & 1, Rex & 2);
          Length = At + 2 + EaLength;
          if (M == Mode::X64 && (ModRm >> 6) == 0 && (ModRm & 7) == 5) {
            Ea += Address + Length;
          }
          uint16_t Word = (uint16_t)Cr0;
          std::string Why = Unreachable(Ea, 2, true);
          if (!Why.empty() || uc_mem_write(Uc, Ea, &Word, 2) != UC_ERR_OK) {
            Fail(Why.empty() ? "machine status word write failed at " + Hex(Ea) : Why);
            return true;
          }
        }
        break;
      }
      if ((ModRm >> 6) == 3 || Reg > 3) {
        return false;
      }
      unsigned EaLength = 0;
      uint64_t Ea = EffectiveAddress(Code + At + 2, EaLength, Rex & 1, Rex & 2);
      Length = At + 2 + EaLength;
      if (M == Mode::X64 && (ModRm >> 6) == 0 && (ModRm & 7) == 5) {
        Ea += Address + Length;
      }
      HOST_DESCRIPTOR_TABLE Table = (Reg & 1) ? HostTableIdt : HostTableGdt;
      unsigned BaseBytes = M == Mode::X64 ? 8 : 4;
      uint8_t Bytes[10] = {};
      if (Reg >= 2) {
        if (uc_mem_read(Uc, Ea, Bytes, 2 + BaseBytes) != UC_ERR_OK) {
          Fail("descriptor read failed at " + Hex(Ea));
          return true;
        }
        uint16_t Limit;
        uint64_t Base = 0;
        std::memcpy(&Limit, Bytes, 2);
        std::memcpy(&Base, Bytes + 2, BaseBytes);
        Bus.TableLoad(Context(), Table, Limit, Base);
      } else {
        uint16_t Limit = 0;
        uint64_t Base = 0;
        Bus.TableStore(Context(), Table, &Limit, &Base);
        std::memcpy(Bytes, &Limit, 2);
        std::memcpy(Bytes + 2, &Base, BaseBytes);
        std::string Why = Unreachable(Ea, 2 + BaseBytes, true);
        if (!Why.empty() || uc_mem_write(Uc, Ea, Bytes, 2 + BaseBytes) != UC_ERR_OK) {
          Fail(Why.empty() ? "descriptor write failed at " + Hex(Ea) : Why);
          return true;
        }
      }
      break;
    }
    default:
      return false;
    }
    break;
  }
  default:
    return false;
  }
  SetReg(M == Mode::X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, Address + Length);
  return true;
}

// The host mapping a 64-bit image outside SMM may reach at Page, or null.
const Machine::HostRange *Machine::HostRangeOf(uint64_t Page) {
  if (M != Mode::X64 || Confined) {
    return nullptr;
  }
  if (PoolRange.End != 0 && Page >= PoolRange.Start && Page < PoolRange.End) {
    return &PoolRange;
  }
  if (Page < 0x100000000ull) {
    return nullptr;
  }
  auto Find = [&]() -> const HostRange * {
    for (const HostRange &R : HostMaps) {
      if (Page >= R.Start && Page < R.End) {
        return &R;
      }
    }
    return nullptr;
  };
  const HostRange *Range = Find();
  // The ranges are kept from call to call (reading them costs more than a short
  // handler runs); a page the host has unmapped since is seen here and read again.
  if (Range == nullptr || Range->Perms == 0 ||
      msync(reinterpret_cast<void *>(Page), kPage, MS_ASYNC) != 0) {
    HostMaps = ReadHostMaps();
    Range = Find();
  }
  return Range != nullptr && Range->Perms != 0 ? Range : nullptr;
}

bool Machine::MapHostPage(uint64_t Address) {
  uint64_t Page = Address & ~(kPage - 1);
  const HostRange *Range = HostRangeOf(Page);
  if (Range == nullptr ||
      uc_mem_map_ptr(Uc, Page, kPage, Range->Perms, reinterpret_cast<void *>(Page)) != UC_ERR_OK) {
    return false;
  }
  HostPages.emplace(Page, Range->Start);
  return true;
}

std::vector<Machine::HostRange> Machine::ReadHostMaps() {
  std::vector<HostRange> Ranges;
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    uint64_t Start = 0, End = 0;
    char Perms[5] = {};
    if (std::sscanf(Line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &Start, &End, Perms) == 3) {
      uint32_t Access = Perms[0] != 'r' ? 0 : UC_PROT_READ | (Perms[1] == 'w' ? UC_PROT_WRITE : 0);
      Ranges.push_back({Start, End, Access});
    }
  }
  return Ranges;
}

void Machine::UnmapHostPages() {
  for (const auto &[Page, Range] : HostPages) {
    uc_mem_unmap(Uc, Page, kPage);
  }
  HostPages.clear();
}

void Machine::DropStaleHostPages() {
  // The host may have unmapped a page since the last call: the emulator would then
  // reach through a dangling pointer. Mapped or not is all that is checked; the host
  // changing a page's permissions in place is not seen (as when the maps are read).
  // One check covers the pages of one host mapping while it is whole.
  auto Mapped = [](uint64_t Start, uint64_t End) {
    return msync(reinterpret_cast<void *>(Start), End - Start, MS_ASYNC) == 0;
  };
  for (auto It = HostPages.begin(); It != HostPages.end();) {
    auto Last = It;
    for (auto Next = std::next(It); Next != HostPages.end() && Next->second == It->second; ++Next) {
      Last = Next;
    }
    auto End = std::next(Last);
    if (Mapped(It->first, Last->first + kPage)) {
      It = End;
      continue;
    }
    while (It != End) {
      if (Mapped(It->first, It->first + kPage)) {
        ++It;
      } else {
        uc_mem_unmap(Uc, It->first, kPage);
        It = HostPages.erase(It);
      }
    }
  }
}

bool Machine::OnUnmapped(int Type, uint64_t Address, int Size) {
  if (MapHostPage(Address)) {
    return true;
  }
  MemoryFault = MemoryFaultText(Type == UC_MEM_WRITE_UNMAPPED, Address, (uint64_t)Size);
  return false;
}

std::string Machine::MemoryFaultText(bool Write, uint64_t Address, uint64_t Size) const {
  const std::string Access = Write ? "write" : "read";
  if (StackGuardSize != 0 && Address >= StackGuard && Address < StackGuard + StackGuardSize) {
    return "stack overflow (" + Access + " at " + Hex(Address) + ")";
  }
  if (SmramSize != 0 && Address >= SmramBase && Address - SmramBase < SmramSize) {
    return Access + " of SMRAM outside SMM at " + Hex(Address);
  }
  if (Confined) {
    return "SMM " + Access + " outside SMRAM at " + Hex(Address) + " (" + std::to_string(Size) + " bytes)";
  }
  return std::string(Write ? "write to" : "read of") + " unmapped memory at " + Hex(Address) + " (" +
         std::to_string(Size) + " bytes)";
}

void Machine::OnProtected(int Type, uint64_t Address) {
  std::string Owner = ImageAt ? ImageAt(Address) : std::string();
  if (Type == UC_MEM_WRITE_PROT && RoSize != 0 && Address >= RoBase && Address - RoBase < RoSize) {
    MemoryFault = "write into flash at " + Hex(Address) + (Owner.empty() ? "" : " (" + Owner + "'s image)");
  } else if (Type == UC_MEM_WRITE_PROT) {
    MemoryFault = "write into " + (Owner.empty() ? std::string("read-only memory") : Owner + "'s code or constant data") +
                  " at " + Hex(Address);
  } else {
    MemoryFault = "read of protected memory at " + Hex(Address);
  }
}

uint64_t Machine::MmioRead(uint64_t Address, unsigned Width) {
  try {
    return B.Bus()->MmioRead(Context(), Address, Width);
  } catch (...) {
    Pending = std::current_exception();
    uc_emu_stop(Uc);
    return 0;
  }
}

void Machine::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  if (RoSize != 0 && Address >= RoBase && Address - RoBase < RoSize) {
    Fail("write into flash at " + Hex(Address));
    return;
  }
  try {
    B.Bus()->MmioWrite(Context(), Address, Width, Value);
  } catch (...) {
    Pending = std::current_exception();
    uc_emu_stop(Uc);
  }
}

std::string Machine::Unreachable(uint64_t Address, uint64_t Size, bool Write) {
  if (Size == 0) {
    return {};
  }
  if (Address + Size < Address || (M == Mode::Ia32 && Address + Size - 1 > 0xFFFFFFFFull)) {
    return "range wraps past the address space at " + Hex(Address);
  }
  uc_mem_region *Regions = nullptr;
  uint32_t Count = 0;
  Check(uc_mem_regions(Uc, &Regions, &Count), "regions");
  std::string Why;
  for (uint64_t Page = Address & ~(kPage - 1); Why.empty() && Page <= Address + Size - 1; Page += kPage) {
    auto Find = [&]() -> const uc_mem_region * {
      for (uint32_t Index = 0; Index < Count; Index++) {
        if (Page >= Regions[Index].begin && Page <= Regions[Index].end) {
          return &Regions[Index];
        }
      }
      return nullptr;
    };
    const uc_mem_region *R = Find();
    uint64_t At = std::max(Page, Address);
    uint32_t Perms = R != nullptr ? R->perms : 0;
    if (R == nullptr) {
      // Host memory the image would have mapped on first touch.
      const HostRange *Host = HostRangeOf(Page);
      Perms = Host != nullptr ? Host->Perms : 0;
    }
    if (R == nullptr && Perms == 0) {
      Why = MemoryFaultText(Write, At, Size);
    } else if (MmioBase <= At && At - MmioBase < MmioSize && !Backed(At)) {
      // Device registers answer the processor, not the core's own loads and stores.
      Why = "device memory at " + Hex(At);
    } else if (Write && (Perms & UC_PROT_WRITE) == 0) {
      std::string Owner = ImageAt ? ImageAt(At) : std::string();
      Why = "write into " + (Owner.empty() ? std::string("read-only memory") : Owner + "'s code or constant data") +
            " at " + Hex(At);
    } else if ((Perms & UC_PROT_READ) == 0) {
      Why = "read of protected memory at " + Hex(At);
    }
  }
  uc_free(Regions);
  return Why;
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
    uint64_t Start;
    ~Restore() {
      Self.Level--;
      if (Saved != nullptr) {
        uc_context_restore(Self.Uc, Saved);
        uc_context_free(Saved);
      }
      Self.CallStart = Start;
    }
  } R{*this, Saved, CallStart};
  // Host pages stay mapped from call to call (a map or unmap costs the emulator more
  // than most handlers run), but SMM code under the policy never sees one an earlier
  // unconfined call left, and a page the host has unmapped since goes.
  // A long run touches ever new heap pages: past the bound, the kept pages go.
  if (Confined || (Level == 0 && HostPages.size() > kKeptHostPages)) {
    UnmapHostPages();
  } else if (Level == 0) {
    DropStaleHostPages();
  }
  // A call made while an image waits on the host runs below that image's frame.
  uint64_t Top = Level == 0 ? StackTop : ((Reg(Sp) - 512) & ~15ull);
  Level++;
  CallStart = Instructions;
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
    if (!PendingFault.empty()) {
      RaiseFault();
    }
    uint64_t At = Reg(Pc);
    if (Error == UC_ERR_OK && At == kReturnTrap) {
      return X64 ? Reg(UC_X86_REG_RAX) : Reg(UC_X86_REG_EAX);
    }
    bool HostFunction = Error == UC_ERR_OK && std::find(Exits.begin(), Exits.end(), At) != Exits.end();
    if (HostFunction || Error == UC_ERR_FETCH_UNMAPPED || Error == UC_ERR_FETCH_PROT) {
      // What the core does for this call it does on behalf of the calling image, as
      // for a host image whose return address names it.
      std::string Caller = ImageAt ? ImageAt(LastPc) : std::string();
      std::optional<uint64_t> Result;
      try {
        Result = OnCall ? B.AsImage(Caller.empty() ? B.CurrentImage() : Caller, [&] { return OnCall(At); })
                        : std::nullopt;
      } catch (const ImageFault &Fault) {
        for (Observer *O : Observers) {
          O->OnFault(*this, Fault.what());
        }
        throw;
      }
      if (!Result) {
        Fail(SmramSize != 0 && At >= SmramBase && At - SmramBase < SmramSize ? "fetch of SMRAM outside SMM at " + Hex(At)
             : Confined ? "SMM fetch outside SMRAM at " + Hex(At)
                        : "call to " + Hex(At) + ", where no code is");
        RaiseFault();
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
  }
}

void Machine::RaiseFault() {
  for (Observer *O : Observers) {
    O->OnFault(*this, PendingFault);
  }
  throw ImageFault(PendingFault, LastPc);
}

void Machine::RemoveObserver(Observer *O) {
  Observers.erase(std::remove(Observers.begin(), Observers.end(), O), Observers.end());
}

bool Machine::Peek(uint64_t Address, void *Buffer, size_t Size) {
  if (uc_mem_read(Uc, Address, Buffer, Size) == UC_ERR_OK) {
    return true;
  }
  if (M != Mode::X64 || Address + Size < Address) {
    return false;
  }
  for (const HostRange &R : ReadHostMaps()) {
    if (Address >= R.Start && Address + Size <= R.End) {
      if (R.Perms == 0) {
        return false;
      }
      std::memcpy(Buffer, reinterpret_cast<const void *>(Address), Size);
      return true;
    }
  }
  return false;
}

} // namespace emu
