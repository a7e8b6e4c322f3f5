#include "EfiRunner.h"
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
#include <unicorn/unicorn.h>

namespace emu {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kArenaSize = 160ull << 20, kSmramSize = 16ull << 20;
// The firmware core's pool, below SMRAM (the animation's buffers need a few MiB).
constexpr uint64_t kPoolSize = 64ull << 20, kPoolAlign = 16;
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

std::string EfiRunner::ImagePath(const std::string &Module) {
#ifdef FW_EFI_IMAGE_DIR
  return sim::ImageLoader::ImageFile("FW_EFI_IMAGE_DIR", FW_EFI_IMAGE_DIR, Module, ".efi");
#else
  return sim::ImageLoader::ImageFile("FW_EFI_IMAGE_DIR", nullptr, Module, ".efi");
#endif
}

EfiRunner::EfiRunner(sim::Board &Board_) : B(Board_) {
  // Below 2 GiB, so a 32-bit image's pointers are host pointers too.
  void *Memory = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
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
  Cpu64->Map(PoolBase(), kPoolSize, UC_PROT_READ | UC_PROT_WRITE);
  PoolFree[0] = kPoolSize;
  HostCode = ExecutableHostRanges();
  sim::SetImageCallRouter(static_cast<sim::ImageCallRouter *>(this));
}

EfiRunner::~EfiRunner() {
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
  uint64_t Limit = Smram ? kSmramSize : ArenaSize - kSmramSize - kPoolSize;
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
  const ImageFile &File = ReadImage(Path);
  const PeImage &Pe = File.Pe;
  bool Ia32 = Pe.Machine == 0x14C && !Pe.Pe32Plus;
  if (!Ia32 && !(Pe.Machine == 0x8664 && Pe.Pe32Plus)) {
    throw std::runtime_error("image " + Path + " is neither IA32 PE32 nor X64 PE32+");
  }
  Image I;
  I.Name = Name;
  I.Ia32 = Ia32;
  // The SMM core names the copy it loads into SMRAM "<image>(SMRAM)".
  I.Smram = !Ia32 && Name.size() > 7 && Name.compare(Name.size() - 7, 7, "(SMRAM)") == 0;
  I.Size = PageRound(Pe.SizeOfImage);
  // A file loaded again after a rollback goes where it went before, when nothing holds
  // that place now: its mapping and translated code are reused.
  std::string Place = Path + (I.Smram ? "\nSMRAM" : "");
  auto Before = Placed.find(Place);
  bool Free = Before != Placed.end();
  for (const Image &Other : Images) {
    Free = Free && !(Other.Base < Before->second + I.Size && Before->second < Other.Base + Other.Size);
  }
  I.Base = Free ? Before->second : Allocate(I.Size, I.Smram);
  Placed[Place] = I.Base;
  LoadPe(Pe, reinterpret_cast<uint8_t *>(I.Base), I.Base);
  I.Symbols = File.Symbols;
  auto Entry = I.Symbols.find(Pe.EntryRva);
  if (Entry == I.Symbols.end() || Plain(Entry->second) != EntrySymbol) {
    throw std::runtime_error("image " + Path + " does not enter at " + EntrySymbol);
  }
  Machine &Cpu = Ia32 ? *Cpu32 : *Cpu64;
  // A reload of the same file at the same address (after a rollback) keeps its mapping.
  bool Reuse = false;
  for (auto It = Mapped.begin(); It != Mapped.end();) {
    if (It->first < I.Base + I.Size && I.Base < It->first + It->second.Size) {
      if (It->first == I.Base && It->second.Size == I.Size && It->second.Path == Path &&
          It->second.Ia32 == Ia32) {
        Reuse = true;
        ++It;
        continue;
      }
      (It->second.Ia32 ? *Cpu32 : *Cpu64).Unmap(It->first, It->second.Size);
      It = Mapped.erase(It);
    } else {
      ++It;
    }
  }
  if (Reuse) {
  } else if (Ia32 || Pe.SectionAlignment < kPage) {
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
  Mapped[I.Base] = {I.Size, Path, Ia32};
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

const EfiRunner::ImageFile &EfiRunner::ReadImage(const std::string &Path) {
  auto Known = Files.find(Path);
  if (Known != Files.end()) {
    return Known->second;
  }
  RequireImageFiles(Path);
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw std::runtime_error("cannot read image " + Path);
  }
  ImageFile F;
  F.Pe = ParsePe(std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {}));
  F.Symbols = ReadLinkMap(Path.substr(0, Path.size() - 4) + ".map", F.Pe.PreferredBase);
  return Files.emplace(Path, std::move(F)).first->second;
}

void EfiRunner::RequireImageFiles(const std::string &Path) {
  if (!fs::is_regular_file(Path)) {
    throw std::runtime_error("no UEFI image " + Path);
  }
  std::string Map = Path.substr(0, Path.size() - 4) + ".map";
  if (!fs::is_regular_file(Map)) {
    throw std::runtime_error("image " + Path + " has no link map " + Map +
                             " (the build writes one beside every .efi image; the emulator needs it)");
  }
}

void EfiRunner::SetCoverage(uint8_t *Counters, size_t Size) {
  for (Machine *Cpu : {Cpu32.get(), Cpu64.get()}) {
    Cpu->Coverage = Counters;
    Cpu->CoverageMask = Size == 0 ? 0 : Size - 1;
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
  auto Restore = [](uint8_t *Memory, const std::vector<uint8_t> &Saved) {
    for (size_t At = 0; At < Saved.size(); At += kPage) {
      size_t Bytes = std::min<size_t>(kPage, Saved.size() - At);
      if (std::memcmp(Memory + At, Saved.data() + At, Bytes) != 0) {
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
