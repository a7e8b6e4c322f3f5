#include "EfiRunner.h"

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

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kArenaSize = 96ull << 20, kSmramSize = 16ull << 20;
constexpr uint64_t kArenaAddress = 0x40000000;
constexpr uint64_t kMmioBase = 0xFE000000, kMmioSize = 0x02000000;
constexpr uint64_t kPeiStackSize = 256 << 10, kDxeStackSize = 1 << 20;
// Above a stack's top: room for the arguments a host call reads past a short frame.
constexpr uint64_t kStackSlack = kPage;

// 32-bit PEI: thunk addresses (never mapped: a call there is a call into the core).
constexpr uint32_t kThunkBase = 0x10000, kThunkStride = 16;
enum PeiThunk : uint32_t {
  ThunkInstallPpi,
  ThunkLocatePpi,
  ThunkGetBootMode,
  ThunkPciRead,
  ThunkPciWrite,
  ThunkGetVariable,
  ThunkSmbusExecute,
  ThunkCount
};
constexpr uint32_t Thunk(PeiThunk T) { return kThunkBase + T * kThunkStride; }

// Where the 32-bit PEI tables sit in their block.
constexpr uint64_t kServicesPointer = 0x000, kServicesTable = 0x010, kPciCfg = 0x100,
                   kVariablePpi = 0x110, kSmbusPpi = 0x120, kVariableDescriptor = 0x200,
                   kSmbusDescriptor = 0x210, kVariableGuid = 0x230, kSmbusGuid = 0x240;

const EFI_GUID kReadOnlyVariableGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
const EFI_GUID kSmbusPpiGuid = EFI_PEI_SMBUS_PPI_GUID_VALUE;

uint64_t PageRound(uint64_t Size) { return (Size + kPage - 1) & ~(kPage - 1); }

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%" PRIX64, Value);
  return Text;
}

// The name a reader knows: no IA32 underscore, and of a decorated C++ name ("?Name@@...")
// only the name.
std::string Plain(const std::string &Symbol) {
  if (!Symbol.empty() && Symbol[0] == '?') {
    return Symbol.substr(1, Symbol.find('@') - 1);
  }
  return !Symbol.empty() && Symbol[0] == '_' ? Symbol.substr(1) : Symbol;
}

void Put32(uint64_t Address, uint32_t Value) { std::memcpy(reinterpret_cast<void *>(Address), &Value, 4); }
uint32_t Get32(uint64_t Address) {
  uint32_t Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(Address), 4);
  return Value;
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

// --- 64-bit: calls into the host --------------------------------------------

// The host function's exact type is unknown here; the call is made through one
// integer-only EFIAPI type, which the convention makes equivalent for every core
// service (so UBSan's function-type check is off for this one call site).
__attribute__((no_sanitize("function"))) std::optional<uint64_t> EfiRunner::HostCall(uint64_t Target) {
  auto IsHostCode = [&] {
    for (const auto &[Start, End] : HostCode) {
      if (Target >= Start && Target < End) {
        return true;
      }
    }
    return false;
  };
  // The executable's code never moves, so the ranges read at start hold for the run.
  if (!IsHostCode()) {
    return std::nullopt;
  }
  if (AfterReadyToBoot && B.InSmm() && sim::DxeCore::Current() != nullptr) {
    // Boot services are gone once the OS loader may run; SMM code must not use them.
    const auto *Slots = reinterpret_cast<const uint64_t *>(sim::DxeCore::Current()->BootServices());
    for (size_t Index = sizeof(EFI_TABLE_HEADER) / 8; Index < sizeof(EFI_BOOT_SERVICES) / 8; Index++) {
      if (Slots[Index] == Target) {
        throw ImageFault(Describe(Cpu64->Pc()) + ": SMM code called a boot service (slot " +
                             std::to_string(Index * 8) + ") after ready-to-boot",
                         Cpu64->Pc());
      }
    }
  }
  typedef uint64_t(EFIAPI * HOST_FUNCTION)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  uint64_t A[10];
  for (unsigned Index = 0; Index < 10; Index++) {
    A[Index] = Cpu64->Argument(Index);
  }
  // Every core service and board protocol is an EFIAPI function of integer and
  // pointer arguments; the extra arguments are harmless to a callee that takes fewer,
  // and a variadic callee reads its arguments where the convention put them.
  auto Function = reinterpret_cast<HOST_FUNCTION>(Target);
  return Function(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9]);
}

// --- 32-bit PEI: the services table, the platform's PPIs and the thunks --------

uint32_t EfiRunner::Guest32(const void *HostPointer) {
  sim::PeiCore *Pei = sim::PeiCore::Current();
  if (Pei != nullptr && HostPointer == Pei->Services()) {
    return (uint32_t)(PeiBlock + kServicesPointer);
  }
  uint64_t Address = (uint64_t)(uintptr_t)HostPointer;
  if (Address > 0xFFFFFFFFull) {
    // A 32-bit image cannot hold this pointer; handing it a truncation or NULL would
    // have it read or write memory nobody gave it.
    throw std::logic_error("emulator: host pointer " + Hex(Address) +
                           " handed to a 32-bit image has no 32-bit address");
  }
  return (uint32_t)Address;
}

void EfiRunner::PreparePeiTables() {
  sim::PeiCore *Pei = sim::PeiCore::Current();
  if (Pei == nullptr) {
    return;
  }
  uint64_t T = PeiBlock + kServicesTable;
  std::memset(reinterpret_cast<void *>(T), 0, 0x68);
  std::memcpy(reinterpret_cast<void *>(T), &Pei->Table().Hdr, sizeof(EFI_TABLE_HEADER));
  Put32(T + 0x18, Thunk(ThunkInstallPpi));
  Put32(T + 0x20, Thunk(ThunkLocatePpi));
  Put32(T + 0x28, Thunk(ThunkGetBootMode));
  Put32(T + 0x64, Pei->Table().PciCfg != nullptr ? (uint32_t)(PeiBlock + kPciCfg) : 0);
  Put32(PeiBlock + kServicesPointer, (uint32_t)T);
  Put32(PeiBlock + kPciCfg, Thunk(ThunkPciRead));
  Put32(PeiBlock + kPciCfg + 4, Thunk(ThunkPciWrite));
  Put32(PeiBlock + kPciCfg + 8, 0);
  Put32(PeiBlock + kVariablePpi, Thunk(ThunkGetVariable));
  Put32(PeiBlock + kVariablePpi + 4, 0);
  Put32(PeiBlock + kSmbusPpi, Thunk(ThunkSmbusExecute));
  for (int Slot = 1; Slot < 4; Slot++) {
    Put32(PeiBlock + kSmbusPpi + 4 * Slot, 0);
  }
  std::memcpy(reinterpret_cast<void *>(PeiBlock + kVariableGuid), &kReadOnlyVariableGuid, 16);
  std::memcpy(reinterpret_cast<void *>(PeiBlock + kSmbusGuid), &kSmbusPpiGuid, 16);
  const uint32_t Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  for (auto [Descriptor, Guid, Ppi] : {std::tuple{kVariableDescriptor, kVariableGuid, kVariablePpi},
                                       std::tuple{kSmbusDescriptor, kSmbusGuid, kSmbusPpi}}) {
    Put32(PeiBlock + Descriptor, Flags);
    Put32(PeiBlock + Descriptor + 4, (uint32_t)(PeiBlock + Guid));
    Put32(PeiBlock + Descriptor + 8, (uint32_t)(PeiBlock + Ppi));
  }
}

std::optional<uint64_t> EfiRunner::PeiCall(uint64_t Target) {
  if (Target < kThunkBase || (Target - kThunkBase) % kThunkStride != 0 ||
      (Target - kThunkBase) / kThunkStride >= ThunkCount) {
    return std::nullopt;
  }
  sim::PeiCore *Pei = sim::PeiCore::Current();
  if (Pei == nullptr) {
    return std::nullopt;
  }
  auto Arg = [&](unsigned Index) { return Cpu32->Argument(Index); };
  const uint64_t GuestServices = PeiBlock + kServicesPointer;
  auto Ptr = [&](unsigned Index, uint64_t Size) -> void * {
    uint64_t Address = Arg(Index);
    return Address != 0 && GuestRange(Address, Size) ? reinterpret_cast<void *>(Address) : nullptr;
  };
  switch ((PeiThunk)((Target - kThunkBase) / kThunkStride)) {
  case ThunkInstallPpi: {
    uint64_t List = Arg(1);
    // The 32-bit list becomes host descriptors that point at the same GUIDs and PPIs
    // (guest addresses are host addresses); the PPIs keep their 32-bit layout.
    constexpr size_t kMaxEntries = 64;
    auto Host = std::make_unique<EFI_PEI_PPI_DESCRIPTOR[]>(kMaxEntries);
    size_t Count = 0;
    bool Terminated = false;
    for (; Count < kMaxEntries && !Terminated; Count++) {
      uint64_t At = List + 12 * Count;
      if (List == 0 || !GuestRange(At, 12)) {
        break;
      }
      uint32_t Flags = Get32(At), Guid = Get32(At + 4), Ppi = Get32(At + 8);
      Host[Count].Flags = Flags;
      Host[Count].Guid = Guid != 0 && GuestRange(Guid, 16) ? reinterpret_cast<const EFI_GUID *>((uintptr_t)Guid)
                                                           : nullptr;
      Host[Count].Ppi = reinterpret_cast<const void *>((uintptr_t)Ppi);
      Terminated = (Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0;
    }
    // The core refuses a list it walks to its bound (or off guest memory) without
    // meeting the terminator; nothing of it is installed.
    if (!Terminated) {
      return EFI_INVALID_PARAMETER;
    }
    for (size_t Index = 0; Index < Count; Index++) {
      GuestDescriptorOf[&Host[Index]] = (uint32_t)(List + 12 * Index);
    }
    EFI_STATUS Status = Pei->DoInstallPpi(Host.get());
    HostDescriptors.push_back(std::move(Host));
    return Status;
  }
  case ThunkLocatePpi: {
    auto *Guid = static_cast<const EFI_GUID *>(Ptr(1, 16));
    uint64_t DescriptorOut = Arg(3), PpiOut = Arg(4);
    if (Guid == nullptr || (DescriptorOut != 0 && !GuestRange(DescriptorOut, 4)) ||
        (PpiOut != 0 && !GuestRange(PpiOut, 4))) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
    VOID *Ppi = nullptr;
    EFI_STATUS Status = Pei->DoLocatePpi(Guid, (UINTN)Arg(2), DescriptorOut ? &Descriptor : nullptr,
                                         PpiOut ? &Ppi : nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    uint32_t GuestPpi = 0, GuestDescriptor = 0;
    if (Is32BitRecord(Ppi) || GuestRange((uint64_t)(uintptr_t)Ppi, 1)) {
      GuestPpi = (uint32_t)(uintptr_t)Ppi;
      auto It = GuestDescriptorOf.find(Descriptor);
      GuestDescriptor = It != GuestDescriptorOf.end() ? It->second : 0;
    } else if (*Guid == kReadOnlyVariableGuid) {
      GuestPpi = (uint32_t)(PeiBlock + kVariablePpi);
      GuestDescriptor = (uint32_t)(PeiBlock + kVariableDescriptor);
    } else if (*Guid == kSmbusPpiGuid) {
      GuestPpi = (uint32_t)(PeiBlock + kSmbusPpi);
      GuestDescriptor = (uint32_t)(PeiBlock + kSmbusDescriptor);
      HostPpiOf[GuestPpi] = Ppi;
    } else {
      // A host PPI without a 32-bit view: a 32-bit image cannot call it.
      return EFI_NOT_FOUND;
    }
    if (DescriptorOut != 0) {
      Put32(DescriptorOut, GuestDescriptor);
    }
    if (PpiOut != 0) {
      Put32(PpiOut, GuestPpi);
    }
    return Status;
  }
  case ThunkGetBootMode:
    return Pei->DoGetBootMode(static_cast<EFI_BOOT_MODE *>(Ptr(1, 4)));
  case ThunkPciRead:
  case ThunkPciWrite: {
    // A caller that slips on the services pointer or This would have a real PPI run
    // on garbage: refuse it rather than answer as if the call were sound.
    if (Arg(0) != GuestServices || Arg(1) != PeiBlock + kPciCfg) {
      return EFI_INVALID_PARAMETER;
    }
    // Width, then the 64-bit address in two stack slots, then the buffer.
    // A width outside the enumeration is kept out of it (the core refuses it anyway).
    uint64_t RawWidth = Arg(2);
    auto Width = RawWidth <= EfiPeiPciCfgWidthUint64 ? (EFI_PEI_PCI_CFG_PPI_WIDTH)RawWidth
                                                     : EfiPeiPciCfgWidthMaximum;
    uint64_t Address = Arg(3) | (Arg(4) << 32);
    // The whole access must lie in guest memory: the core reads or writes 1 << Width
    // bytes. A width it does not know reaches it with a buffer it will not touch.
    uint64_t Bytes = RawWidth <= EfiPeiPciCfgWidthUint32 ? 1ull << RawWidth : 1;
    return Pei->DoPciCfg(Target == Thunk(ThunkPciWrite), Width, Address, Ptr(5, Bytes));
  }
  case ThunkGetVariable: {
    uint64_t SizeAddress = Arg(4);
    if (SizeAddress != 0 && !GuestRange(SizeAddress, 4)) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Size = SizeAddress != 0 ? Get32(SizeAddress) : 0;
    void *Data = Size != 0 && GuestRange(Arg(5), Size) ? reinterpret_cast<void *>(Arg(5)) : nullptr;
    EFI_STATUS Status =
        Pei->DoGetVariable(static_cast<const CHAR16 *>(Ptr(1, 2)), static_cast<const EFI_GUID *>(Ptr(2, 16)),
                           static_cast<UINT32 *>(Ptr(3, 4)), SizeAddress != 0 ? &Size : nullptr, Data);
    if (SizeAddress != 0) {
      Put32(SizeAddress, (uint32_t)Size);
    }
    return Status;
  }
  case ThunkSmbusExecute: {
    auto It = HostPpiOf.find((uint32_t)Arg(1));
    if (It == HostPpiOf.end()) {
      return EFI_INVALID_PARAMETER;
    }
    auto *Host = static_cast<EFI_PEI_SMBUS_PPI *>(const_cast<void *>(It->second));
    EFI_SMBUS_DEVICE_ADDRESS Address{};
    Address.SmbusDeviceAddress = Arg(2) & 0x7F;
    uint64_t LengthAddress = Arg(6);
    if (LengthAddress != 0 && !GuestRange(LengthAddress, 4)) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Length = LengthAddress != 0 ? Get32(LengthAddress) : 0;
    // Only the services pointer the core handed out becomes the host's; anything else
    // reaches the PPI as a pointer its own check refuses.
    CONST EFI_PEI_SERVICES **Services = Arg(0) == GuestServices ? Pei->Services() : nullptr;
    EFI_STATUS Status = sim::CallImage(Host->Execute, Services, Host, Address, (UINTN)Arg(3),
                                       (EFI_SMBUS_OPERATION)Arg(4), (BOOLEAN)Arg(5),
                                       LengthAddress != 0 ? &Length : nullptr,
                                       Ptr(7, Length != 0 ? Length : 1));
    if (LengthAddress != 0) {
      Put32(LengthAddress, (uint32_t)Length);
    }
    return Status;
  }
  case ThunkCount:
    break;
  }
  return std::nullopt;
}

} // namespace emu
