#include "ReferencePei.h"

#include "GuestMemory.h"

#include "Library/FirmwareServices/PeiServices.h"
#include "Simulator/Core/ImageCall.h"
#include "Simulator/Core/Pei32Layouts.h"
#include "Simulator/Core/SmbusHost.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

namespace emu {

namespace pei32 = sim::pei32;

namespace {

// The SEC/PEI hand-off as a 32-bit core reads it: a 16-bit size, then pointers and
// sizes of four bytes each.
struct SecPeiHandOff32 {
  uint16_t DataSize;
  uint16_t Reserved;
  uint32_t BootFirmwareVolumeBase;
  uint32_t BootFirmwareVolumeSize;
  uint32_t TemporaryRamBase;
  uint32_t TemporaryRamSize;
  uint32_t PeiTemporaryRamBase;
  uint32_t PeiTemporaryRamSize;
  uint32_t StackBase;
  uint32_t StackSize;
};
static_assert(FW_OFFSET_OF(SecPeiHandOff32, BootFirmwareVolumeBase) == 4, "hand-off: volume base");
static_assert(FW_OFFSET_OF(SecPeiHandOff32, StackSize) == 32, "hand-off: stack size");
static_assert(sizeof(SecPeiHandOff32) == 36, "hand-off size");

// PI's PCI configuration PPI as the services table points at it: the three functions
// our PEIMs know, then the segment it serves.
struct PciCfg2Ppi32 {
  pei32::Ptr32 Read, Write, Modify;
  uint16_t Segment;
  uint16_t Reserved;
};
static_assert(sizeof(PciCfg2Ppi32) == 16, "PCI configuration PPI");

constexpr uint32_t kPpiFlag = 0x00000010, kNotifyCallback = 0x00000020, kTerminate = 0x80000000;

// Where the pieces lie in SEC's block (offsets; the core image comes first).
constexpr uint64_t kSecCodeSize = kPage, kRecordsSize = 4 * kPage;
constexpr uint64_t kTempRamSize = 512 << 10, kIdtArea = kPage, kStackSize = 256 << 10;
constexpr uint16_t kIdtLimit = 34 * 8 - 1; // the processor's exceptions, 8 bytes each (IA32 gates)

enum ThunkId : uint32_t {
  PciRead,
  PciWrite,
  PciModify,
  GetVariable,
  GetNextVariableName,
  SmbusExecute,
  SmbusArpDevice,
  SmbusGetArpMap,
  SmbusNotify,
  ReportStatusCode,
  PlatformNotify,
  ThunkCount
};
constexpr uint32_t ThunkAddress(ThunkId Id) {
  return ReferencePeiCore::kThunkBase + Id * ReferencePeiCore::kThunkStride;
}

const EFI_GUID kReadOnlyVariableGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
const EFI_GUID kSmbusPpiGuid = EFI_PEI_SMBUS_PPI_GUID_VALUE;
// The architectural PPI a platform installs once it has set the boot mode.
const EFI_GUID kMasterBootModeGuid = {0x7408D748, 0xFC8C, 0x4EE6, {0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}};
// The status code PPI the core's ReportStatusCode service forwards to.
const EFI_GUID kStatusCodeGuid = {0x229832D3, 0x7A30, 0x4B36, {0xB8, 0x27, 0xF4, 0x0C, 0xB7, 0xD4, 0x54, 0x36}};

// SEC's guest memory: the core image, SEC's code and records, the temporary RAM (with
// an unmapped page below it, as every emulated stack has). One block below 4 GiB (the
// core's pointers are host pointers), made once and kept at the same address for the
// process: a processor's translated code is kept by guest address, and dropping all of
// it costs more than a whole boot, so the addresses are never reused for other code.
constexpr uint64_t kCoreRoom = 256 << 10;
struct SecBlock {
  uint8_t *Base = nullptr;
  bool InUse = false;
  const Machine *LastCpu = nullptr;
  std::vector<uint8_t> LastCore;
};
SecBlock &TheSecBlock() {
  static SecBlock Block;
  if (Block.Base == nullptr) {
    uint64_t Size = kCoreRoom + kSecCodeSize + kRecordsSize + kPage + kTempRamSize;
    void *Memory = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (Memory == MAP_FAILED) {
      throw std::runtime_error("emulator: no memory below 4 GiB for SEC");
    }
    Block.Base = static_cast<uint8_t *>(Memory);
  }
  return Block;
}

// The core's dead loop reached: PEI is over.
struct DeadLoopReached {
  uint64_t Rva;
};

} // namespace

// Follows the 32-bit processor through PEI: a PEIM's entry point reached is a
// dispatch (its return address and FileHandle read off the stack), the return address
// reached on the same stack its status, and the core's PAUSE the dead loop it ends in.
struct ReferencePeiCore::Observer : Machine::Observer {
  ReferencePeiCore &Self;
  struct Pending {
    uint32_t Return, Esp;
    size_t Index;
  };
  std::vector<Pending> Open;
  explicit Observer(ReferencePeiCore &S) : Self(S) {}

  void OnInstruction(Machine &Cpu, uint64_t Pc) override {
    uc_struct *Uc = Cpu.Engine();
    if (!Open.empty() && Pc == Open.back().Return) {
      uint32_t Esp = 0, Eax = 0;
      uc_reg_read(Uc, UC_X86_REG_ESP, &Esp);
      if (Esp == Open.back().Esp) {
        uc_reg_read(Uc, UC_X86_REG_EAX, &Eax);
        Dispatch &D = Self.Last.Dispatched[Open.back().Index];
        D.Status = Eax;
        D.TraceEnd = Self.B.GetTrace().Size();
        Open.pop_back();
      }
    }
    auto Entry = Self.Entries.find(Pc);
    if (Entry != Self.Entries.end()) {
      uint32_t Esp = 0, Frame[2] = {};
      uc_reg_read(Uc, UC_X86_REG_ESP, &Esp);
      Cpu.Peek(Esp, Frame, sizeof Frame);
      Dispatch D;
      D.Name = Entry->second;
      D.Entry = Pc;
      D.FileHandle = Frame[1];
      D.TraceBegin = D.TraceEnd = Self.B.GetTrace().Size();
      Self.Last.Dispatched.push_back(D);
      Open.push_back({Frame[0], Esp + 4, Self.Last.Dispatched.size() - 1});
    }
    if (Pc >= Self.CoreBase && Pc - Self.CoreBase < Self.CoreSize) {
      const auto *Code = reinterpret_cast<const uint8_t *>(Pc);
      if (Code[0] == 0xF3 && Code[1] == 0x90) {
        throw DeadLoopReached{Pc - Self.CoreBase};
      }
    }
  }
};

ReferencePeiCore::ReferencePeiCore(EfiRunner &Runner_, sim::Board &Board_, const std::string &CorePath,
                                   const uint8_t *Flash, uint64_t Base, uint64_t Size)
    : Runner(Runner_), B(Board_), Cpu(*Runner_.Processors()[0]), FlashHost(Flash), FlashBase(Base),
      FlashSize(Size) {
  std::ifstream In(CorePath, std::ios::binary);
  if (!In) {
    throw std::runtime_error("cannot read the PEI core image " + CorePath);
  }
  PeImage Pe = ParsePe(std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {}));
  if (Pe.Machine != 0x14C || Pe.Pe32Plus) {
    throw std::runtime_error("PEI core " + CorePath + " is not an IA32 PE32 image");
  }
  CoreSize = PageRound(Pe.SizeOfImage);
  if (CoreSize > kCoreRoom) {
    throw std::runtime_error("PEI core " + CorePath + " needs " + std::to_string(Pe.SizeOfImage) +
                             " bytes; SEC has room for " + std::to_string(kCoreRoom));
  }
  SecBlock &Memory = TheSecBlock();
  if (Memory.InUse) {
    throw std::logic_error("emulator: one SEC for a PEI core at a time");
  }
  Block = Memory.Base;
  CoreBase = (uint64_t)(uintptr_t)Block;
  SecCode = CoreBase + kCoreRoom;
  Records = SecCode + kSecCodeSize;
  TempRam = Records + kRecordsSize + kPage;
  std::vector<uint8_t> Loaded(CoreSize);
  // The core is relocated to where it lies; it runs from memory it may not write, as
  // from a boot firmware volume.
  LoadPe(Pe, Loaded.data(), CoreBase);
  // The block is the same for every run in this process, SEC's code with it: what a
  // processor translated there before is right unless another core was loaded since.
  if (Memory.LastCpu == &Cpu && Memory.LastCore != Loaded) {
    Cpu.ForgetCode();
  }
  Memory.LastCpu = &Cpu;
  Memory.LastCore = Loaded;
  std::memset(Block, 0, kCoreRoom);
  std::memcpy(Block, Loaded.data(), Loaded.size());
  CoreEntry = CoreBase + Pe.EntryRva;
  Cpu.Map(CoreBase, kCoreRoom + kSecCodeSize, UC_PROT_READ | UC_PROT_EXEC);
  Cpu.Map(Records, kRecordsSize, UC_PROT_READ | UC_PROT_WRITE);
  Cpu.Map(TempRam, kTempRamSize, UC_PROT_READ | UC_PROT_WRITE);
  SavedOnCall = Cpu.OnCall;
  Cpu.OnCall = [this](uint64_t Target) -> std::optional<uint64_t> {
    std::optional<uint64_t> Mine = OnCall(Target);
    return Mine ? Mine : SavedOnCall ? SavedOnCall(Target) : std::nullopt;
  };
  Watch = std::make_unique<Observer>(*this);
  Cpu.AddObserver(Watch.get());
  Memory.InUse = true;
}

ReferencePeiCore::~ReferencePeiCore() {
  Cpu.RemoveObserver(Watch.get());
  Cpu.OnCall = SavedOnCall;
  Cpu.Unmap(CoreBase, kCoreRoom + kSecCodeSize);
  Cpu.Unmap(Records, kRecordsSize);
  Cpu.Unmap(TempRam, kTempRamSize);
  TheSecBlock().InUse = false;
}

void ReferencePeiCore::AddPeim(const std::string &Name, const sim::ImageSource &Source,
                               const std::string &EntrySymbol) {
  sim::LoadedImage Out;
  Runner.LoadImage(Name, Source, EntrySymbol, Out);
  Entries[(uint64_t)(uintptr_t)Out.Entry] = Name;
}

uint32_t ReferencePeiCore::Place(const void *Bytes, size_t Size) {
  RecordsUsed = (RecordsUsed + 7) & ~7ull;
  if (Size > kRecordsSize - RecordsUsed) {
    throw std::logic_error("emulator: SEC's records outgrew their pages");
  }
  uint64_t At = Records + RecordsUsed;
  std::memcpy(reinterpret_cast<void *>(At), Bytes, Size);
  RecordsUsed += Size;
  return (uint32_t)At;
}

// SEC's part: the records the core is handed, and the few instructions that switch to
// the temporary RAM's stack and enter the core with the hand-off and the PPI list.
void ReferencePeiCore::BuildHandOff(const Platform &P) {
  std::memset(reinterpret_cast<void *>(Records), 0, kRecordsSize);
  std::memset(reinterpret_cast<void *>(TempRam), 0, kTempRamSize);
  RecordsUsed = 0;
  Current = P;

  // The temporary RAM: the IDT in its first page (the core keeps its services pointer
  // in the four bytes below it), the core's own part (heap and HOBs), then the stack.
  Idt = TempRam + 16;
  SecPeiHandOff32 H{};
  H.DataSize = sizeof H;
  H.BootFirmwareVolumeBase = (uint32_t)P.VolumeBase;
  H.BootFirmwareVolumeSize = (uint32_t)P.VolumeSize;
  H.TemporaryRamBase = (uint32_t)TempRam;
  H.TemporaryRamSize = (uint32_t)kTempRamSize;
  H.PeiTemporaryRamBase = (uint32_t)(TempRam + kIdtArea);
  H.PeiTemporaryRamSize = (uint32_t)(kTempRamSize - kIdtArea - kStackSize);
  H.StackBase = (uint32_t)(TempRam + kTempRamSize - kStackSize);
  H.StackSize = (uint32_t)kStackSize;
  HandOff = Place(&H, sizeof H);

  const PciCfg2Ppi32 PciCfg{ThunkAddress(PciRead), ThunkAddress(PciWrite), ThunkAddress(PciModify), 0, 0};
  const pei32::ReadOnlyVariablePpi Variable{ThunkAddress(GetVariable), ThunkAddress(GetNextVariableName)};
  const pei32::SmbusPpi Smbus{ThunkAddress(SmbusExecute), ThunkAddress(SmbusArpDevice), ThunkAddress(SmbusGetArpMap),
                              ThunkAddress(SmbusNotify)};
  const pei32::Ptr32 StatusCode = ThunkAddress(ReportStatusCode);
  PciCfgPpi = Place(&PciCfg, sizeof PciCfg);
  std::vector<pei32::PpiDescriptor> List;
  // The board's platform code runs as the notification of the master boot mode PPI
  // (the core calls it when it installs the list, before any PEIM): it fills the
  // services table's PciCfg slot and sets the boot mode, then the PPI says so.
  List.push_back({kNotifyCallback, Place(&kMasterBootModeGuid, 16), ThunkAddress(PlatformNotify)});
  List.push_back({kPpiFlag, Place(&kMasterBootModeGuid, 16), 0});
  List.push_back({kPpiFlag, Place(&kStatusCodeGuid, 16), Place(&StatusCode, sizeof StatusCode)});
  if (P.ReadOnlyVariable) {
    List.push_back({kPpiFlag, Place(&kReadOnlyVariableGuid, 16), Place(&Variable, sizeof Variable)});
  }
  if (P.Smbus != nullptr) {
    List.push_back({kPpiFlag, Place(&kSmbusPpiGuid, 16), Place(&Smbus, sizeof Smbus)});
  }
  List.back().Flags |= kTerminate;
  PpiList = Place(List.data(), List.size() * sizeof(pei32::PpiDescriptor));

  // mov esp, stack top; push PpiList; push SecCoreData; call core entry; hlt (the core
  // never returns: a return is a fault of the core, and the board stops on the hlt).
  uint8_t *Code = reinterpret_cast<uint8_t *>(SecCode);
  auto Put = [&](std::initializer_list<uint8_t> Bytes) {
    for (uint8_t Byte : Bytes) {
      *Code++ = Byte;
    }
  };
  auto Word = [&](uint32_t Value) {
    std::memcpy(Code, &Value, 4);
    Code += 4;
  };
  Put({0xBC});
  Word((uint32_t)(TempRam + kTempRamSize));
  Put({0x68});
  Word(PpiList);
  Put({0x68});
  Word(HandOff);
  Put({0xE8});
  Word((uint32_t)(CoreEntry - ((uint64_t)(uintptr_t)Code + 4)));
  SecReturn = (uint64_t)(uintptr_t)Code;
  Put({0xF4});
  // The same bytes at every run (the block never moves), so code translated for an
  // earlier boot's SEC is still right.
}

ReferencePeiCore::Result ReferencePeiCore::Run(const Platform &P) {
  Last = Result{};
  BuildHandOff(P);
  sim::CpuState &State = B.Cpu();
  SavedIdtBase = State.IdtBase;
  SavedIdtLimit = State.IdtLimit;
  State.IdtBase = Idt;
  State.IdtLimit = kIdtLimit;
  struct RestoreIdt {
    ReferencePeiCore &Self;
    ~RestoreIdt() {
      Self.B.Cpu().IdtBase = Self.SavedIdtBase;
      Self.B.Cpu().IdtLimit = Self.SavedIdtLimit;
      Self.Watch->Open.clear();
    }
  } Restore{*this};
  try {
    B.AsImage("", [&] { return Cpu.Call(SecCode, {}); });
    Last.End = "the PEI core returned to SEC";
  } catch (const DeadLoopReached &Loop) {
    Last.EndedInDeadLoop = true;
    Last.End = "the PEI core ended PEI in its dead loop (rva " + Hex(Loop.Rva) + "): no permanent memory was installed";
    // The core says why through the status code PPI first (a type whose low byte is 2
    // is an error code).
    for (auto It = Last.StatusCodes.rbegin(); It != Last.StatusCodes.rend(); ++It) {
      if ((It->Type & 0xFF) == 2) {
        Last.End += " (its last error status code: " + Hex(It->Value) + ")";
        break;
      }
    }
  } catch (const ImageFault &Fault) {
    Last.End = std::string("the PEI core's run stopped: ") + Fault.what();
  } catch (const sim::BoardStop &Stop) {
    // The hlt right after the call is the core returning to SEC.
    if (Cpu.Pc() != SecReturn) {
      throw;
    }
    Last.End = "the PEI core returned to SEC";
  }
  return Last;
}

uint32_t ReferencePeiCore::ServicesPointer() const { return Idt != 0 ? Get32(Idt - 4) : 0; }

uint64_t ReferencePeiCore::CallGuest(uint64_t Function, const std::vector<uint64_t> &Args) {
  return Cpu.Call(Function, Args);
}

uint32_t ReferencePeiCore::LocatePpi(const EFI_GUID &Guid) {
  bool Found = false;
  return Locate(Guid, Found);
}

bool ReferencePeiCore::HasPpi(const EFI_GUID &Guid) {
  bool Found = false;
  Locate(Guid, Found);
  return Found;
}

uint32_t ReferencePeiCore::Locate(const EFI_GUID &Guid, bool &Found) {
  Found = false;
  uint32_t Services = ServicesPointer();
  if (Services == 0 || HostBytes(Services, 4, false) == nullptr) {
    return 0;
  }
  uint32_t Table = Get32(Services);
  if (HostBytes(Table, sizeof(pei32::Services), false) == nullptr) {
    return 0;
  }
  // Scratch for the call's arguments, given back after it.
  uint64_t Used = RecordsUsed;
  uint32_t GuidAt = Place(&Guid, sizeof Guid);
  uint32_t Zero = 0;
  uint32_t Out = Place(&Zero, 4);
  uint64_t Status = CallGuest(Get32(Table + FW_OFFSET_OF(pei32::Services, LocatePpi)), {Services, GuidAt, 0, 0, Out});
  uint32_t Ppi = Get32(Out);
  RecordsUsed = Used;
  Found = Status == 0;
  return Found ? Ppi : 0;
}

uint8_t *ReferencePeiCore::HostBytes(uint64_t Address, uint64_t Size, bool Write) const {
  auto Within = [&](uint64_t Base, uint64_t Length) {
    return Address >= Base && Size <= Length && Address - Base <= Length - Size;
  };
  if (Within(Records, kRecordsSize) || Within(TempRam, kTempRamSize)) {
    return reinterpret_cast<uint8_t *>(Address);
  }
  if (!Write && Within(FlashBase, FlashSize)) {
    return const_cast<uint8_t *>(FlashHost) + (Address - FlashBase);
  }
  // The runner's own guest memory lies at its own address: the stack the board's
  // calls into the PEIMs' PPIs run on after PEI.
  const void *Own = reinterpret_cast<const void *>(Address);
  if (Runner.RecordBytes(Own, Size) == Own) {
    return reinterpret_cast<uint8_t *>(Address);
  }
  return nullptr;
}

// A pointer a PEIM hands the board must lie in memory it may reach (a buffer on its
// stack, a constant in its image in flash): anything else stops its call, as a
// thunk of our own core stops it.
void ReferencePeiCore::Need(const char *Service, const char *Name, uint64_t Address, uint64_t Size, bool Write) {
  if (Address == 0 || Size == 0) {
    return;
  }
  std::string Why = Cpu.Unreachable(Address, Size, Write);
  if (Why.empty() && HostBytes(Address, Size, Write) == nullptr) {
    Why = "outside the memory SEC gave the core at " + Hex(Address);
  }
  if (!Why.empty()) {
    throw ImageFault(Runner.Describe(Cpu.Pc()) + ": " + Service + " argument " + Name + ": " + Why, Cpu.Pc());
  }
}

std::optional<uint64_t> ReferencePeiCore::OnCall(uint64_t Target) {
  if (Target < kThunkBase || (Target - kThunkBase) % kThunkStride != 0 ||
      (Target - kThunkBase) / kThunkStride >= ThunkCount) {
    return std::nullopt;
  }
  return sim::NarrowStatus(Thunk(Target));
}

uint64_t ReferencePeiCore::Thunk(uint64_t Target) {
  auto Arg = [&](unsigned Index) { return Cpu.Argument(Index); };
  const auto Which = (ThunkId)((Target - kThunkBase) / kThunkStride);
  const uint32_t Services = ServicesPointer();
  switch (Which) {
  case PciRead:
  case PciWrite: {
    const bool Write = Which == PciWrite;
    const char *Name = Write ? "PciCfg.Write" : "PciCfg.Read";
    if (Arg(0) != Services || Arg(1) != PciCfgPpi) {
      return EFI_INVALID_PARAMETER;
    }
    // Width, the 64-bit address in two stack slots, the buffer: as our own core's.
    uint64_t Width = Arg(2), Address = Arg(3) | (Arg(4) << 32), Buffer = Arg(5);
    if (auto Fault = B.ServiceFault(Name)) {
      if (!Write) {
        B.Faults().NoteFailedRead(sim::AccessKind::Pci, Address);
      }
      return *Fault;
    }
    if (Buffer == 0 || Width > EfiPeiPciCfgWidthUint32) {
      return EFI_INVALID_PARAMETER;
    }
    unsigned Bytes = 1u << Width;
    Need(Name, "Buffer", Buffer, Bytes, !Write);
    uint32_t Value = 0;
    if (Write) {
      std::memcpy(&Value, HostBytes(Buffer, Bytes, false), Bytes);
      B.PciWrite(Address, Bytes, Value);
    } else {
      B.PciRead(Address, Bytes, Value);
      std::memcpy(HostBytes(Buffer, Bytes, true), &Value, Bytes);
    }
    return EFI_SUCCESS;
  }
  case GetVariable: {
    if (Arg(0) != Services) {
      return EFI_INVALID_PARAMETER;
    }
    if (auto Fault = B.ServiceFault("ReadOnlyVariable.GetVariable")) {
      return *Fault;
    }
    uint64_t NameAt = Arg(1), GuidAt = Arg(2), AttributesAt = Arg(3), SizeAt = Arg(4), DataAt = Arg(5);
    // The name up to its terminator, within the bound our core reads a name to.
    for (uint64_t At = NameAt, Count = 0; At != 0; At += 2, Count++) {
      Need("PeiGetVariable", "VariableName", At, 2, false);
      if (Get16((uint64_t)(uintptr_t)HostBytes(At, 2, false)) == 0 || Count == 1024) {
        break;
      }
    }
    Need("PeiGetVariable", "VariableGuid", GuidAt, 16, false);
    Need("PeiGetVariable", "Attributes", AttributesAt, 4, true);
    Need("PeiGetVariable", "DataSize", SizeAt, 4, true);
    UINTN Size = SizeAt != 0 ? Get32((uint64_t)(uintptr_t)HostBytes(SizeAt, 4, true)) : 0;
    Need("PeiGetVariable", "Data", DataAt, Size, true);
    auto Host = [&](uint64_t At, uint64_t Bytes, bool Write) -> void * {
      return At != 0 ? HostBytes(At, Bytes, Write) : nullptr;
    };
    EFI_STATUS Status = B.Variables().Read(static_cast<const CHAR16 *>(Host(NameAt, 2, false)),
                                           static_cast<const EFI_GUID *>(Host(GuidAt, 16, false)),
                                           static_cast<UINT32 *>(Host(AttributesAt, 4, true)),
                                           SizeAt != 0 ? &Size : nullptr, Host(DataAt, Size, true));
    if (SizeAt != 0) {
      Put32((uint64_t)(uintptr_t)HostBytes(SizeAt, 4, true), (uint32_t)Size);
    }
    return Status;
  }
  case SmbusExecute: {
    if (Current.Smbus == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // The PPI reaches the core through the services pointer its caller holds.
    if (Arg(0) != Services) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_SMBUS_DEVICE_ADDRESS Address{};
    Address.SmbusDeviceAddress = Arg(2) & 0x7F;
    uint64_t LengthAt = Arg(6), BufferAt = Arg(7);
    auto Operation = (EFI_SMBUS_OPERATION)Arg(4);
    Need("Smbus.Execute", "Length", LengthAt, 4, true);
    UINTN Length = LengthAt != 0 ? Get32((uint64_t)(uintptr_t)HostBytes(LengthAt, 4, true)) : 0;
    const bool Fills = Operation == EfiSmbusReceiveByte || Operation == EfiSmbusReadByte ||
                       Operation == EfiSmbusReadWord || Operation == EfiSmbusReadBlock ||
                       Operation == EfiSmbusProcessCall || Operation == EfiSmbusBWBRProcessCall;
    Need("Smbus.Execute", "Buffer", BufferAt, Length != 0 ? Length : 1, Fills);
    void *Buffer = BufferAt != 0 ? HostBytes(BufferAt, Length != 0 ? Length : 1, Fills) : nullptr;
    EFI_STATUS Status = Current.Smbus->Execute("ppi", Address, (UINTN)Arg(3), Operation, (BOOLEAN)Arg(5),
                                               LengthAt != 0 ? &Length : nullptr, Buffer);
    if (LengthAt != 0) {
      Put32((uint64_t)(uintptr_t)HostBytes(LengthAt, 4, true), (uint32_t)Length);
    }
    return Status;
  }
  case ReportStatusCode:
    Last.StatusCodes.push_back({(uint32_t)Arg(1), (uint32_t)Arg(2)});
    return EFI_SUCCESS;
  case PlatformNotify: {
    // (PeiServices, NotifyDescriptor, Ppi): the table the services pointer leads to is
    // the core's; the platform owns its PciCfg slot.
    uint64_t Pointer = Arg(0);
    Need("platform notification", "PeiServices", Pointer, 4, false);
    uint32_t Table = Get32((uint64_t)(uintptr_t)HostBytes(Pointer, 4, false));
    Need("platform notification", "services table", Table, sizeof(pei32::Services), true);
    if (Current.PciCfg) {
      Put32(Table + FW_OFFSET_OF(pei32::Services, PciCfg), PciCfgPpi);
    }
    uint64_t Status =
        CallGuest(Get32(Table + FW_OFFSET_OF(pei32::Services, SetBootMode)), {Pointer, Current.BootMode});
    return Status == 0 ? EFI_SUCCESS : sim::WidenStatus(Status);
  }
  case PciModify:
  case GetNextVariableName:
  case SmbusArpDevice:
  case SmbusGetArpMap:
  case SmbusNotify:
    // Nothing on this board uses them.
    return EFI_UNSUPPORTED;
  case ThunkCount:
    break;
  }
  return EFI_UNSUPPORTED;
}

} // namespace emu
