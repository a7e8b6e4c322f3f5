// What the gdb session describes of the target: the registers, the target and
// library descriptions, and the program standing for the firmware core.
#include "GdbServer.h"
#include "GdbWire.h"

#include "DebugImage.h"
#include "PeImage.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unicorn/unicorn.h>

namespace emu {

namespace gdb {


#define FW_X87(Prefix)                                                                         \
  {Prefix "0", -1, 80, "i387_ext", "core"}, {Prefix "1", -1, 80, "i387_ext", "core"},           \
      {Prefix "2", -1, 80, "i387_ext", "core"}, {Prefix "3", -1, 80, "i387_ext", "core"},       \
      {Prefix "4", -1, 80, "i387_ext", "core"}, {Prefix "5", -1, 80, "i387_ext", "core"},       \
      {Prefix "6", -1, 80, "i387_ext", "core"}, {Prefix "7", -1, 80, "i387_ext", "core"},       \
      {"fctrl", -1, 32, "int", "core"}, {"fstat", -1, 32, "int", "core"},                       \
      {"ftag", -1, 32, "int", "core"}, {"fiseg", -1, 32, "int", "core"},                        \
      {"fioff", -1, 32, "int", "core"}, {"foseg", -1, 32, "int", "core"},                       \
      {"fooff", -1, 32, "int", "core"}, {"fop", -1, 32, "int", "core"}
#define FW_SEGMENTS                                                                            \
  {"cs", UC_X86_REG_CS, 32, "int32", "core"}, {"ss", UC_X86_REG_SS, 32, "int32", "core"},       \
      {"ds", UC_X86_REG_DS, 32, "int32", "core"}, {"es", UC_X86_REG_ES, 32, "int32", "core"},   \
      {"fs", UC_X86_REG_FS, 32, "int32", "core"}, {"gs", UC_X86_REG_GS, 32, "int32", "core"}
#define FW_XMM(N) {"xmm" #N, UC_X86_REG_XMM##N, 128, "uint128", "sse"}

const RegisterDef kIa32[] = {
    {"eax", UC_X86_REG_EAX, 32, "int32", "core"}, {"ecx", UC_X86_REG_ECX, 32, "int32", "core"},
    {"edx", UC_X86_REG_EDX, 32, "int32", "core"}, {"ebx", UC_X86_REG_EBX, 32, "int32", "core"},
    {"esp", UC_X86_REG_ESP, 32, "data_ptr", "core"}, {"ebp", UC_X86_REG_EBP, 32, "data_ptr", "core"},
    {"esi", UC_X86_REG_ESI, 32, "int32", "core"}, {"edi", UC_X86_REG_EDI, 32, "int32", "core"},
    {"eip", UC_X86_REG_EIP, 32, "code_ptr", "core"}, {"eflags", UC_X86_REG_EFLAGS, 32, "int32", "core"},
    FW_SEGMENTS, FW_X87("st"),
    FW_XMM(0), FW_XMM(1), FW_XMM(2), FW_XMM(3), FW_XMM(4), FW_XMM(5), FW_XMM(6), FW_XMM(7),
    {"mxcsr", UC_X86_REG_MXCSR, 32, "int", "sse"}};

const RegisterDef kX64[] = {
    {"rax", UC_X86_REG_RAX, 64, "int64", "core"}, {"rbx", UC_X86_REG_RBX, 64, "int64", "core"},
    {"rcx", UC_X86_REG_RCX, 64, "int64", "core"}, {"rdx", UC_X86_REG_RDX, 64, "int64", "core"},
    {"rsi", UC_X86_REG_RSI, 64, "int64", "core"}, {"rdi", UC_X86_REG_RDI, 64, "int64", "core"},
    {"rbp", UC_X86_REG_RBP, 64, "data_ptr", "core"}, {"rsp", UC_X86_REG_RSP, 64, "data_ptr", "core"},
    {"r8", UC_X86_REG_R8, 64, "int64", "core"}, {"r9", UC_X86_REG_R9, 64, "int64", "core"},
    {"r10", UC_X86_REG_R10, 64, "int64", "core"}, {"r11", UC_X86_REG_R11, 64, "int64", "core"},
    {"r12", UC_X86_REG_R12, 64, "int64", "core"}, {"r13", UC_X86_REG_R13, 64, "int64", "core"},
    {"r14", UC_X86_REG_R14, 64, "int64", "core"}, {"r15", UC_X86_REG_R15, 64, "int64", "core"},
    {"rip", UC_X86_REG_RIP, 64, "code_ptr", "core"}, {"eflags", UC_X86_REG_EFLAGS, 32, "int32", "core"},
    FW_SEGMENTS, FW_X87("st"),
    FW_XMM(0), FW_XMM(1), FW_XMM(2), FW_XMM(3), FW_XMM(4), FW_XMM(5), FW_XMM(6), FW_XMM(7),
    FW_XMM(8), FW_XMM(9), FW_XMM(10), FW_XMM(11), FW_XMM(12), FW_XMM(13), FW_XMM(14), FW_XMM(15),
    {"mxcsr", UC_X86_REG_MXCSR, 32, "int", "sse"}};

template <size_t N> std::pair<const RegisterDef *, size_t> Table(const RegisterDef (&T)[N]) { return {T, N}; }
std::pair<const RegisterDef *, size_t> RegistersOf(const Machine &Cpu) {
  return Cpu.GetMode() == Mode::X64 ? Table(kX64) : Table(kIa32);
}


// A minimal ELF executable (ELF64 x86-64 or ELF32 i386) that holds one function,
// FirmwareCore, around the return address and enters there. gdb takes it for the
// program: a frame at the return address is named, and being the program's entry it
// is the outermost frame, so backtraces end there.
std::string CoreElf(bool X64) {
  std::string Out;
  auto Put = [&](uint64_t Value, unsigned Bytes) {
    for (unsigned Index = 0; Index < Bytes; Index++) {
      Out += (char)(Value >> (8 * Index));
    }
  };
  const unsigned Word = X64 ? 8 : 4;
  const unsigned HeaderSize = X64 ? 64 : 52, ProgramSize = X64 ? 56 : 32, SymbolSize = X64 ? 24 : 16,
                 SectionSize = X64 ? 64 : 40;
  const std::string Strings = std::string(1, '\0') + kCoreSymbol + '\0';
  const std::string Names = std::string("\0.text\0.symtab\0.strtab\0.shstrtab\0", 34);
  const uint64_t Text = 0x80, Symbols = Text + kCoreCodeSize, StringsAt = Symbols + 2 * SymbolSize,
                 NamesAt = StringsAt + Strings.size(), Sections = (NamesAt + Names.size() + 7) & ~7ull;
  // ELF header.
  Out += "\x7f" "ELF";
  Put(X64 ? 2 : 1, 1); // class
  Put(1, 1);           // little endian
  Put(1, 1);           // version
  Out.append(9, '\0');
  Put(2, 2);                // ET_EXEC
  Put(X64 ? 62 : 3, 2);     // EM_X86_64, EM_386
  Put(1, 4);
  Put(kCoreCode, Word);     // entry
  Put(HeaderSize, Word);    // program headers
  Put(Sections, Word);      // section headers
  Put(0, 4);
  Put(HeaderSize, 2);
  Put(ProgramSize, 2);
  Put(1, 2);
  Put(SectionSize, 2);
  Put(5, 2);
  Put(4, 2); // .shstrtab
  // One loaded segment: the code.
  auto Segment = [&] {
    Put(1, 4); // PT_LOAD
    if (X64) {
      Put(5, 4); // R+X
    }
    Put(Text, Word);
    Put(kCoreCode, Word);
    Put(kCoreCode, Word);
    Put(kCoreCodeSize, Word);
    Put(kCoreCodeSize, Word);
    if (!X64) {
      Put(5, 4);
    }
    Put(16, Word);
  };
  Segment();
  Out.resize(Text, '\0');
  Out.append(kCoreCodeSize, (char)kHlt);
  // Symbols: the null one, then the function.
  Out.append(SymbolSize, '\0');
  if (X64) {
    Put(1, 4);
    Put(0x12, 1); // global function
    Put(0, 1);
    Put(1, 2); // .text
    Put(kCoreCode, 8);
    Put(kCoreCodeSize, 8);
  } else {
    Put(1, 4);
    Put(kCoreCode, 4);
    Put(kCoreCodeSize, 4);
    Put(0x12, 1);
    Put(0, 1);
    Put(1, 2);
  }
  Out += Strings;
  Out += Names;
  Out.resize(Sections, '\0');
  auto Section = [&](uint32_t Name, uint32_t Type, uint64_t Flags, uint64_t Address, uint64_t Offset,
                     uint64_t Size, uint32_t Link, uint32_t Info, uint64_t Align, uint64_t Entry) {
    Put(Name, 4);
    Put(Type, 4);
    Put(Flags, Word);
    Put(Address, Word);
    Put(Offset, Word);
    Put(Size, Word);
    Put(Link, 4);
    Put(Info, 4);
    Put(Align, Word);
    Put(Entry, Word);
  };
  Section(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  Section(1, 1, 6, kCoreCode, Text, kCoreCodeSize, 0, 0, 16, 0);           // .text: alloc, exec
  Section(7, 2, 0, 0, Symbols, 2 * SymbolSize, 3, 1, Word, SymbolSize);      // .symtab
  Section(15, 3, 0, 0, StringsAt, Strings.size(), 0, 0, 1, 0);               // .strtab
  Section(23, 3, 0, 0, NamesAt, Names.size(), 0, 0, 1, 0);                   // .shstrtab
  return Out;
}

} // namespace gdb

using namespace gdb;

// --- registers and descriptions -------------------------------------------------

std::string GdbServer::Register(unsigned Index) {
  auto [Regs, Count] = RegistersOf(*Session);
  if (Index >= Count) {
    return "E01";
  }
  uint8_t Value[16] = {};
  if (Regs[Index].Id >= 0) {
    uc_reg_read(Session->Engine(), Regs[Index].Id, Value);
  }
  return ToHex(Value, Regs[Index].Bits / 8);
}

std::string GdbServer::Registers() {
  std::string Out;
  for (size_t Index = 0; Index < RegistersOf(*Session).second; Index++) {
    Out += Register((unsigned)Index);
  }
  return Out;
}

bool GdbServer::SetRegister(unsigned Index, const std::string &Hex) {
  auto [Regs, Count] = RegistersOf(*Session);
  std::string Bytes;
  if (Index >= Count || !FromHex(Hex, Bytes) || Bytes.size() != Regs[Index].Bits / 8) {
    return false;
  }
  if (Regs[Index].Id < 0) {
    return true; // the x87 state is not kept
  }
  uint8_t Value[16] = {};
  std::memcpy(Value, Bytes.data(), Bytes.size());
  return uc_reg_write(Session->Engine(), Regs[Index].Id, Value) == UC_ERR_OK;
}

std::string GdbServer::TargetXml() const {
  auto [Regs, Count] = RegistersOf(*Session);
  std::string Out = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target>\n<architecture>";
  Out += Session->GetMode() == Mode::X64 ? "i386:x86-64" : "i386";
  Out += "</architecture>\n";
  std::string Feature;
  for (size_t Index = 0; Index < Count; Index++) {
    if (Feature != Regs[Index].Feature) {
      Out += Feature.empty() ? "" : "</feature>\n";
      Feature = Regs[Index].Feature;
      Out += "<feature name=\"org.gnu.gdb.i386." + Feature + "\">\n";
    }
    Out += "<reg name=\"" + std::string(Regs[Index].Name) + "\" bitsize=\"" + std::to_string(Regs[Index].Bits) +
           "\" type=\"" + Regs[Index].Type + "\" regnum=\"" + std::to_string(Index) + "\"/>\n";
  }
  return Out + "</feature>\n</target>\n";
}

std::string GdbServer::CoreFile() {
  namespace fs = std::filesystem;
  const bool X64 = Session->GetMode() == Mode::X64;
  fs::path Path = fs::absolute(fs::path(Folder) / (X64 ? "firmware-core-x86-64.elf" : "firmware-core-i386.elf"));
  std::string Bytes = CoreElf(X64);
  std::ofstream(Path, std::ios::binary).write(Bytes.data(), (std::streamsize)Bytes.size());
  return Path.string();
}

bool GdbServer::InSmram() const { return Session == SmmCpu; }

std::string GdbServer::LibrariesXml() {
  // Each image's debug image, placed so that its code lies where the shipping
  // image's code was loaded (gdb moves all its sections by one offset).
  // gdb looks a global up in the libraries in the order it learnt of them, whatever
  // image the current frame is in: with both copies of an SMM driver listed, the SMRAM
  // copy's code would read the first copy's globals. The list is the processor's view:
  // in SMM the SMRAM copies stand for their drivers, outside SMM the first copies.
  ListedSmram = InSmram();
  std::set<std::string> InSmramToo;
  for (const EfiRunner::Image &I : Runner.LoadedImages()) {
    if (I.Smram) {
      InSmramToo.insert(I.Path);
    }
  }
  std::string Out = "<library-list>\n";
  for (const EfiRunner::Image &I : Runner.LoadedImages()) {
    const DebugImage &D = FindDebugImage(I.Path);
    if (D.Path.empty() || I.Ia32 != (Session->GetMode() == Mode::Ia32) ||
        (ListedSmram ? !I.Smram && InSmramToo.count(I.Path) != 0 : I.Smram)) {
      continue;
    }
    uint64_t Segment = I.Base - D.Delta + D.LowestRva;
    Out += "<library name=\"" + D.Path + "\"><segment address=\"" + HexNumber(Segment) + "\"/></library>\n";
  }
  return Out + "</library-list>\n";
}

} // namespace emu
