/*
 * Carries hardware accesses from firmware images to device models and logs them in one trace. An
 * image calls through a table of plain functions with a context that names the board and the
 * image; each bus entry finds the board from it and calls the matching Board method. Port, memory,
 * PCI and SMBus accesses first offer a chance to inject an SMI, then look for a device and are
 * recorded. Record also tracks writes that follow a failed read and stops a run that exceeds its
 * limit. Devices, contexts and long-mode entries must be registered before an access relies on
 * them.
 */
#include "Board.h"

#include "Library/Primitives/Host/HostBus.h"

#include <dlfcn.h>

namespace sim {

// Builds the value in little-endian order: bytes 0x34, 0x12 at Register give 0x1234 for Width 2.
// Width counts bytes, at most 4. The mask wraps the offset inside the 256-byte space, so a
// two-byte read at 0xFF takes its high byte from offset 0.
uint32_t PciConfigSpace::ConfigRead(uint16_t Register, unsigned Width) {
  uint32_t Value = 0;
  for (unsigned Index = 0; Index < Width; Index++) {
    Value |= (uint32_t)Bytes[(Register + Index) & 0xFF] << (8 * Index);
  }
  return Value;
}

void PciConfigSpace::ConfigWrite(uint16_t Register, unsigned Width, uint32_t Value) {
  for (unsigned Index = 0; Index < Width; Index++) {
    Bytes[(Register + Index) & 0xFF] = (uint8_t)(Value >> (8 * Index));
  }
}

// Reads Bytes directly, because a const method cannot call the non-const ConfigRead; byte order
// and wrap are the same.
uint32_t PciConfigSpace::Read32(uint8_t Register) const {
  uint32_t Value = 0;
  for (unsigned Index = 0; Index < 4; Index++) {
    Value |= (uint32_t)Bytes[(Register + Index) & 0xFF] << (8 * Index);
  }
  return Value;
}

void PciConfigSpace::Write32(uint8_t Register, uint32_t Value) { ConfigWrite(Register, 4, Value); }

namespace {

using ImageContext = std::pair<Board *, std::string>;

// Context must be a pointer returned by Board::ImageContext: the cast from void * is unchecked and
// relies on exactly that pair type.
Board &BoardOf(void *Context) { return *static_cast<ImageContext *>(Context)->first; }

// Passes Fn to the board's AsImage with the image name from the context and returns Fn's result;
// the same template serves callbacks that return nothing.
template <typename F> auto InImage(void *Context, F &&Fn) {
  auto *Ctx = static_cast<ImageContext *>(Context);
  return Ctx->first->AsImage(Ctx->second, std::forward<F>(Fn));
}

// The names become the Detail text of the trace. Without a default case, compilers can warn when a
// new enumerator is not handled; "?" covers values outside the list.
const char *RegName(HOST_CPU_REG Reg) {
  switch (Reg) {
  case HostCpuRegCr0:
    return "cr0";
  case HostCpuRegCr3:
    return "cr3";
  case HostCpuRegCr4:
    return "cr4";
  case HostCpuRegEflags:
    return "eflags";
  case HostCpuRegCs:
    return "cs";
  case HostCpuRegDs:
    return "ds";
  case HostCpuRegEs:
    return "es";
  case HostCpuRegSs:
    return "ss";
  case HostCpuRegTsc:
    return "tsc";
  }
  return "?";
}

// Returns a reference into the CPU state so that one function serves reads and writes. A register
// it does not know lands in the caller's Scratch: a read then gives what the caller put there, and
// a write is dropped. Segment registers are 16 bits wide and must be tried with SegmentRef first.
uint64_t &RegRef(CpuState &Cpu, HOST_CPU_REG Reg, uint64_t &Scratch) {
  switch (Reg) {
  case HostCpuRegCr0:
    return Cpu.Cr0;
  case HostCpuRegCr3:
    return Cpu.Cr3;
  case HostCpuRegCr4:
    return Cpu.Cr4;
  case HostCpuRegEflags:
    return Cpu.Eflags;
  case HostCpuRegTsc:
    return Cpu.Tsc;
  default:
    return Scratch;
  }
}

// A null result means "not a segment register" and sends the caller on to RegRef.
uint16_t *SegmentRef(CpuState &Cpu, HOST_CPU_REG Reg) {
  switch (Reg) {
  case HostCpuRegCs:
    return &Cpu.Cs;
  case HostCpuRegDs:
    return &Cpu.Ds;
  case HostCpuRegEs:
    return &Cpu.Es;
  case HostCpuRegSs:
    return &Cpu.Ss;
  default:
    return nullptr;
  }
}

// The entries are matched to the table's members by position, so their order must follow
// HOST_BOARD_BUS. The lambdas capture nothing, which is what lets them convert to plain function
// pointers; the board arrives through C.
const HOST_BOARD_BUS kBus = {
    // IoRead
    [](void *C, uint16_t Port, unsigned Width) -> uint32_t {
      return InImage(C, [&] { return BoardOf(C).IoRead(Port, Width); });
    },
    // IoWrite
    [](void *C, uint16_t Port, unsigned Width, uint32_t Value) {
      InImage(C, [&] { BoardOf(C).IoWrite(Port, Width, Value); });
    },
    // MmioRead
    [](void *C, uint64_t Address, unsigned Width) -> uint64_t {
      return InImage(C, [&] { return BoardOf(C).MmioRead(Address, Width); });
    },
    // MmioWrite
    [](void *C, uint64_t Address, unsigned Width, uint64_t Value) {
      InImage(C, [&] { BoardOf(C).MmioWrite(Address, Width, Value); });
    },
    // Cpuid
    [](void *C, uint32_t Leaf, uint32_t SubLeaf, uint32_t Out[4]) {
      InImage(C, [&] {
        Board &B = BoardOf(C);
        // The lookup goes by leaf alone, and a leaf that is not in the table returns four zeros.
        auto It = B.Cpu().Cpuid.find(Leaf);
        std::array<uint32_t, 4> Regs = It != B.Cpu().Cpuid.end() ? It->second
                                                                  : std::array<uint32_t, 4>{};
        for (int Index = 0; Index < 4; Index++) {
          Out[Index] = Regs[Index];
        }
        // The trace keeps the first of the four registers; the caller gets all of them.
        B.RecordCpu(Direction::Read, "cpuid", Leaf, Regs[0], 32);
        (void)SubLeaf;
      });
    },
    // MsrRead
    [](void *C, uint32_t Index) -> uint64_t {
      return InImage(C, [&] {
        Board &B = BoardOf(C);
        uint64_t Value = B.Cpu().Msrs[Index];
        B.RecordCpu(Direction::Read, "msr", Index, Value);
        return Value;
      });
    },
    // MsrWrite
    [](void *C, uint32_t Index, uint64_t Value) {
      InImage(C, [&] {
        Board &B = BoardOf(C);
        B.Cpu().Msrs[Index] = Value;
        B.RecordCpu(Direction::Write, "msr", Index, Value);
      });
    },
    // RegRead
    [](void *C, HOST_CPU_REG Reg) -> uint64_t {
      return InImage(C, [&] {
        Board &B = BoardOf(C);
        uint64_t Scratch = 0;
        uint64_t Value;
        if (uint16_t *Seg = SegmentRef(B.Cpu(), Reg)) {
          Value = *Seg;
        } else {
          Value = RegRef(B.Cpu(), Reg, Scratch);
          // The counter advances after it was read: with Tsc 1000 and TscStep 100, two reads give
          // 1000 and then 1100. With a nonzero step, a loop that waits on the counter therefore
          // makes progress.
          if (Reg == HostCpuRegTsc) {
            B.Cpu().Tsc += B.Cpu().TscStep;
          }
        }
        B.RecordCpu(Direction::Read, RegName(Reg), Reg, Value);
        return Value;
      });
    },
    // RegWrite
    [](void *C, HOST_CPU_REG Reg, uint64_t Value) {
      InImage(C, [&] {
        Board &B = BoardOf(C);
        uint64_t Scratch = 0;
        if (uint16_t *Seg = SegmentRef(B.Cpu(), Reg)) {
          *Seg = (uint16_t)Value;
        } else {
          RegRef(B.Cpu(), Reg, Scratch) = Value;
        }
        // Value is recorded as the image passed it, even where a segment register keeps only its
        // low 16 bits.
        B.RecordCpu(Direction::Write, RegName(Reg), Reg, Value);
      });
    },
    // Op
    [](void *C, HOST_CPU_OP Op) {
      InImage(C, [&] {
        Board &B = BoardOf(C);
        CpuState &Cpu = B.Cpu();
        const char *Name = "?";
        switch (Op) {
        case HostCpuOpPause:
          Cpu.Pauses++;
          Name = "pause";
          break;
        case HostCpuOpWbinvd:
          Cpu.Wbinvds++;
          Name = "wbinvd";
          break;
        case HostCpuOpCli:
          // Bit 9 of EFLAGS (0x200) is the interrupt flag: cli clears it and sti sets it.
          Cpu.Eflags &= ~(1ULL << 9);
          Name = "cli";
          break;
        case HostCpuOpSti:
          Cpu.Eflags |= 1ULL << 9;
          Name = "sti";
          break;
        case HostCpuOpHlt:
          Name = "hlt";
          break;
        }
        B.RecordCpu(Direction::Write, Name, 0, 0, 0);
        // The hook runs after the pause is recorded, so accesses it makes follow the pause in the
        // trace.
        if (Op == HostCpuOpPause && Cpu.OnPause) {
          Cpu.OnPause();
        }
      });
    },
    // TableLoad
    [](void *C, HOST_DESCRIPTOR_TABLE Table, uint16_t Limit, uint64_t Base) {
      InImage(C, [&] {
        Board &B = BoardOf(C);
        if (Table == HostTableGdt) {
          B.Cpu().GdtLimit = Limit;
          B.Cpu().GdtBase = Base;
        } else {
          B.Cpu().IdtLimit = Limit;
          B.Cpu().IdtBase = Base;
        }
        // For table loads and stores the trace's address field holds the limit and its value field
        // holds the base.
        B.RecordCpu(Direction::Write, Table == HostTableGdt ? "gdtr" : "idtr", Limit, Base);
      });
    },
    // TableStore
    [](void *C, HOST_DESCRIPTOR_TABLE Table, uint16_t *Limit, uint64_t *Base) {
      InImage(C, [&] {
        Board &B = BoardOf(C);
        bool Gdt = Table == HostTableGdt;
        *Limit = Gdt ? B.Cpu().GdtLimit : B.Cpu().IdtLimit;
        *Base = Gdt ? B.Cpu().GdtBase : B.Cpu().IdtBase;
        B.RecordCpu(Direction::Read, Gdt ? "gdtr" : "idtr", *Limit, *Base);
      });
    },
    // ResolveEntry
    [](void *C, uint32_t Handle) -> void * { return BoardOf(C).ResolveLongModeEntry(Handle); },
    // Stop
    [](void *C, const char *Why) {
      // Recorded before the throw, so that the trace shows why the run ended.
      BoardOf(C).RecordCpu(Direction::Write, std::string("stop: ") + Why, 0, 0, 0);
      throw BoardStop(Why);
    },
};

} // namespace

Board::Board() : BusTable(std::make_unique<HOST_BOARD_BUS>(kBus)) {}
Board::~Board() = default;

const HOST_BOARD_BUS *Board::Bus() const { return BusTable.get(); }

// Creates the context on first use and returns the same pointer for the same name afterwards. The
// pair is allocated on its own, so its address stays valid as the container grows; it holds this
// board's address and must not be used after the board is gone.
void *Board::ImageContext(const std::string &Name) {
  auto &Slot = ImageContexts[Name];
  if (!Slot) {
    Slot = std::make_unique<std::pair<Board *, std::string>>(this, Name);
  }
  return Slot.get();
}

// A handle is the entry's index plus one, so the first entry gets 1. Registering the same function
// twice gives two handles.
uint32_t Board::RegisterLongModeEntry(void (*Entry)(unsigned long long)) {
  LongModeEntries.push_back(Entry);
  return (uint32_t)LongModeEntries.size(); // 0 stays "no entry"
}

void *Board::ResolveLongModeEntry(uint32_t Handle) const {
  if (Handle == 0 || Handle > LongModeEntries.size()) {
    return nullptr;
  }
  return reinterpret_cast<void *>(LongModeEntries[Handle - 1]);
}

// dladdr finds the loaded object that contains Address, and its load base is then looked up in
// ImageBases. A null address, one outside any loaded object or an unregistered base falls back to
// the current Image.
std::string Board::ImageAt(const void *Address) const {
  Dl_info Info{};
  if (Address != nullptr && !ImageBases.empty() && dladdr(Address, &Info) != 0) {
    auto It = ImageBases.find(Info.dli_fbase);
    if (It != ImageBases.end()) {
      return It->second;
    }
  }
  return Image;
}

// A limit of 0 means unlimited, and calls are then not counted. With a limit of 3, three calls
// pass and the fourth throws; this limit is not cleared by the throw, so later calls throw as
// well.
std::optional<uint64_t> Board::ServiceFault(const std::string &Service) {
  if (CallLimit != 0 && ++CallsMade > CallLimit) {
    throw RunawayLoop(std::to_string(CallLimit) + " service calls (last: " + Service + ")");
  }
  return Injector.Enter(Service);
}

// The access limit is stored as an absolute log size: with 500 accesses logged and 100 allowed it
// becomes 600. Calls are counted from zero instead. Passing 0 switches the respective limit off.
void Board::LimitRun(uint64_t Accesses, uint64_t Calls) {
  AccessLimit = Accesses == 0 ? 0 : Log.Size() + Accesses;
  CallLimit = Calls;
  CallsMade = 0;
}

void Board::CheckRunaway() {
  if (AccessLimit != 0 && Log.Size() >= AccessLimit) {
    AccessLimit = 0; // let the handlers that catch it run
    throw RunawayLoop("hardware accesses without end");
  }
}

// Ranges are searched in the order they were mapped and the first match wins, so on an overlap the
// earlier one answers. The pointer alone is kept, so the device must outlive the accesses.
void Board::MapIo(uint16_t First, uint16_t Count, IoDevice *Device) {
  IoMap.push_back({First, Count, Device});
}
void Board::MapMmio(uint64_t Base, uint64_t Size, MmioDevice *Device) {
  MmioMap.push_back({Base, Size, Device});
}
void Board::AddPci(PciFunction *Function) { PciFunctions.push_back(Function); }
// An address holds one device; mapping it again replaces the earlier one.
void Board::MapSmbus(uint8_t Address, SmbusDevice *Device) { SmbusMap[Address] = Device; }

// The pair stays armed after it fires: Smi runs before each matching access outside SMM until
// ClearSmiInjection is called, so When must say no if one SMI is wanted.
void Board::InjectSmiBefore(std::function<bool(const Access &)> When, std::function<void()> Smi) {
  SmiWhen = std::move(When);
  SmiRun = std::move(Smi);
}

void Board::ClearSmiInjection() {
  SmiWhen = nullptr;
  SmiRun = nullptr;
}

// The access functions call this before they touch a device. The handler's own accesses come back
// through here, and the Smm and InSmiInjection tests keep them from starting another SMI. For a
// read, Value is 0, since nothing has been read yet.
void Board::MaybeInjectSmi(AccessKind Kind, Direction Dir, uint64_t Address, unsigned WidthBits,
                           uint64_t Value) {
  if (!SmiWhen || Smm || InSmiInjection) {
    return;
  }
  Access Probe;
  Probe.Kind = Kind;
  Probe.Dir = Dir;
  Probe.Address = Address;
  Probe.Width = WidthBits;
  Probe.Value = Value;
  Probe.Image = Image;
  // This is the place the access would take in the log now; whatever the handler records pushes it
  // further back.
  Probe.Seq = Log.Size();
  if (!SmiWhen(Probe)) {
    return;
  }
  InSmiInjection = true;
  bool WasSmm = Smm;
  Smm = true;
  // A handler may end in an exception such as RunawayLoop, so both flags are restored on that path
  // too; otherwise later accesses would be marked as SMM and injection would stay off.
  try {
    SmiRun();
  } catch (...) {
    Smm = WasSmm;
    InSmiInjection = false;
    throw;
  }
  Smm = WasSmm;
  InSmiInjection = false;
}

void Board::Record(AccessKind Kind, Direction Dir, uint64_t Address, unsigned WidthBits,
                   uint64_t Value, uint8_t Command, const std::string &Detail,
                   bool Answered) {
  Access A;
  A.Kind = Kind;
  A.Dir = Dir;
  A.Address = Address;
  A.Width = WidthBits;
  A.Value = Value;
  A.Command = Command;
  A.Smm = Smm;
  A.Tpl = CurrentTpl;
  A.Image = Image;
  A.Phase = Phase;
  A.Detail = Detail;
  // CPU records have no device that could fail to answer, so they skip the tracking. For SMBus the
  // key joins address and command: device 0x2D, command 0x40 gives 0x2D40.
  if (Kind != AccessKind::Cpu) {
    // An SMBus device holds many registers: its place is the register, not the device.
    uint64_t Place = Kind == AccessKind::Smbus ? Address << 8 | Command : Address;
    if (Dir == Direction::Read) {
      // All ones from nobody is no more a value than a read that failed; a read that
      // was answered replaces whatever failed before it.
      if (Answered) {
        Injector.ForgetFailedRead(Kind, Place);
      } else {
        Injector.NoteFailedRead(Kind, Place);
      }
    } else if (Injector.ReadFailedAt(Kind, Place)) {
      // A write to a place whose last read failed is kept as a blind write. The copy must be taken
      // before A is moved into the log, and its Seq is the position A is about to take there.
      BlindWrites.push_back(A);
      BlindWrites.back().Seq = Log.Size();
    }
  }
  Log.Append(std::move(A));
  // Checked after the append, so the access that reaches the limit is itself in the trace.
  CheckRunaway();
}

void Board::RecordCpu(Direction Dir, const std::string &What, uint64_t Address, uint64_t Value,
                      unsigned Width) {
  Record(AccessKind::Cpu, Dir, Address, Width, Value, 0, What);
}

uint32_t Board::IoRead(uint16_t Port, unsigned Width) {
  MaybeInjectSmi(AccessKind::Io, Direction::Read, Port, Width * 8, 0);
  // A port nobody answers reads as all ones: 0xFF for one byte, 0xFFFF for two. Four bytes need
  // their own case, because shifting a 32-bit value by 32 is undefined.
  uint32_t Value = Width >= 4 ? 0xFFFFFFFFu : (1u << (Width * 8)) - 1;
  bool Answered = false;
  if (!Injector.IsAbsent(AccessKind::Io, Port)) {
    for (const IoRange &R : IoMap) {
      if (Port >= R.First && Port < R.First + R.Count) {
        Value = R.Device->IoRead(Port, Width);
        Answered = true;
        break;
      }
    }
  }
  Record(AccessKind::Io, Direction::Read, Port, Width * 8, Value, 0, {}, Answered);
  return Value;
}

void Board::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  MaybeInjectSmi(AccessKind::Io, Direction::Write, Port, Width * 8, Value);
  // Recorded before the device sees it, so records the device makes while handling the write come
  // later, and a runaway exception here leaves the device untouched.
  Record(AccessKind::Io, Direction::Write, Port, Width * 8, Value);
  if (Injector.IsAbsent(AccessKind::Io, Port)) {
    return;
  }
  for (const IoRange &R : IoMap) {
    if (Port >= R.First && Port < R.First + R.Count) {
      R.Device->IoWrite(Port, Width, Value);
      return;
    }
  }
}

// Unlike a port, an address without a device is plain memory: bytes never written read as 0, and
// the read counts as answered. An address the injector marks absent reads as all ones and counts
// as failed.
uint64_t Board::MmioRead(uint64_t Address, unsigned Width) {
  MaybeInjectSmi(AccessKind::Mmio, Direction::Read, Address, Width * 8, 0);
  uint64_t Value = 0;
  bool Claimed = false;
  bool Absent = Injector.IsAbsent(AccessKind::Mmio, Address);
  if (Absent) {
    Value = Width >= 8 ? ~0ULL : (1ULL << (Width * 8)) - 1;
    Claimed = true;
  }
  for (const MmioRange &R : MmioMap) {
    if (Claimed) {
      break;
    }
    // Subtracting instead of adding Base and Size avoids overflow for a range that reaches the top
    // of the address space.
    if (Address >= R.Base && Address - R.Base < R.Size) {
      Value = R.Device->MmioRead(Address, Width);
      Claimed = true;
      break;
    }
  }
  if (!Claimed) {
    for (unsigned Index = 0; Index < Width; Index++) {
      // find, not [], so that reading does not add entries to Ram.
      auto It = Ram.find(Address + Index);
      Value |= (uint64_t)(It != Ram.end() ? It->second : 0) << (8 * Index);
    }
  }
  Record(AccessKind::Mmio, Direction::Read, Address, Width * 8, Value, 0, {}, !Absent);
  return Value;
}

void Board::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  MaybeInjectSmi(AccessKind::Mmio, Direction::Write, Address, Width * 8, Value);
  Record(AccessKind::Mmio, Direction::Write, Address, Width * 8, Value);
  if (Injector.IsAbsent(AccessKind::Mmio, Address)) {
    return;
  }
  for (const MmioRange &R : MmioMap) {
    if (Address >= R.Base && Address - R.Base < R.Size) {
      R.Device->MmioWrite(Address, Width, Value);
      return;
    }
  }
  // Stored byte by byte, low byte first, so a later read may use another width or offset: 0x1234
  // at 0x1000 puts 0x34 there and 0x12 at 0x1001.
  for (unsigned Index = 0; Index < Width; Index++) {
    Ram[Address + Index] = (uint8_t)(Value >> (8 * Index));
  }
}

PciFunction *Board::FindPci(uint64_t Address) const {
  if (Injector.IsAbsent(AccessKind::Pci, Address)) {
    return nullptr;
  }
  // The address packs bus, device, function and register into one byte each, from the top:
  // 0x001F0310 is bus 0, device 0x1F, function 3, register 0x10.
  uint8_t Bus = (uint8_t)(Address >> 24), Device = (uint8_t)(Address >> 16),
          Function = (uint8_t)(Address >> 8);
  for (PciFunction *F : PciFunctions) {
    if (F->Decodes(Bus, Device, Function)) {
      return F;
    }
  }
  return nullptr;
}

// Value is set even when the result is false: with no function there it holds all ones for the
// width.
bool Board::PciRead(uint64_t Address, unsigned Width, uint32_t &Value) {
  MaybeInjectSmi(AccessKind::Pci, Direction::Read, Address, Width * 8, 0);
  PciFunction *F = FindPci(Address);
  Value = F ? F->ConfigRead((uint16_t)(Address & 0xFF), Width)
            : (Width >= 4 ? 0xFFFFFFFFu : (1u << (Width * 8)) - 1);
  Record(AccessKind::Pci, Direction::Read, Address, Width * 8, Value, 0, {}, F != nullptr);
  return F != nullptr;
}

bool Board::PciWrite(uint64_t Address, unsigned Width, uint32_t Value) {
  MaybeInjectSmi(AccessKind::Pci, Direction::Write, Address, Width * 8, Value);
  Record(AccessKind::Pci, Direction::Write, Address, Width * 8, Value);
  PciFunction *F = FindPci(Address);
  if (F) {
    F->ConfigWrite((uint16_t)(Address & 0xFF), Width, Value);
  }
  return F != nullptr;
}

bool Board::SmbusRead(uint8_t Address, uint8_t Command, uint8_t &Value) {
  MaybeInjectSmi(AccessKind::Smbus, Direction::Read, Address, 8, 0);
  auto It = SmbusMap.find(Address);
  // The tests run left to right, so an absent or unmapped device is not called. A failed read is
  // logged with value 0 and the detail "failed".
  bool Ok = !Injector.IsAbsent(AccessKind::Smbus, Address) && It != SmbusMap.end() &&
            It->second->ReadByte(Command, Value);
  Record(AccessKind::Smbus, Direction::Read, Address, 8, Ok ? Value : 0, Command,
         Ok ? "" : "failed", Ok);
  return Ok;
}

bool Board::SmbusWrite(uint8_t Address, uint8_t Command, uint8_t Value) {
  MaybeInjectSmi(AccessKind::Smbus, Direction::Write, Address, 8, Value);
  auto It = SmbusMap.find(Address);
  bool Ok = !Injector.IsAbsent(AccessKind::Smbus, Address) && It != SmbusMap.end() &&
            It->second->WriteByte(Command, Value);
  // Recorded after the device was called, unlike port, memory and PCI writes, because the detail
  // depends on its result.
  Record(AccessKind::Smbus, Direction::Write, Address, 8, Value, Command, Ok ? "" : "failed");
  return Ok;
}

} // namespace sim
