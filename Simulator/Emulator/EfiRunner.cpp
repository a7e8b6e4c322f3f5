#include "EfiRunner.h"

#include "Coverage.h"
#include "GuestMemory.h"

#include "Library/Primitives/Host/HostBus.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/PeiCore.h"

#include <algorithm>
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

constexpr uint64_t kArenaSize = 160ull << 20, kSmramSize = 16ull << 20;
// The firmware core's pool, below SMRAM (the animation's buffers need a few MiB).
constexpr uint64_t kPoolSize = 64ull << 20, kPoolAlign = 16;
constexpr uint64_t kArenaAddress = 0x40000000;
constexpr uint64_t kMmioBase = 0xFE000000, kMmioSize = 0x02000000;
constexpr uint64_t kPeiStackSize = 256 << 10, kDxeStackSize = 1 << 20, kSmmStackSize = 256 << 10;
// Above a stack's top: room for the arguments a host call reads past a short frame.
constexpr uint64_t kStackSlack = kPage;
// Unmapped below each stack: a frame up to this large that runs off the stack lands
// in it (the processor names a larger one by its stack pointer).
constexpr uint64_t kStackGuard = 64 << 10;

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
  CpuSmm = std::make_unique<Machine>(Mode::X64, B);
  for (Machine *Cpu : {Cpu32.get(), Cpu64.get(), CpuSmm.get()}) {
    Cpu->ImageAt = [this](uint64_t Pc) {
      const Image *I = ImageAt(Pc);
      return I ? I->Name : std::string();
    };
    Cpu->Describe = [this](uint64_t Pc) { return Describe(Pc); };
    Cpu->Intercept = [this, Cpu](uint64_t Pc) { return Intercept(*Cpu, Pc); };
    Cpu->MapMmio(kMmioBase, kMmioSize);
  }
  // SMRAM is a window the board opens only in SMM: the processors that run code
  // outside SMM never map it.
  Cpu32->SetSmramWindow(SmramWindow().first, kSmramSize);
  Cpu64->SetSmramWindow(SmramWindow().first, kSmramSize);
  Cpu32->OnCall = [this](uint64_t Target) { return PeiCall(Target); };
  Cpu64->OnCall = [this](uint64_t Target) { return HostCall(*Cpu64, Target); };
  CpuSmm->OnCall = [this](uint64_t Target) { return HostCall(*CpuSmm, Target); };

  ThunkPage[0] = PoolBase() - kPage;
  ThunkPage[1] = SmramBase() + kSmramSize - kPage;
  for (Machine *Cpu : {Cpu64.get(), CpuSmm.get()}) {
    Cpu->GuestWord = [this](uint64_t Slot, uint64_t Word, bool Smm) {
      return RawSlots.empty() || RawSlots.count(Slot) == 0 ? GuestFunction(Word, Smm) : Word;
    };
    Cpu->HostWord = [this](uint64_t Slot, uint64_t Word) {
      uint64_t Host = HostFunction(Word);
      if (Host == Word && IsHostCode(Word)) {
        RawSlots.insert(Slot);
      } else if (!RawSlots.empty()) {
        RawSlots.erase(Slot);
      }
      return Host;
    };
  }
  PeiBlock = Allocate(kPage);
  Cpu32->Map(PeiBlock, kPage, UC_PROT_READ | UC_PROT_WRITE);
  // Each stack has an unmapped guard below it.
  uint64_t Pei = Allocate(kStackGuard + kPeiStackSize) + kStackGuard;
  Cpu32->Map(Pei, kPeiStackSize, UC_PROT_READ | UC_PROT_WRITE);
  Cpu32->SetStack(Pei + kPeiStackSize - kStackSlack, Pei - kStackGuard, kStackGuard);
  uint64_t Dxe = Allocate(kStackGuard + kDxeStackSize) + kStackGuard;
  Cpu64->Map(Dxe, kDxeStackSize, UC_PROT_READ | UC_PROT_WRITE);
  Cpu64->SetStack(Dxe + kDxeStackSize - kStackSlack, Dxe - kStackGuard, kStackGuard);
  Cpu64->Map(PoolBase(), kPoolSize, UC_PROT_READ | UC_PROT_WRITE);
  CpuSmm->SetPoolWindow(PoolBase(), kPoolSize, UC_PROT_READ | UC_PROT_WRITE);
  PoolFree[0] = kPoolSize;
  // SMM code runs on a stack inside SMRAM.
  uint64_t Smm = Allocate(kStackGuard + kSmmStackSize, true) + kStackGuard;
  CpuSmm->Map(Smm, kSmmStackSize, UC_PROT_READ | UC_PROT_WRITE);
  CpuSmm->SetStack(Smm + kSmmStackSize - kStackSlack, Smm - kStackGuard, kStackGuard);
  HostCode = ExecutableHostRanges();
  sim::SetImageCallRouter(static_cast<sim::ImageCallRouter *>(this));
  const char *CoverageDir = std::getenv("FW_EFI_COVERAGE_DIR");
  if (CoverageDir != nullptr) {
    Coverage();
    if (*CoverageDir != '\0') {
      LeavesCoverage().insert(this);
      static const bool AtExit = std::atexit(SaveLiveCoverage) == 0;
      (void)AtExit;
    }
  }
}

// Runners that leave their hits in $FW_EFI_COVERAGE_DIR: each when it ends, or at the
// process's exit if it never does (a fuzz target's board lives as long as the process).
std::set<EfiRunner *> &EfiRunner::LeavesCoverage() {
  static auto *Runners = new std::set<EfiRunner *>;
  return *Runners;
}

void EfiRunner::SaveLiveCoverage() {
  std::set<EfiRunner *> Runners;
  Runners.swap(LeavesCoverage());
  for (EfiRunner *Runner : Runners) {
    Runner->SaveCoverage();
  }
}

void EfiRunner::SaveCoverage() {
  const char *CoverageDir = std::getenv("FW_EFI_COVERAGE_DIR");
  if (!Recorder || CoverageDir == nullptr || *CoverageDir == '\0') {
    return;
  }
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

CoverageRecorder &EfiRunner::Coverage() {
  if (!Recorder) {
    Recorder = std::make_unique<CoverageRecorder>(*this);
  }
  return *Recorder;
}

EfiRunner::~EfiRunner() {
  if (LeavesCoverage().erase(this) != 0) {
    SaveCoverage();
  }
  Recorder.reset();
  if (sim::CurrentImageCallRouter() == static_cast<sim::ImageCallRouter *>(this)) {
    sim::SetImageCallRouter(nullptr);
  }
  Cpu32.reset();
  Cpu64.reset();
  CpuSmm.reset();
  munmap(Arena, ArenaSize);
}

void EfiRunner::SetFlashWindow(uint64_t Base, uint64_t Size) {
  for (Machine *Cpu : {Cpu32.get(), Cpu64.get(), CpuSmm.get()}) {
    Cpu->SetReadOnlyWindow(Base, Size);
  }
}

void EfiRunner::MapFlash(uint64_t Base, uint8_t *Host, uint64_t Size) {
  Cpu32->MapBacked(Base, Size, UC_PROT_READ | UC_PROT_EXEC, Host);
  Cpu64->MapBacked(Base, Size, UC_PROT_READ, Host);
  CpuSmm->MapBacked(Base, Size, UC_PROT_READ, Host);
  SetFlashWindow(Base, Size);
  FlashBase = Base;
  FlashSize = Size;
  FlashHost = Host;
}

void EfiRunner::SetInstructionBound(uint64_t Bound) {
  for (Machine *Cpu : {Cpu32.get(), Cpu64.get(), CpuSmm.get()}) {
    Cpu->InstructionBound = Bound;
  }
}

uint64_t EfiRunner::Allocate(uint64_t Size, bool Smram) {
  Size = PageRound(Size);
  uint64_t &Used = Smram ? SmramUsed : ArenaUsed;
  // The last page of each is the thunks'.
  uint64_t Limit = (Smram ? kSmramSize : ArenaSize - kSmramSize - kPoolSize) - kPage;
  if (Size > Limit - Used) {
    throw std::runtime_error(Smram ? "emulator: SMRAM full" : "emulator: image arena full");
  }
  uint64_t Base = (uint64_t)(uintptr_t)(Arena + (Smram ? ArenaSize - kSmramSize : 0) + Used);
  Used += Size;
  return Base;
}

uint64_t EfiRunner::SmramBase() const { return (uint64_t)(uintptr_t)Arena + ArenaSize - kSmramSize; }
uint64_t EfiRunner::PoolBase() const { return SmramBase() - kPoolSize; }

void *EfiRunner::AllocatePool(size_t Size) {
  uint64_t Bytes = (Size + kPoolAlign - 1) & ~(kPoolAlign - 1);
  for (auto It = PoolFree.begin(); It != PoolFree.end(); ++It) {
    if (It->second < Bytes) {
      continue;
    }
    uint64_t Offset = It->first, Left = It->second - Bytes;
    PoolFree.erase(It);
    if (Left != 0) {
      PoolFree[Offset + Bytes] = Left;
    }
    PoolUsed[Offset] = Bytes;
    return reinterpret_cast<void *>(PoolBase() + Offset);
  }
  return nullptr;
}

void *EfiRunner::PeiTemporaryRam(size_t Size) {
  if (PeiRam == 0) {
    PeiRamSize = PageRound(Size);
    PeiRam = Allocate(PeiRamSize);
    Cpu32->Map(PeiRam, PeiRamSize, UC_PROT_READ | UC_PROT_WRITE);
  }
  if (Size > PeiRamSize) {
    return nullptr;
  }
  std::memset(reinterpret_cast<void *>(PeiRam), 0, PeiRamSize);
  return reinterpret_cast<void *>(PeiRam);
}

bool EfiRunner::FreePool(void *Buffer) {
  uint64_t Address = (uint64_t)(uintptr_t)Buffer;
  auto It = Address >= PoolBase() ? PoolUsed.find(Address - PoolBase()) : PoolUsed.end();
  if (It == PoolUsed.end()) {
    return false;
  }
  uint64_t Offset = It->first, Bytes = It->second;
  PoolUsed.erase(It);
  auto Next = PoolFree.find(Offset + Bytes);
  if (Next != PoolFree.end()) {
    Bytes += Next->second;
    PoolFree.erase(Next);
  }
  auto Previous = PoolFree.lower_bound(Offset);
  if (Previous != PoolFree.begin() && std::prev(Previous)->first + std::prev(Previous)->second == Offset) {
    std::prev(Previous)->second += Bytes;
  } else {
    PoolFree[Offset] = Bytes;
  }
  return true;
}

// Memory a 32-bit PEI image may hand the core: the arena outside SMRAM.
bool EfiRunner::GuestRange(uint64_t Address, uint64_t Size) const {
  uint64_t Base = (uint64_t)(uintptr_t)Arena;
  return Address >= Base && Size <= ArenaUsed && Address - Base <= ArenaUsed - Size;
}

uint8_t *EfiRunner::HostBytes(uint64_t Address, uint64_t Size, bool Write) const {
  if (GuestRange(Address, Size)) {
    return reinterpret_cast<uint8_t *>(Address);
  }
  if (!Write && FlashHost != nullptr && Address >= FlashBase && Size <= FlashSize &&
      Address - FlashBase <= FlashSize - Size) {
    return FlashHost + (Address - FlashBase);
  }
  return nullptr;
}

void *EfiRunner::HostOf(uint64_t Address) const {
  if (FlashHost != nullptr && Address >= FlashBase && Address - FlashBase < FlashSize) {
    return FlashHost + (Address - FlashBase);
  }
  return reinterpret_cast<void *>(Address);
}

const void *EfiRunner::RecordBytes(const void *Record, size_t Size) const {
  return HostBytes((uint64_t)(uintptr_t)Record, Size, false);
}

std::pair<uint64_t, uint64_t> EfiRunner::SmramWindow() const {
  return {(uint64_t)(uintptr_t)(Arena + ArenaSize - kSmramSize), kSmramSize};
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


void EfiRunner::SetCoverage(uint8_t *Counters, size_t Size) {
  for (Machine *Cpu : {Cpu32.get(), Cpu64.get(), CpuSmm.get()}) {
    Cpu->Coverage = Counters;
    Cpu->CoverageMask = Size == 0 ? 0 : Size - 1;
  }
}

void EfiRunner::SetCompareSink(Machine::CompareSink Sink) {
  for (Machine *Cpu : {Cpu32.get(), Cpu64.get(), CpuSmm.get()}) {
    Cpu->SetCompareSink(Sink);
  }
}

EfiRunner::Checkpoint EfiRunner::Save() const {
  Checkpoint C;
  C.ArenaUsed = ArenaUsed;
  C.SmramUsed = SmramUsed;
  C.Images = Images.size();
  C.Faults = FaultLines.size();
  C.HostDescriptors = HostDescriptors.size();
  C.Loops = Loops;
  C.GuestDescriptorOf = GuestDescriptorOf;
  C.ShadowOf = ShadowOf;
  C.HostPpiOf = HostPpiOf;
  C.AfterReadyToBoot = AfterReadyToBoot;
  C.Arena.assign(Arena, Arena + ArenaUsed);
  C.PoolFree = PoolFree;
  C.PoolUsed = PoolUsed;
  for (const auto &[Offset, Bytes] : PoolUsed) {
    const auto *Block = reinterpret_cast<const uint8_t *>(PoolBase() + Offset);
    C.PoolBytes.emplace_back(Block, Block + Bytes);
  }
  const auto *Smram = reinterpret_cast<const uint8_t *>(SmramBase());
  C.Smram.assign(Smram, Smram + SmramUsed);
  return C;
}

void EfiRunner::Rollback(const Checkpoint &C) {
  if (Images.size() < C.Images || !Frames.empty()) {
    throw std::logic_error("emulator: rollback to a checkpoint the runner has passed or inside a call");
  }
  // Only the pages that differ are written: most of the stacks and tables never change.
  // They are compared word by word, not with memcmp: in a fuzz target libFuzzer hooks
  // memcmp and would take every page that differs for a comparison the input reached
  // (value-profile features, and the page's bytes among its mutations' operands).
  auto Restore = [](uint8_t *Memory, const std::vector<uint8_t> &Saved) {
    for (size_t At = 0; At < Saved.size(); At += kPage) {
      size_t Bytes = std::min<size_t>(kPage, Saved.size() - At);
      uint64_t Differ = 0;
      for (size_t Word = 0; Word < Bytes; Word += 8) { // the arena's pages are whole
        uint64_t Now, Then;
        std::memcpy(&Now, Memory + At + Word, 8);
        std::memcpy(&Then, Saved.data() + At + Word, 8);
        Differ |= Now ^ Then;
      }
      if (Differ != 0) {
        std::memcpy(Memory + At, Saved.data() + At, Bytes);
      }
    }
  };
  Restore(Arena, C.Arena);
  Restore(reinterpret_cast<uint8_t *>(SmramBase()), C.Smram);
  // The allocation marks stay: an image loaded since keeps its place for its next load,
  // and no other image is ever put where it ran.
  PoolFree = C.PoolFree;
  PoolUsed = C.PoolUsed;
  size_t Block = 0;
  for (const auto &[Offset, Bytes] : PoolUsed) {
    std::memcpy(reinterpret_cast<void *>(PoolBase() + Offset), C.PoolBytes[Block++].data(), Bytes);
  }
  while (Images.size() > C.Images) {
    Images.pop_back();
  }
  FaultLines.resize(std::min(FaultLines.size(), C.Faults));
  HostDescriptors.resize(std::min(HostDescriptors.size(), C.HostDescriptors));
  Loops = C.Loops;
  GuestDescriptorOf = C.GuestDescriptorOf;
  ShadowOf = C.ShadowOf;
  HostPpiOf = C.HostPpiOf;
  AfterReadyToBoot = C.AfterReadyToBoot;
  // Translated code outlives a rollback, as the images come back where they were.
  // But each stop at a host function after a mapping change (which clears the
  // processor's jump cache) leaves a block the emulator never frees, a few KiB a run,
  // and each mapping made and undone leaves the emulator's own records of memory
  // longer, so that every later mapping takes longer: now and then each processor
  // starts over, for a few milliseconds of translating.
  if (++Rollbacks % kRollbacksPerRenewal == 0) {
    for (Machine *Cpu : {Cpu32.get(), Cpu64.get(), CpuSmm.get()}) {
      Cpu->Renew();
    }
  }
}

// Everything but the simulator's own code: an address where no image holds code
// reaches Call, which stops it, rather than the host processor.
bool EfiRunner::Owns(const void *Function) const {
  uint64_t Address = (uint64_t)(uintptr_t)Function;
  return ImageAt(Address) != nullptr || !IsHostCode(Address);
}

bool EfiRunner::IsHostCode(uint64_t Address) const {
  // The executable's code never moves, so the ranges read at start hold for the run.
  for (const auto &[Start, End] : HostCode) {
    if (Address >= Start && Address < End) {
      return true;
    }
  }
  return false;
}

void *EfiRunner::SmramRecord(size_t Size) {
  uint64_t Record = Allocate(Size, true);
  std::memset(reinterpret_cast<void *>(Record), 0, PageRound(Size));
  CpuSmm->Map(Record, PageRound(Size), UC_PROT_READ | UC_PROT_WRITE);
  return reinterpret_cast<void *>(Record);
}

void EfiRunner::SetCommunicationBuffer(const void *Buffer, size_t Size) {
  if (Communication.second != 0) {
    CpuSmm->Unmap(Communication.first, Communication.second);
    Communication = {0, 0};
  }
  Lent = {0, 0};
  uint64_t Address = (uint64_t)(uintptr_t)Buffer;
  if (Buffer == nullptr || Size == 0 || Address + Size < Address) {
    return;
  }
  uint64_t First = Address & ~(kPage - 1), Span = PageRound(Address + Size) - First;
  // Only memory outside SMRAM that nothing else maps there can be lent to SMM code.
  const uint64_t Smram = SmramWindow().first;
  if (First + Span > Smram && First < Smram + kSmramSize) {
    return;
  }
  // Mapped when SMM code runs while the buffer is lent (MapLentBuffer): in most
  // communications none does, and a mapping made and undone costs the emulator more
  // than a handler runs (and makes it translate again the stops at host functions).
  Lent = {First, Span};
}

void EfiRunner::MapLentBuffer() {
  if (Lent.second == 0 || Communication == Lent) {
    return;
  }
  try {
    CpuSmm->Map(Lent.first, Lent.second, UC_PROT_READ | UC_PROT_WRITE);
    Communication = Lent;
  } catch (const std::runtime_error &) {
    // Already mapped there (SMRAM-adjacent pages): nothing more to lend.
    Lent = {0, 0};
  }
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
    // A handler or notify function whose address holds no code: the core's call stops
    // as the processor would, and the caller gets the fault status.
    FaultLines.push_back(Describe(Address) + ": call to " + Hex(Address) + ", where no code is");
    return kFaultStatus;
  }
  if (I->Smram && !B.InSmm()) {
    // SMRAM is closed to the processor outside SMM: a handler address that leaked
    // out of SMRAM cannot be called from there.
    FaultLines.push_back(Describe(Address) + ": SMRAM code called outside SMM");
    return kFaultStatus;
  }
  // Outside an SMRAM copy's entry point before ready-to-boot (the framework's load,
  // where SMM code still uses boot services and normal memory), SMM code runs under
  // the memory policy: SMRAM, the device window and the current communication buffer.
  const bool Entry = EntryPoints.count(Address) != 0;
  const bool Policy = B.InSmm() && (AfterReadyToBoot || !Entry);
  if (!I->Smram && !I->Ia32 && Policy) {
    FaultLines.push_back(Describe(Address) + ": SMM fetch outside SMRAM at " + Hex(Address));
    return kFaultStatus;
  }
  Machine &Cpu = I->Ia32 ? *Cpu32 : I->Smram ? *CpuSmm : *Cpu64;
  if (&Cpu == CpuSmm.get()) {
    MapLentBuffer();
  }
  struct Confine {
    Machine &Cpu;
    bool Was;
    // Back in a confined caller, the host pages an unconfined call nested in it mapped
    // go before its code runs on.
    ~Confine() {
      Cpu.Confined = Was;
      if (Was) {
        Cpu.UnmapHostPages();
      }
    }
  } Restore{Cpu, Cpu.Confined};
  if (I->Smram) {
    Cpu.Confined = Policy;
  }
  std::vector<uint64_t> Raw = Args;
  if (!I->Ia32) {
    // A host function handed over as an argument is its thunk too.
    for (uint64_t &Value : Raw) {
      Value = GuestFunction(Value);
    }
  }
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
  // A call nested in another may run on another processor: the counts are of all.
  auto Totals = [&] {
    return std::pair{Cpu32->Instructions + Cpu64->Instructions + CpuSmm->Instructions,
                     Cpu32->PortAccesses + Cpu64->PortAccesses + CpuSmm->PortAccesses};
  };
  Frames.push_back({Totals().first, Totals().second});
  auto Account = [&] {
    Frame F = Frames.back();
    Frames.pop_back();
    auto [AllInstructions, AllPorts] = Totals();
    uint64_t Instructions = AllInstructions - F.Instructions;
    uint64_t Ports = AllPorts - F.Ports;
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
  return Result;
}

} // namespace emu
