#include "GdbServer.h"
#include "GdbWire.h"
#include "GuestMemory.h"

#include "DebugImage.h"
#include "PeImage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

namespace emu {

using namespace gdb;

GdbServer::GdbServer(EfiRunner &Runner_, sim::Board &Board_, const std::string &Address,
                     const std::string &Break, const std::vector<KnownImage> &Images,
                     const std::string &Folder_)
    : Runner(Runner_), B(Board_), Folder(Folder_) {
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
    if (Split == 0 || Split + 1 == Break.size()) {
      throw std::runtime_error("--break takes Module:Function or Function, not " + Break);
    }
    BreakModule = Split == std::string::npos ? std::string() : Break.substr(0, Split);
    BreakFunction = Split == std::string::npos ? Break : Break.substr(Split + 1);
    CheckBreak(Images);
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
  SmmCpu = Runner.Processors().back();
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
  // Breakpoints on images not loaded yet wait for them instead of being refused.
  Script += "set breakpoint pending on\n";
  return Script + "target remote " + ListenHost + ":" + std::to_string(ListenPort) + "\nsharedlibrary\n";
}

// --- when the session stops ---------------------------------------------------

bool GdbServer::BreakMatches(const std::string &Image) const {
  return BreakModule.empty() || Image == BreakModule || Image == BreakModule + "(SMRAM)";
}

// A break that names nothing the boot can load would wait for the whole boot in vain:
// it is refused before the boot, with what there is to name.
void GdbServer::CheckBreak(const std::vector<KnownImage> &Images) {
  std::vector<std::string> Names;
  std::set<std::string> Functions;
  bool Matched = false;
  for (const KnownImage &K : Images) {
    Names.push_back(K.Name);
    if (!BreakMatches(K.Name)) {
      continue;
    }
    Matched = true;
    std::ifstream In(K.Path, std::ios::binary);
    PeImage Pe;
    try {
      Pe = ParsePe(std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {}));
    } catch (const std::runtime_error &) {
      continue;
    }
    for (const auto &[Rva, Symbol] : ReadLinkMap(K.Path.substr(0, K.Path.size() - 4) + ".map", Pe.PreferredBase)) {
      bool Code = false;
      for (const PeSection &S : Pe.Sections) {
        Code = Code || (S.Executable() && Rva >= S.Rva && Rva - S.Rva < S.VirtualSize);
      }
      if (Code && EfiRunner::PlainName(Symbol) == BreakFunction) {
        return;
      }
      if (Code) {
        Functions.insert(EfiRunner::PlainName(Symbol));
      }
    }
  }
  if (!Matched) {
    throw std::runtime_error("--break: no image is named " + BreakModule + "; the images are " + Join(Names));
  }
  if (BreakModule.empty()) {
    throw std::runtime_error("--break: no image has a function " + BreakFunction + "; the images are " +
                             Join(Names));
  }
  throw std::runtime_error("--break: " + BreakModule + " has no function " + BreakFunction + "; its functions are " +
                           Join(std::vector<std::string>(Functions.begin(), Functions.end())));
}

void GdbServer::Resolve() {
  const auto &Images = Runner.LoadedImages();
  for (; ImagesSeen < Images.size(); ImagesSeen++) {
    const EfiRunner::Image &I = Images[ImagesSeen];
    if (!BreakMatches(I.Name)) {
      continue;
    }
    for (const auto &[Rva, Symbol] : I.Symbols) {
      if (EfiRunner::PlainName(Symbol) == BreakFunction) {
        BreakAddresses.insert(I.Base + Rva);
      }
    }
  }
}

void GdbServer::PollInterrupt() {
  if (Conn < 0) {
    return;
  }
  char Buffer[256];
  ssize_t Got = recv(Conn, Buffer, sizeof Buffer, MSG_DONTWAIT);
  if (Got == 0) {
    // gdb went away: the boot runs on without it.
    Detached = true;
    Close();
    return;
  }
  for (ssize_t Index = 0; Index < Got; Index++) {
    if (Buffer[Index] == '\x03') {
      InterruptPending = true;
    } else {
      Input = Input.substr(InputAt) + Buffer[Index];
      InputAt = 0;
    }
  }
}

void GdbServer::OnInstruction(Machine &Cpu, uint64_t Pc) {
  if (Detached) {
    return;
  }
  if (Session == nullptr) {
    if (!BreakFunction.empty()) {
      Resolve();
      if (BreakAddresses.count(Pc) == 0) {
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
    StoppedAt = Pc;
    if (!Serve()) {
      Detached = true;
      Close();
      return;
    }
    Resumed(Cpu, true);
    return;
  }
  // A Ctrl-C from gdb waits in the socket while the boot runs: looked for now and then.
  if ((++Polls & 0xFFF) == 0) {
    PollInterrupt();
    if (Detached) {
      return;
    }
  }
  if (Cpu.GetMode() != Session->GetMode()) {
    return;
  }
  Session = &Cpu; // an x86-64 session follows DXE and SMM code alike
  const bool Announced = !(Unannounced && Pc == UnannouncedAt);
  Unannounced = false;
  // One stop per instruction: once gdb resumes, this instruction runs.
  if (ImagesListed != Runner.LoadedImages().size() || ListedSmram != InSmram()) {
    // gdb reads the new image's symbols (or the other view's), then goes on as it was going.
    Stop("T05library:;", true);
  } else if (!WatchHit.empty()) {
    // A watched access stops after its instruction, as the processor's debug trap does.
    Stop("T05" + WatchHit, true);
  } else if (InterruptPending) {
    Stop("T02", true);
  } else if (Announced && Stepping) {
    Stop("T05", true);
  } else if (Breakpoints.count(Pc) != 0) {
    Stop(SwBreak ? "T05swbreak:;" : "T05", true);
  }
}

Machine::FaultAction GdbServer::OnFault(Machine &Cpu, const std::string &Line) {
  if (Detached || Session == nullptr || Cpu.GetMode() != Session->GetMode()) {
    return Machine::FaultAction::Deliver;
  }
  Session = &Cpu;
  SendPacket("O" + ToHex("image fault: " + Line + "\n"));
  AtFault = true;
  int Signal = Stop("T0b", false);
  AtFault = false;
  if (Detached || Signal == kSigSegv) {
    return Machine::FaultAction::Deliver;
  }
  // The processor starts again at the program counter: that instruction is not a step.
  Unannounced = true;
  UnannouncedAt = Cpu.GetMode() == Mode::X64 ? RegisterValue(UC_X86_REG_RIP) : RegisterValue(UC_X86_REG_EIP);
  return Machine::FaultAction::Retry;
}

void GdbServer::OnReturn(Machine &Cpu) {
  if (Detached || Session == nullptr || Cpu.GetMode() != Session->GetMode()) {
    return;
  }
  // The trap is no instruction: it stops only a step, a finish (gdb's breakpoint on the
  // return address), an interrupt or a watched access.
  if (!Stepping && Breakpoints.count(kReturnTrap) == 0 && !InterruptPending && WatchHit.empty()) {
    return;
  }
  Session = &Cpu;
  uint64_t Target = Cpu.CallTarget();
  std::string Function = Runner.Describe(Target);
  if (const EfiRunner::Image *I = Runner.ImageAt(Target)) {
    auto Symbol = I->Symbols.find((uint32_t)(Target - I->Base));
    Function = I->Name + (Symbol == I->Symbols.end() ? "" : ":" + EfiRunner::PlainName(Symbol->second));
  }
  uint64_t Result = RegisterValue(Cpu.GetMode() == Mode::X64 ? UC_X86_REG_RAX : UC_X86_REG_EAX);
  SendPacket("O" + ToHex("boardsim: " + Function + " returned " + HexNumber(Result) +
                         " to the core that called it (the return address " + HexNumber(kReturnTrap) +
                         " is the core's)\n"));
  Stop(WatchHit.empty() ? (InterruptPending ? "T02" : "T05") : "T05" + WatchHit, false);
}

void GdbServer::OnAccess(Machine &Cpu, uint64_t Address, unsigned Size, bool Write) {
  if (Detached || Session == nullptr || Cpu.GetMode() != Session->GetMode() || !WatchHit.empty()) {
    return;
  }
  for (const Watchpoint &W : Watchpoints) {
    if (Address >= W.Address + W.Length || W.Address >= Address + Size) {
      continue;
    }
    const char *Kind = W.Type == '2' ? (Write ? "watch" : nullptr) : W.Type == '3' ? (Write ? nullptr : "rwatch") : "awatch";
    if (Kind != nullptr) {
      // An address inside the watched range, which is how gdb finds the watchpoint.
      WatchHit = std::string(Kind) + ":" + ToHexNumber(std::max(Address, W.Address)) + ";";
      return;
    }
  }
}

bool GdbServer::Finish(int Signal) {
  if (Session == nullptr) {
    return false;
  }
  if (!Detached && Conn >= 0) {
    if (Signal != 0) {
      char Reply[8];
      std::snprintf(Reply, sizeof Reply, "X%02x", Signal & 0xFF);
      SendPacket("O" + ToHex("boardsim: the boot ended where gdb stopped it; the report covers it so far\n"));
      SendPacket(Reply);
    } else {
      SendPacket("O" + ToHex("boardsim: end of boot\n"));
      SendPacket("W00");
    }
  }
  Detached = true;
  Close();
  return true;
}

int GdbServer::Stop(const std::string &Reply, bool InHook) {
  LastStop = Reply;
  Stepping = false;
  InterruptPending = false;
  WatchHit.clear();
  Machine &Cpu = *Session;
  const int PcId = Cpu.GetMode() == Mode::X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP;
  StoppedAt = RegisterValue(PcId);
  ResumeSignal = 0;
  if (!SendPacket(Reply) || !Serve()) {
    // gdb went away: the boot runs on without it.
    Detached = true;
    Close();
    return 0;
  }
  Resumed(Cpu, InHook);
  return ResumeSignal;
}

// gdb may have moved the program counter while the session was stopped.
void GdbServer::Resumed(Machine &Cpu, bool InHook) {
  uint64_t Now = RegisterValue(Cpu.GetMode() == Mode::X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP);
  if (Now == StoppedAt) {
    return;
  }
  // The instruction the processor was about to run does not run; the one at the new
  // address runs next, announced again: it is where a step starts, not where it ends.
  if (InHook) {
    Cpu.Redirected();
  }
  Unannounced = true;
  UnannouncedAt = Now;
}

uint64_t GdbServer::RegisterValue(int Id) {
  uint64_t Value = 0;
  uc_reg_read(Session->Engine(), Id, &Value);
  return Session->GetMode() == Mode::X64 ? Value : (uint32_t)Value;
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
    if (Cpu.Peek(Address, Bytes.data(), Length)) {
      return ToHex(Bytes);
    }
    // The return address the core's calls push reads as the program's code there.
    if (Address >= kCoreCode && Address + Length <= kCoreCode + kCoreCodeSize) {
      return ToHex(std::string(Length, (char)kHlt));
    }
    return "E14";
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
    if (WritesFlashAndSmram && Length != 0 && (Cpu.Backed(Address) || Cpu.Backed(Address + Length - 1))) {
      // Asked for: the flash part's own bytes change, as a programmer would change them.
      bool Written = uc_mem_write(Cpu.Engine(), Address, Bytes.data(), Length) == UC_ERR_OK;
      uc_ctl_remove_cache(Cpu.Engine(), Address, Address + Length);
      return Written ? "OK" : "E14";
    }
    return Cpu.Poke(Address, Bytes.data(), Length) ? "OK" : "E14";
  }
  case 'Z':
  case 'z': {
    if (Args.size() >= 2 && Args[0] >= '2' && Args[0] <= '4' && Args[1] == ',') {
      return SetWatchpoint(Packet[0], Args);
    }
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
    // An address to resume at is not taken: gdb sets the program counter first.
    return Resumption(Packet[0], 0, Resume) ? "" : "E01";
  case 'C':
  case 'S':
    return Resumption(Packet[0], (int)std::strtoul(Args.c_str(), nullptr, 16), Resume) ? "" : "E01";
  case 'v':
    if (Packet == "vCont?") {
      return "vCont;c;C;s;S";
    }
    if (Packet.rfind("vCont;", 0) == 0) {
      // One thread: the first action is its own ("s:1", "c", "C0b").
      std::string Action = Packet.substr(6, Packet.find_first_of(";:", 6) - 6);
      if (Action.empty()) {
        return "E01";
      }
      int Signal = Action.size() > 1 ? (int)std::strtoul(Action.c_str() + 1, nullptr, 16) : 0;
      return Resumption(Action[0], Signal, Resume) ? "" : "E01";
    }
    if (Packet.rfind("vKill", 0) == 0) {
      SendPacket("OK");
      throw SessionEnd(true, kSigKill);
    }
    return "";
  case 'H':
  case 'T':
    return "OK";
  case 'D':
    SendPacket("OK");
    Detached = true;
    return "";
  case 'k':
    throw SessionEnd(true, kSigKill);
  case 'q':
  case 'Q':
    return Query(Packet);
  default:
    return "";
  }
}

// c, s, C, S and vCont's actions: what the signal does is told in the header.
bool GdbServer::Resumption(char Action, int Signal, bool &Resume) {
  Action = (char)std::tolower((unsigned char)Action);
  if (Action != 'c' && Action != 's') {
    return false;
  }
  const bool Delivers = AtFault && Signal == kSigSegv;
  if (Signal != 0 && Signal != kSigTrap && Signal != kSigInt && !Delivers) {
    throw SessionEnd(false, Signal);
  }
  ResumeSignal = Signal;
  Stepping = Action == 's';
  Resume = true;
  return true;
}

std::string GdbServer::SetWatchpoint(char Op, const std::string &Args) {
  uint64_t Address = 0, Length = 0;
  if (!AddressAndLength(Args.substr(2), Address, Length) || Length == 0) {
    return "E01";
  }
  auto Same = [&](const Watchpoint &W) { return W.Type == Args[0] && W.Address == Address && W.Length == Length; };
  auto Found = std::find_if(Watchpoints.begin(), Watchpoints.end(), Same);
  if (Op == 'Z') {
    Watchpoints.push_back({Args[0], Address, Length});
    WatchAll(Address, Length, true);
  } else if (Found != Watchpoints.end()) {
    Watchpoints.erase(Found);
    WatchAll(Address, Length, false);
  }
  return "OK";
}

// Every processor of the session's mode watches: the SMM one and the DXE one alike.
void GdbServer::WatchAll(uint64_t Address, uint64_t Length, bool Add) {
  for (Machine *Cpu : Runner.Processors()) {
    if (Cpu->GetMode() != Session->GetMode()) {
      continue;
    }
    if (Add) {
      Cpu->Watch(Address, Length);
    } else {
      Cpu->Unwatch(Address, Length);
    }
  }
}

std::string GdbServer::Query(const std::string &Packet) {
  auto Starts = [&](const char *Prefix) { return Packet.rfind(Prefix, 0) == 0; };
  if (Starts("qSupported")) {
    SwBreak = Packet.find("swbreak+") != std::string::npos;
    return std::string("PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:libraries:read+;vContSupported+") +
           (Folder.empty() ? "" : ";qXfer:exec-file:read+") + (SwBreak ? ";swbreak+" : "");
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
  if (Starts("qXfer:exec-file:read:") && !Folder.empty()) {
    // The program gdb takes: the core's side of the return address (the annex names a
    // process; there is one).
    std::string Range = Packet.substr(std::strlen("qXfer:exec-file:read:"));
    Range = Range.substr(Range.find(':') + 1);
    return Chunk(CoreFile(), Range);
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

} // namespace emu
