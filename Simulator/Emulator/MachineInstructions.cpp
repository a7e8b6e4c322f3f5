// The instructions the board sees: each instruction is looked at before it runs, and
// the privileged and system ones (port I/O, CPUID, MSRs, control registers, interrupt
// flag changes) reach the board or stop the image with their name.
#include "Machine.h"
#include "MachineInternal.h"
#include "GuestMemory.h"

#include "Library/Primitives/Host/HostBus.h"

#include <array>
#include <cstring>

namespace emu {

using namespace machine;

namespace {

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

} // namespace emu
