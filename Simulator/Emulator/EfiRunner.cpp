#include "EfiRunner.h"

#include "Coverage.h"
#include "GuestMemory.h"

#include "Library/Primitives/Host/HostBus.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/PeiCore.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

namespace emu {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kArenaSize = 96ull << 20, kSmramSize = 16ull << 20;
constexpr uint64_t kArenaAddress = 0x40000000;
constexpr uint64_t kMmioBase = 0xFE000000, kMmioSize = 0x02000000;
constexpr uint64_t kPeiStackSize = 256 << 10, kDxeStackSize = 1 << 20;
// Above a stack's top: room for the arguments a host call reads past a short frame.
constexpr uint64_t kStackSlack = kPage;

// The name a reader knows: no IA32 underscore, and of a decorated C++ name ("?Name@@...")
// only the name.
std::string Plain(const std::string &Symbol) {
  if (!Symbol.empty() && Symbol[0] == '?') {
    return Symbol.substr(1, Symbol.find('@') - 1);
  }
  return !Symbol.empty() && Symbol[0] == '_' ? Symbol.substr(1) : Symbol;
}

// The simulator's own code: the cores and the board's protocols live there, and an
// image may call nothing else on the host (not the C library, not the emulator).
std::vector<std::pair<uint64_t, uint64_t>> ExecutableHostRanges() {
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  std::error_code Error;
  std::string Self = fs::read_symlink("/proc/self/exe", Error).string();
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    uint64_t Start = 0, End = 0;
    char Perms[5] = {};
    size_t Path = Line.find('/');
    if (std::sscanf(Line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &Start, &End, Perms) == 3 &&
        Perms[2] == 'x' && Path != std::string::npos && Line.substr(Path) == Self) {
      Ranges.push_back({Start, End});
    }
  }
  return Ranges;
}

} // namespace

std::string EfiRunner::PlainName(const std::string &Symbol) { return Plain(Symbol); }

std::string EfiRunner::ImagePath(const std::string &Module) {
#ifdef FW_EFI_IMAGE_DIR
  return sim::ImageLoader::ImageFile("FW_EFI_IMAGE_DIR", FW_EFI_IMAGE_DIR, Module, ".efi");
#else
  return sim::ImageLoader::ImageFile("FW_EFI_IMAGE_DIR", nullptr, Module, ".efi");
#endif
}

EfiRunner::EfiRunner(sim::Board &Board_) : B(Board_) {
  // Below 2 GiB, so a 32-bit image's pointers are host pointers too; at one fixed
  // address where it is free, so every run loads the images at the same addresses
  // (a debugger session or a fault line reads the same from run to run).
  void *Memory = mmap(reinterpret_cast<void *>(kArenaAddress), kArenaSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Memory != MAP_FAILED && Memory != reinterpret_cast<void *>(kArenaAddress)) {
    munmap(Memory, kArenaSize);
    Memory = MAP_FAILED;
  }
  if (Memory == MAP_FAILED) {
    Memory = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  }
  if (Memory == MAP_FAILED) {
    throw std::runtime_error("emulator: no memory below 4 GiB for the image arena");
  }
  Arena = static_cast<uint8_t *>(Memory);
  ArenaSize = kArenaSize;
  Cpu32 = std::make_unique<Machine>(Mode::Ia32, B);
  Cpu64 = std::make_unique<Machine>(Mode::X64, B);
  for (Machine *Cpu : {Cpu32.get(), Cpu64.get()}) {
    Cpu->ImageAt = [this](uint64_t Pc) {
      const Image *I = ImageAt(Pc);
      return I ? I->Name : std::string();
    };
    Cpu->Describe = [this](uint64_t Pc) { return Describe(Pc); };
    Cpu->Intercept = [this, Cpu](uint64_t Pc) { return Intercept(*Cpu, Pc); };
    Cpu->MapMmio(kMmioBase, kMmioSize);
  }
  Cpu32->OnCall = [this](uint64_t Target) -> std::optional<uint64_t> {
    // A 32-bit image's status has its error bit at bit 31.
    std::optional<uint64_t> Status = PeiCall(Target);
    if (Status && (*Status >> 63) != 0) {
      Status = (*Status & 0x7FFFFFFFull) | 0x80000000ull;
    }
    return Status;
  };
  Cpu64->OnCall = [this](uint64_t Target) { return HostCall(Target); };

  PeiBlock = Allocate(kPage);
  Cpu32->Map(PeiBlock, kPage, UC_PROT_READ | UC_PROT_WRITE);
  // Each stack has an unmapped guard page below it.
  uint64_t Pei = Allocate(kPage + kPeiStackSize) + kPage;
  Cpu32->Map(Pei, kPeiStackSize, UC_PROT_READ | UC_PROT_WRITE);
  Cpu32->SetStack(Pei + kPeiStackSize - kStackSlack, Pei - kPage, kPage);
  uint64_t Dxe = Allocate(kPage + kDxeStackSize) + kPage;
  Cpu64->Map(Dxe, kDxeStackSize, UC_PROT_READ | UC_PROT_WRITE);
  Cpu64->SetStack(Dxe + kDxeStackSize - kStackSlack, Dxe - kPage, kPage);
  HostCode = ExecutableHostRanges();
  sim::SetImageCallRouter(static_cast<sim::ImageCallRouter *>(this));
  if (std::getenv("FW_EFI_COVERAGE_DIR") != nullptr) {
    Coverage();
  }
}

CoverageRecorder &EfiRunner::Coverage() {
  if (!Recorder) {
    Recorder = std::make_unique<CoverageRecorder>(*this);
  }
  return *Recorder;
}

EfiRunner::~EfiRunner() {
  const char *CoverageDir = std::getenv("FW_EFI_COVERAGE_DIR");
  if (Recorder && CoverageDir != nullptr && *CoverageDir != '\0') {
    static unsigned Runs = 0;
    std::error_code Ignored;
    fs::create_directories(CoverageDir, Ignored);
    try {
      SaveHits(Recorder->Hits(), (fs::path(CoverageDir) / (std::to_string(getpid()) + "-" +
                                                           std::to_string(++Runs) + ".hits")).string());
    } catch (const std::exception &E) {
      std::fprintf(stderr, "emulator: %s\n", E.what());
    }
  }
  Recorder.reset();
  if (sim::CurrentImageCallRouter() == static_cast<sim::ImageCallRouter *>(this)) {
    sim::SetImageCallRouter(nullptr);
  }
  Cpu32.reset();
  Cpu64.reset();
  munmap(Arena, ArenaSize);
}

void EfiRunner::SetFlashWindow(uint64_t Base, uint64_t Size) {
  Cpu32->SetReadOnlyWindow(Base, Size);
  Cpu64->SetReadOnlyWindow(Base, Size);
}

void EfiRunner::SetInstructionBound(uint64_t Bound) {
  Cpu32->InstructionBound = Bound;
  Cpu64->InstructionBound = Bound;
}

uint64_t EfiRunner::Allocate(uint64_t Size, bool Smram) {
  Size = PageRound(Size);
  uint64_t &Used = Smram ? SmramUsed : ArenaUsed;
  uint64_t Limit = Smram ? kSmramSize : ArenaSize - kSmramSize;
  if (Size > Limit - Used) {
    throw std::runtime_error(Smram ? "emulator: SMRAM full" : "emulator: image arena full");
  }
  uint64_t Base = (uint64_t)(uintptr_t)(Arena + (Smram ? ArenaSize - kSmramSize : 0) + Used);
  Used += Size;
  return Base;
}

// Memory a 32-bit PEI image may hand the core: the arena outside SMRAM.
bool EfiRunner::GuestRange(uint64_t Address, uint64_t Size) const {
  uint64_t Base = (uint64_t)(uintptr_t)Arena;
  return Address >= Base && Size <= ArenaUsed && Address - Base <= ArenaUsed - Size;
}

const EfiRunner::Image *EfiRunner::ImageAt(uint64_t Address) const {
  for (const Image &I : Images) {
    if (Address >= I.Base && Address - I.Base < I.Size) {
      return &I;
    }
  }
  return nullptr;
}

std::string EfiRunner::SymbolAt(const Image &I, uint64_t Address, bool Exact) const {
  uint32_t Rva = (uint32_t)(Address - I.Base);
  auto It = I.Symbols.upper_bound(Rva);
  if (It == I.Symbols.begin()) {
    return Exact ? Hex(Rva) : std::string();
  }
  --It;
  if (It->first == Rva) {
    return Plain(It->second);
  }
  return Exact ? "rva " + Hex(Rva) : Plain(It->second) + "+" + Hex(Rva - It->first);
}

std::string EfiRunner::Describe(uint64_t Pc) const {
  const Image *I = ImageAt(Pc);
  if (I == nullptr) {
    return "at " + Hex(Pc);
  }
  std::string Symbol = SymbolAt(*I, Pc, false);
  return I->Name + " at " + Hex(Pc) + " (rva " + Hex(Pc - I->Base) +
         (Symbol.empty() ? std::string() : ", " + Symbol) + ")";
}

bool EfiRunner::LoadImage(const std::string &Name, const std::string &Path,
                          const std::string &EntrySymbol, sim::LoadedImage &Out) {
  if (Path.size() < 4 || Path.compare(Path.size() - 4, 4, ".efi") != 0) {
    return false;
  }
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw std::runtime_error("cannot read image " + Path);
  }
  PeImage Pe = ParsePe(std::vector<uint8_t>(std::istreambuf_iterator<char>(File), {}));
  bool Ia32 = Pe.Machine == 0x14C && !Pe.Pe32Plus;
  if (!Ia32 && !(Pe.Machine == 0x8664 && Pe.Pe32Plus)) {
    throw std::runtime_error("image " + Path + " is neither IA32 PE32 nor X64 PE32+");
  }
  Image I;
  I.Name = Name;
  I.Path = Path;
  I.Ia32 = Ia32;
  // The SMM core names the copy it loads into SMRAM "<image>(SMRAM)".
  I.Smram = !Ia32 && Name.size() > 7 && Name.compare(Name.size() - 7, 7, "(SMRAM)") == 0;
  I.Size = PageRound(Pe.SizeOfImage);
  I.Base = Allocate(I.Size, I.Smram);
  LoadPe(Pe, reinterpret_cast<uint8_t *>(I.Base), I.Base);
  I.Symbols = ReadLinkMap(Path.substr(0, Path.size() - 4) + ".map", Pe.PreferredBase);
  auto Entry = I.Symbols.find(Pe.EntryRva);
  if (!I.Symbols.empty() && (Entry == I.Symbols.end() || Plain(Entry->second) != EntrySymbol)) {
    throw std::runtime_error("image " + Path + " does not enter at " + EntrySymbol);
  }
  Machine &Cpu = Ia32 ? *Cpu32 : *Cpu64;
  if (Ia32 || Pe.SectionAlignment < kPage) {
    // Executed in place: the whole image is flash, read and run but never written.
    Cpu.Map(I.Base, I.Size, UC_PROT_READ | UC_PROT_EXEC);
  } else {
    Cpu.Map(I.Base, I.Size, UC_PROT_READ);
    for (const PeSection &S : Pe.Sections) {
      uint64_t Span = PageRound(std::max(S.VirtualSize, S.RawSize));
      if (Span == 0) {
        continue;
      }
      uint32_t Perms = UC_PROT_READ | (S.Writable() ? UC_PROT_WRITE : 0) |
                       (S.Executable() ? UC_PROT_EXEC : 0);
      Cpu.Protect(I.Base + S.Rva, std::min<uint64_t>(Span, I.Size - S.Rva), Perms);
    }
  }
  for (const auto &[Rva, Symbol] : I.Symbols) {
    if (Plain(Symbol) == "DeadLoop" || Plain(Symbol) == "HaltLoop") {
      Loops[I.Base + Rva] = Plain(Symbol);
      Cpu.AddIntercept(I.Base + Rva);
    }
  }
  Images.push_back(std::move(I));
  Out = sim::LoadedImage{};
  Out.Name = Name;
  Out.Path = Path;
  Out.Entry = reinterpret_cast<void *>(Images.back().Base + Pe.EntryRva);
  Out.Base = reinterpret_cast<const void *>(Images.back().Base);
  return true;
}

bool EfiRunner::Owns(const void *Function) const {
  return ImageAt((uint64_t)(uintptr_t)Function) != nullptr;
}

bool EfiRunner::Is32BitRecord(const void *Record) const {
  const Image *I = ImageAt((uint64_t)(uintptr_t)Record);
  return I != nullptr && I->Ia32;
}

// The primitives that never return are modelled as the host primitives model them:
// the loop's first step, then the board stops.
bool EfiRunner::Intercept(Machine &Cpu, uint64_t Pc) {
  auto It = Loops.find(Pc);
  if (It == Loops.end()) {
    return false;
  }
  (void)Cpu;
  const Image *I = ImageAt(Pc);
  void *Context = B.ImageContext(I ? I->Name : B.CurrentImage());
  const HOST_BOARD_BUS &Bus = *B.Bus();
  if (It->second == "DeadLoop") {
    Bus.Op(Context, HostCpuOpPause);
  } else {
    Bus.Op(Context, HostCpuOpCli);
    Bus.Op(Context, HostCpuOpHlt);
  }
  Bus.Stop(Context, It->second.c_str());
  return true;
}

uint64_t EfiRunner::Call(const void *Function, const std::vector<uint64_t> &Args) {
  uint64_t Address = (uint64_t)(uintptr_t)Function;
  const Image *I = ImageAt(Address);
  if (I == nullptr) {
    throw std::logic_error("emulator: call into no image at " + Hex(Address));
  }
  if (I->Smram && !B.InSmm()) {
    // SMRAM is closed to the processor outside SMM: a handler address that leaked
    // out of SMRAM cannot be called from there.
    FaultLines.push_back(Describe(Address) + ": SMRAM code called outside SMM");
    return kFaultStatus;
  }
  Machine &Cpu = I->Ia32 ? *Cpu32 : *Cpu64;
  std::vector<uint64_t> Raw = Args;
  if (I->Ia32) {
    PreparePeiTables();
    for (uint64_t &Value : Raw) {
      if (Value > 0xFFFFFFFFull) {
        Value = Guest32(reinterpret_cast<const void *>(Value));
      }
    }
  }
  std::string Key = I->Name + "\n" + SymbolAt(*I, Address, true);
  auto [Slot, New] = CostIndex.emplace(Key, CostTable.size());
  if (New) {
    CostTable.push_back({I->Name, SymbolAt(*I, Address, true)});
  }
  size_t CostSlot = Slot->second;
  Frames.push_back({Cpu.Instructions, Cpu.PortAccesses});
  auto Account = [&] {
    Frame F = Frames.back();
    Frames.pop_back();
    uint64_t Instructions = Cpu.Instructions - F.Instructions;
    uint64_t Ports = Cpu.PortAccesses - F.Ports;
    Cost &C = CostTable[CostSlot];
    C.Calls++;
    C.Instructions += Instructions - F.NestedInstructions;
    C.PortAccesses += Ports - F.NestedPorts;
    if (!Frames.empty()) {
      Frames.back().NestedInstructions += Instructions;
      Frames.back().NestedPorts += Ports;
    }
  };
  uint64_t Result;
  try {
    Result = Cpu.Call(Address, Raw);
  } catch (const ImageFault &Fault) {
    Account();
    FaultLines.push_back(Fault.what());
    return kFaultStatus;
  } catch (...) {
    Account();
    throw;
  }
  Account();
  if (I->Ia32 && (Result & 0x80000000ull) != 0) {
    Result = (Result & 0x7FFFFFFFull) | (1ull << 63);
  }
  return Result;
}

} // namespace emu
