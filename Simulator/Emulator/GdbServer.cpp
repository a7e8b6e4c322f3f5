#include "GdbServer.h"
#include "GuestMemory.h"

#include "DebugImage.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

namespace emu {

namespace {

// The registers in the order of gdb's i386 and x86-64 descriptions ("core", then
// "sse"). The x87 registers are never used by these images and read as zero.
struct RegisterDef {
  const char *Name;
  int Id; // UC_X86_REG_*, or -1 for a register the emulator does not keep
  unsigned Bits;
  const char *Type;
  const char *Feature;
};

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

const char kHexDigits[] = "0123456789abcdef";

std::string ToHex(const void *Data, size_t Size) {
  std::string Out;
  for (size_t Index = 0; Index < Size; Index++) {
    uint8_t Byte = static_cast<const uint8_t *>(Data)[Index];
    Out += kHexDigits[Byte >> 4];
    Out += kHexDigits[Byte & 15];
  }
  return Out;
}
std::string ToHex(const std::string &Text) { return ToHex(Text.data(), Text.size()); }

int Nibble(char C) {
  return C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
}
bool FromHex(const std::string &Hex, std::string &Out) {
  if (Hex.size() % 2 != 0) {
    return false;
  }
  Out.clear();
  for (size_t Index = 0; Index < Hex.size(); Index += 2) {
    int High = Nibble(Hex[Index]), Low = Nibble(Hex[Index + 1]);
    if (High < 0 || Low < 0) {
      return false;
    }
    Out += (char)(High * 16 + Low);
  }
  return true;
}
// "ADDR,LEN" (hex), as in m, M and Z packets.
bool AddressAndLength(const std::string &Text, uint64_t &Address, uint64_t &Length) {
  char *End = nullptr;
  Address = std::strtoull(Text.c_str(), &End, 16);
  if (*End != ',') {
    return false;
  }
  Length = std::strtoull(End + 1, &End, 16);
  return *End == '\0' || *End == ':' || *End == ',';
}
std::string HexNumber(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%" PRIx64, Value);
  return Text;
}
// Binary reply data: $, #, } and * are escaped.
std::string Escape(const std::string &Data) {
  std::string Out;
  for (char C : Data) {
    if (C == '$' || C == '#' || C == '}' || C == '*') {
      Out += '}';
      Out += (char)(C ^ 0x20);
    } else {
      Out += C;
    }
  }
  return Out;
}
// qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH over Document.
std::string Chunk(const std::string &Document, const std::string &Range) {
  uint64_t Offset = 0, Length = 0;
  if (!AddressAndLength(Range, Offset, Length)) {
    return "E01";
  }
  if (Offset >= Document.size()) {
    return "l";
  }
  std::string Part = Document.substr(Offset, Length);
  return (Offset + Part.size() < Document.size() ? "m" : "l") + Escape(Part);
}

} // namespace

GdbServer::GdbServer(EfiRunner &Runner_, sim::Board &Board_, const std::string &Address,
                     const std::string &Break)
    : Runner(Runner_), B(Board_) {
  size_t Colon = Address.rfind(':');
  if (Colon == std::string::npos) {
    throw std::runtime_error("--gdb takes HOST:PORT, not " + Address);
  }
  ListenHost = Colon == 0 ? "127.0.0.1" : Address.substr(0, Colon);
  char *End = nullptr;
  unsigned long Port = std::strtoul(Address.c_str() + Colon + 1, &End, 10);
  if (*End != '\0' || Colon + 1 == Address.size() || Port > 65535) {
    throw std::runtime_error("--gdb: bad port in " + Address);
  }
  if (!Break.empty()) {
    size_t Split = Break.rfind(':');
    if (Split == std::string::npos || Split == 0 || Split + 1 == Break.size()) {
      throw std::runtime_error("--break takes Module:Function, not " + Break);
    }
    BreakModule = Break.substr(0, Split);
    BreakFunction = Break.substr(Split + 1);
  }
  addrinfo Hints{}, *Found = nullptr;
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(ListenHost.c_str(), nullptr, &Hints, &Found) != 0 || Found == nullptr) {
    throw std::runtime_error("--gdb: unknown host " + ListenHost);
  }
  sockaddr_in Where = *reinterpret_cast<sockaddr_in *>(Found->ai_addr);
  freeaddrinfo(Found);
  Where.sin_port = htons((uint16_t)Port);
  Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int On = 1;
  setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  if (Listener < 0 || bind(Listener, reinterpret_cast<sockaddr *>(&Where), sizeof Where) != 0 ||
      listen(Listener, 1) != 0) {
    std::string Why = std::strerror(errno);
    Close();
    throw std::runtime_error("--gdb: cannot listen on " + Address + ": " + Why);
  }
  socklen_t Size = sizeof Where;
  getsockname(Listener, reinterpret_cast<sockaddr *>(&Where), &Size);
  ListenPort = ntohs(Where.sin_port);
  for (Machine *Cpu : Runner.Processors()) {
    Cpu->AddObserver(this);
  }
}

GdbServer::~GdbServer() {
  for (Machine *Cpu : Runner.Processors()) {
    Cpu->RemoveObserver(this);
  }
  Close();
}

void GdbServer::Close() {
  if (Conn >= 0) {
    close(Conn);
  }
  if (Listener >= 0) {
    close(Listener);
  }
  Conn = Listener = -1;
}

std::string GdbServer::GdbScript() const {
  namespace fs = std::filesystem;
  std::string Script = "# boardsim's gdb session: connect, then read the symbols of every image loaded so far\n"
                       "set pagination off\nset remotetimeout 60\n";
  // The debug images (images/efi-debug) name their sources relative to the build folder.
  fs::path Images = fs::path(EfiRunner::ImagePath("x")).parent_path().parent_path();
  if (fs::is_directory(Images / "efi-debug")) {
    Script += "directory " + fs::absolute(Images.parent_path()).lexically_normal().string() + "\n";
  }
  return Script + "target remote " + ListenHost + ":" + std::to_string(ListenPort) + "\nsharedlibrary\n";
}

// --- when the session stops ---------------------------------------------------

void GdbServer::Resolve() {
  const auto &Images = Runner.LoadedImages();
  for (; ImagesSeen < Images.size(); ImagesSeen++) {
    const EfiRunner::Image &I = Images[ImagesSeen];
    if (BreakAddress != 0 || I.Name != BreakModule) {
      continue;
    }
    for (const auto &[Rva, Symbol] : I.Symbols) {
      if (EfiRunner::PlainName(Symbol) == BreakFunction) {
        BreakAddress = I.Base + Rva;
      }
    }
    if (BreakAddress == 0) {
      throw std::runtime_error("--break: " + BreakModule + " has no function " + BreakFunction);
    }
  }
}

void GdbServer::OnInstruction(Machine &Cpu, uint64_t Pc) {
  if (Detached) {
    return;
  }
  if (Session == nullptr) {
    if (!BreakModule.empty()) {
      Resolve();
      if (Pc != BreakAddress || BreakAddress == 0) {
        return;
      }
    }
    Session = &Cpu;
    std::fprintf(stderr, "boardsim: stopped at %s; gdb: target remote %s:%u\n", Runner.Describe(Pc).c_str(),
                 ListenHost.c_str(), ListenPort);
    if (!Accept()) {
      return;
    }
    // gdb asks why the target stopped ('?') once it is set up; nothing is sent unasked.
    LastStop = "T05";
    if (!Serve()) {
      Detached = true;
      Close();
    }
    return;
  }
  if (Cpu.GetMode() != Session->GetMode()) {
    return;
  }
  Session = &Cpu; // an x86-64 session follows DXE and SMM code alike
  if (ImagesListed != Runner.LoadedImages().size()) {
    // gdb reads the new image's symbols, then goes on as it was going.
    Stop("T05library:;");
    if (Detached) {
      return;
    }
  }
  if (Stepping) {
    Stop("T05");
  } else if (Breakpoints.count(Pc) != 0) {
    Stop(SwBreak ? "T05swbreak:;" : "T05");
  }
}

void GdbServer::OnFault(Machine &Cpu, const std::string &Line) {
  if (Detached || Session == nullptr || Cpu.GetMode() != Session->GetMode()) {
    return;
  }
  Session = &Cpu;
  SendPacket("O" + ToHex("image fault: " + Line + "\n"));
  Stop("T0b");
}

bool GdbServer::Finish() {
  if (Session == nullptr) {
    return false;
  }
  if (!Detached && Conn >= 0) {
    SendPacket("O" + ToHex("boardsim: end of boot\n"));
    SendPacket("W00");
  }
  Detached = true;
  Close();
  return true;
}

void GdbServer::Stop(const std::string &Reply) {
  LastStop = Reply;
  Stepping = false;
  if (!SendPacket(Reply) || !Serve()) {
    // gdb went away: the boot runs on without it.
    Detached = true;
    Close();
  }
}

// Answers packets until gdb resumes; false when gdb detached or the connection closed.
bool GdbServer::Serve() {
  std::string Packet;
  while (ReadPacket(Packet)) {
    bool Resume = false;
    std::string Reply = Handle(Packet, Resume);
    if (Detached) {
      return false;
    }
    if (Resume) {
      return true;
    }
    if (!SendPacket(Reply)) {
      return false;
    }
    NoAck = NoAck || NoAckAfterReply;
  }
  return false;
}

std::string GdbServer::Handle(const std::string &Packet, bool &Resume) {
  if (Packet.empty()) {
    return "";
  }
  Machine &Cpu = *Session;
  const std::string Args = Packet.substr(1);
  switch (Packet[0]) {
  case '?':
    return LastStop;
  case 'g':
    return Registers();
  case 'G': {
    auto [Regs, Count] = RegistersOf(Cpu);
    size_t At = 0;
    for (size_t Index = 0; Index < Count; Index++) {
      size_t Digits = Regs[Index].Bits / 4;
      if (At + Digits > Args.size() || !SetRegister((unsigned)Index, Args.substr(At, Digits))) {
        return "E01";
      }
      At += Digits;
    }
    return "OK";
  }
  case 'p':
    return Register((unsigned)std::strtoul(Args.c_str(), nullptr, 16));
  case 'P': {
    size_t Equals = Args.find('=');
    if (Equals == std::string::npos) {
      return "E01";
    }
    return SetRegister((unsigned)std::strtoul(Args.c_str(), nullptr, 16), Args.substr(Equals + 1)) ? "OK" : "E01";
  }
  case 'm': {
    uint64_t Address = 0, Length = 0;
    if (!AddressAndLength(Args, Address, Length) || Length > 0x2000) {
      return "E01";
    }
    std::string Bytes(Length, '\0');
    return Cpu.Peek(Address, Bytes.data(), Length) ? ToHex(Bytes) : "E14";
  }
  case 'M': {
    uint64_t Address = 0, Length = 0;
    std::string Bytes;
    size_t Colon = Args.find(':');
    if (!AddressAndLength(Args, Address, Length) || Colon == std::string::npos ||
        !FromHex(Args.substr(Colon + 1), Bytes) || Bytes.size() != Length) {
      return "E01";
    }
    auto [SmramBase, SmramSize] = Runner.SmramWindow();
    for (uint64_t At = Address; !WritesFlashAndSmram && Length != 0 && At - Address < Length;
         At = (At | (kPage - 1)) + 1) {
      if (Cpu.Backed(At) || (At >= SmramBase && At - SmramBase < SmramSize)) {
        return "E0D"; // EACCES: boardsim --gdb-write-flash-smram allows it
      }
    }
    return uc_mem_write(Cpu.Engine(), Address, Bytes.data(), Length) == UC_ERR_OK ? "OK" : "E14";
  }
  case 'Z':
  case 'z': {
    // Software and hardware breakpoints are both kept here: no code is patched.
    uint64_t Address = 0, Kind = 0;
    if (Args.size() < 2 || (Args[0] != '0' && Args[0] != '1') || !AddressAndLength(Args.substr(2), Address, Kind)) {
      return "";
    }
    if (Packet[0] == 'Z') {
      Breakpoints.insert(Address);
    } else {
      Breakpoints.erase(Address);
    }
    return "OK";
  }
  case 'c':
  case 's':
    // Resuming at another address is not offered: the image's call continues where it is.
    Stepping = Packet[0] == 's';
    Resume = true;
    return "";
  case 'H':
  case 'T':
    return "OK";
  case 'D':
    SendPacket("OK");
    Detached = true;
    return "";
  case 'k':
    Detached = true;
    return "";
  case 'q':
  case 'Q':
    return Query(Packet);
  default:
    return "";
  }
}

std::string GdbServer::Query(const std::string &Packet) {
  auto Starts = [&](const char *Prefix) { return Packet.rfind(Prefix, 0) == 0; };
  if (Starts("qSupported")) {
    SwBreak = Packet.find("swbreak+") != std::string::npos;
    return std::string("PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:libraries:read+") +
           (SwBreak ? ";swbreak+" : "");
  }
  if (Starts("QStartNoAckMode")) {
    NoAckAfterReply = true; // this reply is still acknowledged
    return "OK";
  }
  if (Starts("qXfer:features:read:target.xml:")) {
    return Chunk(TargetXml(), Packet.substr(std::strlen("qXfer:features:read:target.xml:")));
  }
  if (Starts("qXfer:libraries:read::")) {
    ImagesListed = Runner.LoadedImages().size();
    return Chunk(LibrariesXml(), Packet.substr(std::strlen("qXfer:libraries:read::")));
  }
  if (Starts("qAttached")) {
    return "1";
  }
  if (Starts("qC")) {
    return "QC1";
  }
  if (Starts("qfThreadInfo")) {
    return "m1";
  }
  if (Starts("qsThreadInfo")) {
    return "l";
  }
  if (Starts("qSymbol")) {
    return "OK";
  }
  if (Starts("qRcmd,")) {
    std::string Command;
    if (!FromHex(Packet.substr(6), Command)) {
      return "E01";
    }
    return ToHex(Monitor(Command));
  }
  return "";
}

std::string GdbServer::Monitor(const std::string &Command) {
  // The board's view of an I/O port: the last value an image wrote to it.
  auto Port = [&](uint64_t Number) {
    const auto &All = B.GetTrace().All();
    for (auto It = All.rbegin(); It != All.rend(); ++It) {
      if (It->Kind == sim::AccessKind::Io && It->Dir == sim::Direction::Write && It->Address == Number) {
        return "port " + HexNumber(Number) + ": " + HexNumber(It->Value) + " (access " + std::to_string(It->Seq) +
               " by " + It->Image + ")\n";
      }
    }
    return "port " + HexNumber(Number) + ": not written yet\n";
  };
  if (Command == "post") {
    return Port(0x80);
  }
  if (Command.rfind("port ", 0) == 0) {
    char *End = nullptr;
    uint64_t Number = std::strtoull(Command.c_str() + 5, &End, 0);
    return *End == '\0' && Number <= 0xFFFF ? Port(Number) : "monitor port: give a port number (0x80)\n";
  }
  if (Command == "images") {
    std::string Out;
    for (const EfiRunner::Image &I : Runner.LoadedImages()) {
      Out += HexNumber(I.Base) + " " + I.Name + (I.Ia32 ? " (i386)" : " (x86-64)") + "\n";
    }
    return Out;
  }
  if (Command == "where") {
    return Runner.Describe(Session->Pc()) + "\n";
  }
  return "monitor commands: post (the POST code port 0x80), port N (the last value written to I/O port N), "
         "images (where each image is), "
         "where (the image and symbol of the current instruction)\n";
}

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

std::string GdbServer::LibrariesXml() const {
  // Each image's debug image, placed so that its code lies where the shipping
  // image's code was loaded (gdb moves all its sections by one offset).
  std::string Out = "<library-list>\n";
  for (const EfiRunner::Image &I : Runner.LoadedImages()) {
    const DebugImage &D = FindDebugImage(I.Path);
    if (D.Path.empty() || I.Ia32 != (Session->GetMode() == Mode::Ia32)) {
      continue;
    }
    uint64_t Segment = I.Base - D.Delta + D.LowestRva;
    Out += "<library name=\"" + D.Path + "\"><segment address=\"" + HexNumber(Segment) + "\"/></library>\n";
  }
  return Out + "</library-list>\n";
}

// --- transport ------------------------------------------------------------------

bool GdbServer::Accept() {
  Conn = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (Conn < 0) {
    Detached = true;
    return false;
  }
  return true;
}

int GdbServer::ReadByte() {
  if (InputAt == Input.size()) {
    char Buffer[4096];
    ssize_t Got = recv(Conn, Buffer, sizeof Buffer, 0);
    if (Got <= 0) {
      return -1;
    }
    Input.assign(Buffer, (size_t)Got);
    InputAt = 0;
  }
  return (uint8_t)Input[InputAt++];
}

bool GdbServer::ReadPacket(std::string &Packet) {
  for (;;) {
    int C = ReadByte();
    if (C < 0) {
      return false;
    }
    if (C != '$') {
      continue; // acks, and an interrupt while stopped
    }
    Packet.clear();
    uint8_t Sum = 0;
    while ((C = ReadByte()) >= 0 && C != '#') {
      Packet += (char)C;
      Sum += (uint8_t)C;
    }
    int High = ReadByte(), Low = ReadByte();
    if (C < 0 || High < 0 || Low < 0) {
      return false;
    }
    bool Good = Nibble((char)High) * 16 + Nibble((char)Low) == Sum;
    if (!NoAck) {
      const char Ack = Good ? '+' : '-';
      if (send(Conn, &Ack, 1, MSG_NOSIGNAL) != 1) {
        return false;
      }
    }
    if (Good || NoAck) {
      return true;
    }
  }
}

bool GdbServer::SendPacket(const std::string &Payload) {
  if (Conn < 0) {
    return false;
  }
  uint8_t Sum = 0;
  for (char C : Payload) {
    Sum += (uint8_t)C;
  }
  std::string Frame = "$" + Payload + "#" + kHexDigits[Sum >> 4] + kHexDigits[Sum & 15];
  for (int Attempt = 0; Attempt < 3; Attempt++) {
    if (send(Conn, Frame.data(), Frame.size(), MSG_NOSIGNAL) != (ssize_t)Frame.size()) {
      return false;
    }
    if (NoAck) {
      return true;
    }
    int C = ReadByte();
    if (C == '+') {
      return true;
    }
    if (C < 0) {
      return false;
    }
  }
  return false;
}

} // namespace emu
