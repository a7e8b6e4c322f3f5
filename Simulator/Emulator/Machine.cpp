#include "Machine.h"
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

// The first bytes Privileged looks further at: its prefixes and the opcodes it models
// or stops on. Every instruction is announced to the code hook, and most begin (after
// a REX prefix) with none of these, so most are passed over after one table look-up.
constexpr std::array<bool, 256> PrivilegedLeads() {
  std::array<bool, 256> Lead{};
  for (unsigned Byte : {0x66u, 0xF3u, 0xF2u, 0xF0u, 0x64u, 0x65u, 0x67u, 0x2Eu, 0x36u, 0x3Eu, 0x26u}) {
    Lead[Byte] = true; // legacy prefixes
  }
  for (unsigned Byte = 0x40; Byte <= 0x4F; Byte++) {
    Lead[Byte] = true; // REX in long mode
  }
  for (unsigned Byte : {0x07u, 0x0Fu, 0x17u, 0x1Fu, 0x8Cu, 0x8Eu, 0x90u, 0x9Au, 0x9Cu, 0x9Du, 0xC4u, 0xC5u, 0xEAu,
                        0xF1u, 0xF4u, 0xFAu, 0xFBu, 0xFFu}) {
    Lead[Byte] = true;
  }
  for (unsigned Byte = 0xCA; Byte <= 0xCF; Byte++) {
    Lead[Byte] = true; // far returns, interrupts, interrupt return
  }
  for (unsigned Byte : {0xE4u, 0xE5u, 0xE6u, 0xE7u, 0xECu, 0xEDu, 0xEEu, 0xEFu}) {
    Lead[Byte] = true; // port instructions
  }
  for (unsigned Byte = 0x6C; Byte <= 0x6F; Byte++) {
    Lead[Byte] = true; // string port instructions
  }
  return Lead;
}
constexpr std::array<bool, 256> kPrivilegedLead = PrivilegedLeads();

constexpr size_t kInterceptSlotMask = 255;
size_t InterceptSlot(uint64_t Address) { return (size_t)((Address * 0x9E3779B97F4A7C15ull) >> 56); }

// Opcodes of the 0F map that are system instructions (or modelled ones): with a VEX
// prefix before them the processor raises #UD, where the emulator would run them.
bool SystemOpcode0F(uint8_t Op2) {
  return Op2 <= 0x09 || (Op2 >= 0x20 && Op2 <= 0x23) || (Op2 >= 0x30 && Op2 <= 0x37) || Op2 == 0x78 ||
         Op2 == 0x79 || (Op2 >= 0xA0 && Op2 <= 0xA2) || (Op2 >= 0xA8 && Op2 <= 0xAA) || Op2 == 0xB2 ||
         Op2 == 0xB4 || Op2 == 0xB5 || Op2 == 0xC7;
}

// The system instructions the board does not model: each stops the image, named,
// rather than running on the emulator's own processor state (its descriptor tables,
// segments, interrupt and privilege machinery, which the board's processor does not
// have). Code points at the opcode byte. Empty for an ordinary instruction and for
// the ones the board models.
std::string Unmodelled(Mode M, const uint8_t *Code, bool Op16, bool Rep, uint8_t Rex) {
  static const char kSegment[] = "a segment register load", kFar[] = "a far transfer",
                    kInterrupt[] = "an interrupt", kPrivileged[] = "a privileged instruction",
                    kSystemCall[] = "a system call", kDescriptor[] = "a descriptor-table instruction",
                    kVirtual[] = "a virtualization instruction";
  static const char *const kSreg[8] = {"es", "cs", "ss", "ds", "fs", "gs", "sreg6", "sreg7"};
  auto Stop = [](const std::string &Name, const char *Kind, const char *Format, unsigned A = 0, unsigned B = 0) {
    char Encoding[24];
    std::snprintf(Encoding, sizeof Encoding, Format, A, B);
    return Name + " (" + Encoding + "): " + Kind + " the board does not model";
  };
  const bool Ia32 = M == Mode::Ia32;
  const uint8_t Op = Code[0];
  unsigned Reg = (Code[1] >> 3) & 7;
  bool Memory = (Code[1] >> 6) != 3;
  switch (Op) {
  case 0x07: case 0x17: case 0x1F: // invalid in long mode: the processor stops on them
    return Ia32 ? Stop(std::string("pop ") + kSreg[Op >> 3], kSegment, "%02X", Op) : std::string();
  case 0x8E:
    return Stop(std::string("mov ") + kSreg[Reg] + ", r/m", kSegment, "8E /%u", Reg);
  case 0x9A:
    return Ia32 ? Stop("far call", kFar, "9A") : std::string();
  case 0xEA:
    return Ia32 ? Stop("far jump", kFar, "EA") : std::string();
  case 0xC4: case 0xC5: // in long mode, or with a register operand, a VEX prefix instead
    return Ia32 && Memory ? Stop(Op == 0xC4 ? "les" : "lds", kSegment, "%02X", Op) : std::string();
  case 0xCA: case 0xCB:
    return Stop("far return", kFar, "%02X", Op);
  case 0xCC:
    return Stop("int3", kInterrupt, "CC");
  case 0xCD:
    return Stop("int " + Hex(Code[1]), kInterrupt, "CD %02X", Code[1]);
  case 0xCE:
    return Ia32 ? Stop("into", kInterrupt, "CE") : std::string();
  case 0xF1:
    return Stop("int1", kInterrupt, "F1");
  case 0xCF:
    return Stop((Rex & 8) ? "iretq" : Op16 ? "iret" : "iretd", "an interrupt return", (Rex & 8) ? "REX.W CF" : "CF");
  case 0xFF:
    return Memory && (Reg == 3 || Reg == 5) ? Stop(Reg == 3 ? "far call" : "far jump", kFar, "FF /%u", Reg)
                                            : std::string();
  case 0x0F:
    break;
  default:
    return {};
  }
  const uint8_t Op2 = Code[1], ModRm = Code[2];
  Reg = (ModRm >> 3) & 7;
  Memory = (ModRm >> 6) != 3;
  switch (Op2) {
  case 0x00: {
    static const char *const kGroup6[8] = {"sldt", "str", "lldt", "ltr", "verr", "verw", "0F 00 /6", "0F 00 /7"};
    return Stop(kGroup6[Reg], kDescriptor, "0F 00 /%u", Reg);
  }
  case 0x01:
    // The memory forms of /0 to /4 (the descriptor-table registers, SMSW) are the board's.
    if (Reg == 6) {
      return Stop("lmsw", kPrivileged, "0F 01 /6");
    }
    if (Memory) {
      return Reg == 7 ? Stop("invlpg", kPrivileged, "0F 01 /7") : std::string();
    }
    switch (ModRm) {
    case 0xC1: return Stop("vmcall", kVirtual, "0F 01 C1");
    case 0xC2: return Stop("vmlaunch", kVirtual, "0F 01 C2");
    case 0xC3: return Stop("vmresume", kVirtual, "0F 01 C3");
    case 0xC4: return Stop("vmxoff", kVirtual, "0F 01 C4");
    case 0xC8: return Stop("monitor", kPrivileged, "0F 01 C8");
    case 0xC9: return Stop("mwait", kPrivileged, "0F 01 C9");
    case 0xCA: return Stop("clac", kPrivileged, "0F 01 CA");
    case 0xCB: return Stop("stac", kPrivileged, "0F 01 CB");
    case 0xD1: return Stop("xsetbv", kPrivileged, "0F 01 D1");
    case 0xF8: return Stop("swapgs", kPrivileged, "0F 01 F8");
    case 0xF9: return Stop("rdtscp", kPrivileged, "0F 01 F9");
    case 0xFA: return Stop("monitorx", kPrivileged, "0F 01 FA");
    case 0xFB: return Stop("mwaitx", kPrivileged, "0F 01 FB");
    default:
      break;
    }
    if (Reg == 3) {
      static const char *const kSvm[8] = {"vmrun", "vmmcall", "vmload", "vmsave", "stgi", "clgi", "skinit", "invlpga"};
      return Stop(kSvm[ModRm & 7], kVirtual, "0F 01 %02X", ModRm);
    }
    if (Reg == 0 || Reg == 1) { // the rest of VMX and SGX
      char Name[16];
      std::snprintf(Name, sizeof Name, "0F 01 %02X", ModRm);
      return std::string(Name) + ": " + kVirtual + " the board does not model";
    }
    return {};
  case 0x02: return Stop("lar", kDescriptor, "0F 02");
  case 0x03: return Stop("lsl", kDescriptor, "0F 03");
  case 0x05: return Stop("syscall", kSystemCall, "0F 05");
  case 0x06: return Stop("clts", kPrivileged, "0F 06");
  case 0x07: return Stop((Rex & 8) ? "sysretq" : "sysret", kSystemCall, "0F 07");
  case 0x08: return Stop("invd", kPrivileged, "0F 08");
  case 0x21: return Stop("mov r, dr" + std::to_string(Reg), kPrivileged, "0F 21");
  case 0x23: return Stop("mov dr" + std::to_string(Reg) + ", r", kPrivileged, "0F 23");
  case 0x33: return Stop("rdpmc", kPrivileged, "0F 33");
  case 0x34: return Stop("sysenter", kSystemCall, "0F 34");
  case 0x35: return Stop("sysexit", kSystemCall, "0F 35");
  case 0x37: return Stop("getsec", kVirtual, "0F 37");
  case 0x78: case 0x79:
    return Op16 || Rep ? std::string() : Stop(Op2 == 0x78 ? "vmread" : "vmwrite", kVirtual, "0F %02X", Op2);
  case 0xA1: return Stop("pop fs", kSegment, "0F A1");
  case 0xA9: return Stop("pop gs", kSegment, "0F A9");
  case 0xAA: return Stop("rsm", kPrivileged, "0F AA");
  case 0xAE: {
    static const char *const kBase[4] = {"rdfsbase", "rdgsbase", "wrfsbase", "wrgsbase"};
    return Rep && !Memory && Reg < 4 ? Stop(kBase[Reg], kPrivileged, "F3 0F AE /%u", Reg) : std::string();
  }
  case 0xB2: return Stop("lss", kSegment, "0F B2");
  case 0xB4: return Stop("lfs", kSegment, "0F B4");
  case 0xB5: return Stop("lgs", kSegment, "0F B5");
  case 0xC7:
    if (Memory && Reg == 6) {
      return Stop(Op16 ? "vmclear" : Rep ? "vmxon" : "vmptrld", kVirtual, "0F C7 /6");
    }
    return Memory && Reg == 7 && !Op16 && !Rep ? Stop("vmptrst", kVirtual, "0F C7 /7") : std::string();
  case 0x38:
    if (Op16 && ModRm >= 0x80 && ModRm <= 0x82) {
      static const char *const kInvalidate[3] = {"invept", "invvpid", "invpcid"};
      return Stop(kInvalidate[ModRm - 0x80], kPrivileged, "66 0F 38 %02X", ModRm);
    }
    return {};
  default:
    return {};
  }
}

} // namespace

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

void Machine::Map(uint64_t Base, uint64_t Size, uint32_t Perms) {
  RegionsKnown = false;
  Check(uc_mem_map_ptr(Uc, Base, Size, Perms, reinterpret_cast<void *>(Base)), "map");
  KeepExitsOutOf(Base, Size, Perms);
}

void Machine::Protect(uint64_t Base, uint64_t Size, uint32_t Perms) {
  RegionsKnown = false;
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

void Machine::Unmap(uint64_t Base, uint64_t Size) {
  RegionsKnown = false;
  Check(uc_mem_unmap(Uc, Base, Size), "unmap");
}

void Machine::ForgetCode() {
  // The emulator keeps translations by guest address, and removing one range's leaves
  // blocks behind: all of it is translated again (costly: only when code moves).
  Check(uc_ctl_flush_tlb(Uc), "translation cache");
}

void Machine::MapMmio(uint64_t Base, uint64_t Size) {
  RegionsKnown = false;
  Check(uc_mem_map(Uc, Base, Size, UC_PROT_READ | UC_PROT_WRITE), "MMIO map");
  MmioBase = Base, MmioSize = Size;
  uc_hook Hook;
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)MmioHook, this, Base,
                    Base + Size - 1),
        "MMIO hook");
}

void Machine::MapBacked(uint64_t Guest, uint64_t Size, uint32_t Perms, void *Host) {
  RegionsKnown = false;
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

// The processor splits an access that crosses a page into pieces (aligned ones of its
// size for a read, bytes for a write), each announced after the whole: the device sees
// the whole access once, and the pieces neither reach it nor overwrite the answer the
// whole one left in memory. Reads and writes are followed apart, so the write of a
// read-modify-write across a page is not taken for a piece of its read.
bool Machine::PieceOfSplitAccess(uint64_t Address, unsigned Size, bool Write) {
  uint64_t &Base = SplitBase[Write], &End = SplitEnd[Write];
  if (End != 0 && Address >= Base && Address + Size <= End) {
    return true;
  }
  if ((Address & (kPage - 1)) + Size > kPage) {
    Base = Address & ~(uint64_t)(Size - 1);
    End = Base + 2 * (uint64_t)Size;
  }
  return false;
}

unsigned Machine::DeviceBytes(uint64_t Address, unsigned Size) const {
  uint64_t Limit = MmioBase + MmioSize;
  if (BackedSize != 0 && BackedBase > Address && BackedBase < Limit) {
    Limit = BackedBase;
  }
  return (unsigned)std::min<uint64_t>(Size, Limit - Address);
}

void Machine::OnCode(uint64_t Address, uint32_t Size) {
  SplitEnd[0] = SplitEnd[1] = 0;
  Instructions++;
  LastPc = Address;
  LastSize = Size;
  if (Coverage != nullptr) {
    uint8_t &Counter = Coverage[(Address ^ PreviousPc) & CoverageMask];
    Counter = (uint8_t)(Counter + 1);
    PreviousPc = Address >> 1;
  }
  if (Instructions - CallStart > InstructionBound) {
    Fail("no return within " + std::to_string(InstructionBound) + " instructions from the call to " +
         (Describe ? Describe(CallFunction) : Hex(CallFunction)) + " (the budget per call)");
    return;
  }
  try {
    for (Observer *O : Observers) {
      O->OnInstruction(*this, Address);
    }
    if (Redirect) {
      Redirect = false;
      return;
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
  // In long mode most instructions carry a REX prefix: the byte after it decides.
  if (!kPrivilegedLead[M == Mode::X64 && (Code[0] & 0xF0) == 0x40 ? Code[1] : Code[0]]) {
    return false;
  }
  unsigned At = 0;
  bool Op16 = false, Rep = false, Lock = false, FsGs = false, Addr32 = false;
  uint8_t Rex = 0;
  // Every prefix, as the processor takes them (at most 14 before the opcode). A REX
  // byte counts only right before the opcode: one a legacy prefix follows is ignored.
  // The flat segments make CS, SS, DS and ES overrides no-ops; FS, GS and the
  // address-size prefix change a memory operand, which is modelled only without them.
  for (; At < 14; At++) {
    uint8_t Prefix = Code[At];
    if (M == Mode::X64 && (Prefix & 0xF0) == 0x40) {
      Rex = Prefix;
      continue;
    }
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
    Rex = 0;
  }
  const HOST_BOARD_BUS &Bus = *B.Bus();
  uint8_t Op = Code[At];
  unsigned Length = 0;
  // A VEX prefix (C4/C5; outside long mode only with a register operand, else LES/LDS)
  // names the opcode map itself: a system instruction under it does not exist (#UD),
  // where the emulator would run the instruction anyway.
  if ((Op == 0xC4 || Op == 0xC5) && (M == Mode::X64 || (Code[At + 1] & 0xC0) == 0xC0)) {
    unsigned Map = Op == 0xC5 ? 1 : Code[At + 1] & 0x1F;
    uint8_t Opcode = Code[At + (Op == 0xC5 ? 2 : 3)];
    if (Map == 1 && SystemOpcode0F(Opcode)) {
      char Name[48];
      std::snprintf(Name, sizeof Name, "invalid opcode (a VEX prefix before 0F %02X)", Opcode);
      Fail(Name);
      return true;
    }
    return false;
  }
  if (Op == 0x0F || Op == 0x8E || Op == 0x9A || Op == 0xC4 || Op == 0xC5 || (Op >= 0xCA && Op <= 0xCF) ||
      Op == 0xEA || Op == 0xF1 || Op == 0xFF || (M == Mode::Ia32 && (Op & 0xE7) == 0x07)) {
    std::string Why = Unmodelled(M, Code + At, Op16, Rep, Rex);
    if (!Why.empty()) {
      Fail(Why);
      return true;
    }
  }
  if (Op == 0x0F) {
    uint8_t Op2 = Code[At + 1];
    bool Register = (Code[At + 2] >> 6) == 3;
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
  } else if (Lock && (Op == 0xFA || Op == 0xFB || Op == 0xF4 || Op == 0x9C || Op == 0x9D || Op == 0x8C ||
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
    unsigned Bytes = Op16 ? 2 : M == Mode::X64 ? 8 : 4;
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
    // The board's halt is HaltLoop's (intercepted above); a bare one waits for an
    // interrupt, and none ever reaches an emulated image.
    Fail("hlt (F4): the processor halts here and nothing on the emulated board wakes it");
    return true;
  case 0x9D: { // POPF: the interrupt flag is the board's; the rest is the processor's
    unsigned Bytes = Op16 ? 2 : M == Mode::X64 ? 8 : 4;
    uint64_t Flags = 0;
    if (uc_mem_read(Uc, Gpr(4), &Flags, Bytes) != UC_ERR_OK) {
      return false; // the processor's own fault on the stack
    }
    const uint64_t If = 1u << 9;
    if ((Flags & If) != (B.Cpu().Eflags & If)) {
      Bus.Op(Context(), (Flags & If) ? HostCpuOpSti : HostCpuOpCli);
    }
    return false;
  }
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

// The pool a 64-bit image outside SMM may reach at Page, or null: the only host memory
// it maps whole. Everything else of the host it reaches is an exported record.
const Machine::HostRange *Machine::HostRangeOf(uint64_t Page) {
  if (M != Mode::X64 || Confined) {
    return nullptr;
  }
  if (PoolRange.End != 0 && Page >= PoolRange.Start && Page < PoolRange.End) {
    return &PoolRange;
  }
  return nullptr;
}

bool Machine::MapHostPage(uint64_t Address) {
  uint64_t Page = Address & ~(kPage - 1);
  const HostRange *Range = HostRangeOf(Page);
  RegionsKnown = false;
  if (Range == nullptr ||
      uc_mem_map_ptr(Uc, Page, kPage, Range->Perms, reinterpret_cast<void *>(Page)) != UC_ERR_OK) {
    return false;
  }
  HostPages.emplace(Page, Range->Start);
  return true;
}

void Machine::UnmapHostPages() {
  RegionsKnown = RegionsKnown && HostPages.empty();
  for (const auto &[Page, Range] : HostPages) {
    uc_mem_unmap(Uc, Page, kPage);
  }
  HostPages.clear();
}

namespace {

uint64_t RecordPageRead(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
  auto *Page = static_cast<Machine::RecordPage *>(User);
  return Page->Cpu->RecordAccess(Page->Base + Offset, Size, false, 0);
}
void RecordPageWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
  auto *Page = static_cast<Machine::RecordPage *>(User);
  Page->Cpu->RecordAccess(Page->Base + Offset, Size, true, Value);
}

} // namespace

// A page of host memory that holds records handed to images is a window: every access
// is checked against the exported records, byte for byte, so what shares the page with
// them (other host objects, a record's owner pointer) stays out of reach.
bool Machine::MapRecordPage(uint64_t Address) {
  if (M != Mode::X64) {
    return false;
  }
  uint64_t Page = Address & ~(kPage - 1);
  if (RecordPages.count(Page) != 0 || !sim::PageHoldsExportedRecord(Page)) {
    return false;
  }
  auto Window = std::make_unique<RecordPage>(RecordPage{this, Page});
  RegionsKnown = false;
  if (uc_mmio_map(Uc, Page, kPage, RecordPageRead, Window.get(), RecordPageWrite, Window.get()) != UC_ERR_OK) {
    return false;
  }
  RecordPages.emplace(Page, std::move(Window));
  return true;
}

// Why the running code may not make this access to host memory, or empty.
std::string Machine::RecordRefusal(uint64_t Address, uint64_t Size, bool Write,
                                   const sim::ExportedRecord **Record) const {
  const sim::ExportedRecord *R = sim::FindExportedRecord(Address, Size);
  if (Record != nullptr) {
    *Record = R;
  }
  const std::string Access = Write ? "write" : "read";
  if (R == nullptr) {
    return Confined ? "SMM " + Access + " outside SMRAM at " + Hex(Address) + " (" + std::to_string(Size) + " bytes)"
                    : Access + " of simulator memory at " + Hex(Address) + " (" + std::to_string(Size) +
                          " bytes, in no record an image was handed)";
  }
  if (Confined) {
    // SMM code holds the SMM core's records as their copies in SMRAM.
    return "SMM " + Access + " outside SMRAM at " + Hex(Address) + " (" + std::to_string(Size) + " bytes)";
  }
  if (Write && !R->Writable) {
    return "write into a read-only record of the firmware core at " + Hex(Address);
  }
  return {};
}

// The words of a record, 8-byte aligned as its function slots are, and each word whole
// inside it: the only ones that may stand for a host function.
namespace {
template <typename Each> void RecordWords(const sim::ExportedRecord &R, uint64_t Address, size_t Size, Each &&Do) {
  for (uint64_t Word = Address & ~7ull; Word < Address + Size; Word += 8) {
    uint64_t From = std::max(Word, Address), To = std::min(Word + 8, Address + Size);
    Do(Word, Word >= R.Base && Word + 8 <= R.Base + R.Size, (unsigned)(From - Word), (unsigned)(To - From));
  }
}
} // namespace

// What an image reads at Address: the record's bytes, with each host function a thunk.
void Machine::RecordView(const sim::ExportedRecord &R, uint64_t Address, void *Buffer, size_t Size) {
  auto *Out = static_cast<uint8_t *>(Buffer);
  RecordWords(R, Address, Size, [&](uint64_t Word, bool Whole, unsigned Skip, unsigned Bytes) {
    if (!Whole || !GuestWord) {
      std::memcpy(Out, reinterpret_cast<const uint8_t *>(Word) + Skip, Bytes);
    } else {
      uint64_t Value;
      std::memcpy(&Value, reinterpret_cast<const void *>(Word), 8);
      Value = GuestWord(Word, Value, R.SmmRecord);
      std::memcpy(Out, reinterpret_cast<const uint8_t *>(&Value) + Skip, Bytes);
    }
    Out += Bytes;
  });
}

// An image's write into a record: a thunk it stores becomes the host function again.
void Machine::RecordStore(const sim::ExportedRecord &R, uint64_t Address, const void *Data, size_t Size) {
  const auto *In = static_cast<const uint8_t *>(Data);
  RecordWords(R, Address, Size, [&](uint64_t Word, bool Whole, unsigned Skip, unsigned Bytes) {
    if (!Whole || !GuestWord || !HostWord) {
      std::memcpy(reinterpret_cast<uint8_t *>(Word) + Skip, In, Bytes);
    } else {
      uint64_t Value;
      std::memcpy(&Value, reinterpret_cast<const void *>(Word), 8);
      Value = GuestWord(Word, Value, R.SmmRecord);
      std::memcpy(reinterpret_cast<uint8_t *>(&Value) + Skip, In, Bytes);
      Value = HostWord(Word, Value);
      std::memcpy(reinterpret_cast<void *>(Word), &Value, 8);
    }
    In += Bytes;
  });
}

uint64_t Machine::RecordAccess(uint64_t Address, unsigned Size, bool Write, uint64_t Value) {
  const sim::ExportedRecord *R = nullptr;
  std::string Why = Size <= 8 ? RecordRefusal(Address, Size, Write, &R) : "access wider than 8 bytes";
  if (!Why.empty()) {
    Fail(Why);
    return 0;
  }
  uint64_t Result = 0;
  if (Write) {
    RecordStore(*R, Address, &Value, Size);
  } else {
    RecordView(*R, Address, &Result, Size);
  }
  return Result;
}

bool Machine::OnUnmapped(int Type, uint64_t Address, int Size) {
  // A frame that ran out of the stack never reaches host memory below it.
  if (!StackOverflow(Address) && (MapHostPage(Address) || MapRecordPage(Address))) {
    return true;
  }
  MemoryFault = MemoryFaultText(Type == UC_MEM_WRITE_UNMAPPED, Address, (uint64_t)Size);
  return false;
}

// In the guard below the stack, or, for a frame larger than the guard, near a stack
// pointer that has left the stack downwards.
bool Machine::StackOverflow(uint64_t Address) {
  if (StackGuardSize == 0) {
    return false;
  }
  const uint64_t Bottom = StackGuard + StackGuardSize;
  if (Address >= StackGuard && Address < Bottom) {
    return true;
  }
  uint64_t Sp = Reg(M == Mode::X64 ? UC_X86_REG_RSP : UC_X86_REG_ESP);
  return Sp < Bottom && Address < Bottom && Address + kPage >= Sp;
}

std::string Machine::NonCodeOwner(uint64_t Address) const {
  if (StackGuardSize != 0 && Address >= StackGuard + StackGuardSize && Address < StackTop + kPage) {
    return " (the stack)";
  }
  if (MmioSize != 0 && Address >= MmioBase && Address - MmioBase < MmioSize && !Backed(Address)) {
    return " (device registers)";
  }
  std::string Owner = ImageAt ? ImageAt(Address) : std::string();
  return Owner.empty() ? std::string() : " (" + Owner + "'s data)";
}

std::string Machine::MemoryFaultText(bool Write, uint64_t Address, uint64_t Size) {
  const std::string Access = Write ? "write" : "read";
  if (StackOverflow(Address)) {
    return "stack overflow (" + Access + " at " + Hex(Address) + ", below the stack at " +
           Hex(StackGuard + StackGuardSize) + ")";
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

void Machine::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value, unsigned Size) {
  if (RoSize != 0 && Address >= RoBase && Address - RoBase < RoSize) {
    Fail("write into flash at " + Hex(Address));
    return;
  }
  if (Width < Size) {
    // Its other bytes would go where the processor faults (flash, or nothing): the
    // device does not see a part of a store that never completes.
    Fail("a " + std::to_string(Size) + "-byte write at " + Hex(Address) + " runs past the device registers at " +
         Hex(Address + Width));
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
  std::string Why;
  for (uint64_t Page = Address & ~(kPage - 1); Why.empty() && Page <= Address + Size - 1; Page += kPage) {
    auto Find = [&]() -> const Region * {
      for (const Region &R : Regions()) {
        if (Page >= R.Begin && Page <= R.End) {
          return &R;
        }
      }
      return nullptr;
    };
    const Region *R = Find();
    uint64_t At = std::max(Page, Address);
    uint32_t Perms = R != nullptr ? R->Perms : 0;
    if (RecordPages.count(Page) != 0 || (R == nullptr && M == Mode::X64 && sim::PageHoldsExportedRecord(Page))) {
      // Records handed to images: checked byte for byte.
      uint64_t End = std::min(Page + kPage, Address + Size);
      Why = RecordRefusal(At, End - At, Write);
      continue;
    }
    if (R == nullptr) {
      // The pool, which the image would have mapped on first touch.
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
  return Why;
}

const std::vector<Machine::Region> &Machine::Regions() {
  if (!RegionsKnown) {
    uc_mem_region *List = nullptr;
    uint32_t Count = 0;
    Check(uc_mem_regions(Uc, &List, &Count), "regions");
    RegionList.clear();
    for (uint32_t Index = 0; Index < Count; Index++) {
      RegionList.push_back({List[Index].begin, List[Index].end, List[Index].perms});
    }
    uc_free(List);
    RegionsKnown = true;
  }
  return RegionList;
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

// The device window's hooks already send every load and store through the emulator's
// slow path, where a hook added now is asked too: code translated before still sees it.
void Machine::Watch(uint64_t Address, uint64_t Size) {
  uc_hook Hook;
  // A hook sees an access by its first byte: a wider one starting below the range counts too.
  uint64_t From = Address >= 15 ? Address - 15 : 0;
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)WatchHook, this, From,
                    Address + Size - 1),
        "watch hook");
  Watched.push_back({Address, Size, (size_t)Hook});
}

void Machine::Unwatch(uint64_t Address, uint64_t Size) {
  for (auto It = Watched.begin(); It != Watched.end(); ++It) {
    if (It->Address == Address && It->Size == Size) {
      uc_hook_del(Uc, (uc_hook)It->Hook);
      Watched.erase(It);
      return;
    }
  }
}

void Machine::OnWatchedAccess(uint64_t Address, unsigned Size, bool Write) {
  bool Touches = false;
  for (const WatchedRange &W : Watched) {
    Touches = Touches || (Address < W.Address + W.Size && W.Address < Address + Size);
  }
  if (!Touches) {
    return;
  }
  try {
    for (Observer *O : Observers) {
      O->OnAccess(*this, Address, Size, Write);
    }
  } catch (...) {
    Pending = std::current_exception();
    uc_emu_stop(Uc);
  }
}

void Machine::RemoveObserver(Observer *O) {
  Observers.erase(std::remove(Observers.begin(), Observers.end(), O), Observers.end());
}

bool Machine::Poke(uint64_t Address, const void *Data, size_t Size) {
  if (Size == 0) {
    return true;
  }
  if (Address + Size < Address || Backed(Address) || Backed(Address + Size - 1) ||
      (Address < BackedBase && Address + Size > BackedBase + BackedSize) ||
      RecordPages.count(Address & ~(kPage - 1)) != 0 || RecordPages.count((Address + Size - 1) & ~(kPage - 1)) != 0) {
    // Flash, and the host records an image was handed (a debugger writes the image's
    // memory, not the simulator's).
    return false;
  }
  if (uc_mem_write(Uc, Address, Data, Size) != UC_ERR_OK) {
    return false;
  }
  // The emulator would otherwise run on what it translated from the old bytes.
  uc_ctl_remove_cache(Uc, Address, Address + Size);
  return true;
}

bool Machine::Peek(uint64_t Address, void *Buffer, size_t Size) {
  uint64_t Page = Address & ~(kPage - 1);
  if (RecordPages.count(Page) == 0 && uc_mem_read(Uc, Address, Buffer, Size) == UC_ERR_OK) {
    return true;
  }
  if (M != Mode::X64 || Address + Size < Address) {
    return false;
  }
  if (const sim::ExportedRecord *R = sim::FindExportedRecord(Address, Size)) {
    RecordView(*R, Address, Buffer, Size);
    return true;
  }
  if (HostRangeOf(Page) != nullptr && HostRangeOf((Address + Size - 1) & ~(kPage - 1)) != nullptr) {
    std::memcpy(Buffer, reinterpret_cast<const void *>(Address), Size);
    return true;
  }
  return false;
}

} // namespace emu
