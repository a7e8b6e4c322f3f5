// The processor's memory: what is mapped where and with which rights, the device
// window, the windows onto the host records an image was handed, the checks behind
// every refusal (their fault lines), watchpoints, and the debugger's reads and writes.
#include "Machine.h"
#include "MachineInternal.h"
#include "GuestMemory.h"

#include "Library/Primitives/Host/HostBus.h"
#include "Simulator/Core/GuestVisible.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

namespace emu {

using namespace machine;

void Machine::Map(uint64_t Base, uint64_t Size, uint32_t Perms) {
  RegionsKnown = false;
  Check(uc_mem_map_ptr(Uc, Base, Size, Perms, reinterpret_cast<void *>(Base)), "map");
  KeepExitsOutOf(Base, Size, Perms);
}

void Machine::Protect(uint64_t Base, uint64_t Size, uint32_t Perms) {
  RegionsKnown = false;
  Check(uc_mem_protect(Uc, Base, Size, Perms), "protect");
  KeepExitsOutOf(Base, Size, Perms);
}


void Machine::Unmap(uint64_t Base, uint64_t Size) {
  RegionsKnown = false;
  Check(uc_mem_unmap(Uc, Base, Size), "unmap");
}


void Machine::MapMmio(uint64_t Base, uint64_t Size) {
  RegionsKnown = false;
  Check(uc_mem_map(Uc, Base, Size, UC_PROT_READ | UC_PROT_WRITE), "MMIO map");
  MmioBase = Base, MmioSize = Size;
  uc_hook Hook;
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)MmioHook, this, Base,
                    Base + Size - 1),
        "MMIO hook");
}

void Machine::MapBacked(uint64_t Guest, uint64_t Size, uint32_t Perms, void *Host) {
  RegionsKnown = false;
  uc_mem_unmap(Uc, Guest, Size); // out of the MMIO window, where it was in it
  Check(uc_mem_map_ptr(Uc, Guest, Size, Perms, Host), "backed map");
  BackedBase = Guest;
  BackedSize = Size;
  BackedHost = static_cast<const uint8_t *>(Host);
  KeepExitsOutOf(Guest, Size, Perms);
}


// The processor splits an access that crosses a page into pieces (aligned ones of its
// size for a read, bytes for a write), each announced after the whole: the device sees
// the whole access once, and the pieces neither reach it nor overwrite the answer the
// whole one left in memory. Reads and writes are followed apart, so the write of a
// read-modify-write across a page is not taken for a piece of its read.
bool Machine::PieceOfSplitAccess(uint64_t Address, unsigned Size, bool Write) {
  uint64_t &Base = SplitBase[Write], &End = SplitEnd[Write];
  if (End != 0 && Address >= Base && Address + Size <= End) {
    return true;
  }
  if ((Address & (kPage - 1)) + Size > kPage) {
    Base = Address & ~(uint64_t)(Size - 1);
    End = Base + 2 * (uint64_t)Size;
  }
  return false;
}

unsigned Machine::DeviceBytes(uint64_t Address, unsigned Size) const {
  uint64_t Limit = MmioBase + MmioSize;
  if (BackedSize != 0 && BackedBase > Address && BackedBase < Limit) {
    Limit = BackedBase;
  }
  return (unsigned)std::min<uint64_t>(Size, Limit - Address);
}


// The pool a 64-bit image outside SMM may reach at Page, or null: the only host memory
// it maps whole. Everything else of the host it reaches is an exported record.
const Machine::HostRange *Machine::HostRangeOf(uint64_t Page) {
  if (M != Mode::X64 || Confined) {
    return nullptr;
  }
  if (PoolRange.End != 0 && Page >= PoolRange.Start && Page < PoolRange.End) {
    return &PoolRange;
  }
  return nullptr;
}

bool Machine::MapHostPage(uint64_t Address) {
  uint64_t Page = Address & ~(kPage - 1);
  const HostRange *Range = HostRangeOf(Page);
  RegionsKnown = false;
  if (Range == nullptr ||
      uc_mem_map_ptr(Uc, Page, kPage, Range->Perms, reinterpret_cast<void *>(Page)) != UC_ERR_OK) {
    return false;
  }
  HostPages.emplace(Page, Range->Start);
  return true;
}

void Machine::UnmapHostPages() {
  RegionsKnown = RegionsKnown && HostPages.empty();
  for (const auto &[Page, Range] : HostPages) {
    uc_mem_unmap(Uc, Page, kPage);
  }
  HostPages.clear();
}

namespace {

uint64_t RecordPageRead(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
  auto *Page = static_cast<Machine::RecordPage *>(User);
  return Page->Cpu->RecordAccess(Page->Base + Offset, Size, false, 0);
}
void RecordPageWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
  auto *Page = static_cast<Machine::RecordPage *>(User);
  Page->Cpu->RecordAccess(Page->Base + Offset, Size, true, Value);
}

} // namespace

// A page of host memory that holds records handed to images is a window: every access
// is checked against the exported records, byte for byte, so what shares the page with
// them (other host objects, a record's owner pointer) stays out of reach.
bool Machine::MapRecordPage(uint64_t Address) {
  if (M != Mode::X64) {
    return false;
  }
  uint64_t Page = Address & ~(kPage - 1);
  if (RecordPages.count(Page) != 0 || !sim::PageHoldsExportedRecord(Page)) {
    return false;
  }
  auto Window = std::make_unique<RecordPage>(RecordPage{this, Page});
  RegionsKnown = false;
  if (uc_mmio_map(Uc, Page, kPage, RecordPageRead, Window.get(), RecordPageWrite, Window.get()) != UC_ERR_OK) {
    return false;
  }
  RecordPages.emplace(Page, std::move(Window));
  return true;
}

// Why the running code may not make this access to host memory, or empty.
std::string Machine::RecordRefusal(uint64_t Address, uint64_t Size, bool Write,
                                   const sim::ExportedRecord **Record) const {
  const sim::ExportedRecord *R = sim::FindExportedRecord(Address, Size);
  if (Record != nullptr) {
    *Record = R;
  }
  const std::string Access = Write ? "write" : "read";
  if (R == nullptr) {
    return Confined ? "SMM " + Access + " outside SMRAM at " + Hex(Address) + " (" + std::to_string(Size) + " bytes)"
                    : Access + " of simulator memory at " + Hex(Address) + " (" + std::to_string(Size) +
                          " bytes, in no record an image was handed)";
  }
  if (Confined) {
    // SMM code holds the SMM core's records as their copies in SMRAM.
    return "SMM " + Access + " outside SMRAM at " + Hex(Address) + " (" + std::to_string(Size) + " bytes)";
  }
  if (Write && !R->Writable) {
    return "write into a read-only record of the firmware core at " + Hex(Address);
  }
  return {};
}

// The words of a record, 8-byte aligned as its function slots are, and each word whole
// inside it: the only ones that may stand for a host function.
namespace {
template <typename Each> void RecordWords(const sim::ExportedRecord &R, uint64_t Address, size_t Size, Each &&Do) {
  for (uint64_t Word = Address & ~7ull; Word < Address + Size; Word += 8) {
    uint64_t From = std::max(Word, Address), To = std::min(Word + 8, Address + Size);
    Do(Word, Word >= R.Base && Word + 8 <= R.Base + R.Size, (unsigned)(From - Word), (unsigned)(To - From));
  }
}
} // namespace

// What an image reads at Address: the record's bytes, with each host function a thunk.
void Machine::RecordView(const sim::ExportedRecord &R, uint64_t Address, void *Buffer, size_t Size) {
  auto *Out = static_cast<uint8_t *>(Buffer);
  RecordWords(R, Address, Size, [&](uint64_t Word, bool Whole, unsigned Skip, unsigned Bytes) {
    if (!Whole || !GuestWord) {
      std::memcpy(Out, reinterpret_cast<const uint8_t *>(Word) + Skip, Bytes);
    } else {
      uint64_t Value;
      std::memcpy(&Value, reinterpret_cast<const void *>(Word), 8);
      Value = GuestWord(Word, Value, R.SmmRecord);
      std::memcpy(Out, reinterpret_cast<const uint8_t *>(&Value) + Skip, Bytes);
    }
    Out += Bytes;
  });
}

// An image's write into a record: a thunk it stores becomes the host function again.
void Machine::RecordStore(const sim::ExportedRecord &R, uint64_t Address, const void *Data, size_t Size) {
  const auto *In = static_cast<const uint8_t *>(Data);
  RecordWords(R, Address, Size, [&](uint64_t Word, bool Whole, unsigned Skip, unsigned Bytes) {
    if (!Whole || !GuestWord || !HostWord) {
      std::memcpy(reinterpret_cast<uint8_t *>(Word) + Skip, In, Bytes);
    } else {
      uint64_t Value;
      std::memcpy(&Value, reinterpret_cast<const void *>(Word), 8);
      Value = GuestWord(Word, Value, R.SmmRecord);
      std::memcpy(reinterpret_cast<uint8_t *>(&Value) + Skip, In, Bytes);
      Value = HostWord(Word, Value);
      std::memcpy(reinterpret_cast<void *>(Word), &Value, 8);
    }
    In += Bytes;
  });
}

uint64_t Machine::RecordAccess(uint64_t Address, unsigned Size, bool Write, uint64_t Value) {
  const sim::ExportedRecord *R = nullptr;
  std::string Why = Size <= 8 ? RecordRefusal(Address, Size, Write, &R) : "access wider than 8 bytes";
  if (!Why.empty()) {
    Fail(Why);
    return 0;
  }
  uint64_t Result = 0;
  if (Write) {
    RecordStore(*R, Address, &Value, Size);
  } else {
    RecordView(*R, Address, &Result, Size);
  }
  return Result;
}

bool Machine::OnUnmapped(int Type, uint64_t Address, int Size) {
  // A frame that ran out of the stack never reaches host memory below it.
  if (!StackOverflow(Address) && (MapHostPage(Address) || MapRecordPage(Address))) {
    return true;
  }
  MemoryFault = MemoryFaultText(Type == UC_MEM_WRITE_UNMAPPED, Address, (uint64_t)Size);
  return false;
}

// In the guard below the stack, or, for a frame larger than the guard, near a stack
// pointer that has left the stack downwards.
bool Machine::StackOverflow(uint64_t Address) {
  if (StackGuardSize == 0) {
    return false;
  }
  const uint64_t Bottom = StackGuard + StackGuardSize;
  if (Address >= StackGuard && Address < Bottom) {
    return true;
  }
  uint64_t Sp = Reg(M == Mode::X64 ? UC_X86_REG_RSP : UC_X86_REG_ESP);
  return Sp < Bottom && Address < Bottom && Address + kPage >= Sp;
}

std::string Machine::NonCodeOwner(uint64_t Address) const {
  if (StackGuardSize != 0 && Address >= StackGuard + StackGuardSize && Address < StackTop + kPage) {
    return " (the stack)";
  }
  if (MmioSize != 0 && Address >= MmioBase && Address - MmioBase < MmioSize && !Backed(Address)) {
    return " (device registers)";
  }
  std::string Owner = ImageAt ? ImageAt(Address) : std::string();
  return Owner.empty() ? std::string() : " (" + Owner + "'s data)";
}

std::string Machine::MemoryFaultText(bool Write, uint64_t Address, uint64_t Size) {
  const std::string Access = Write ? "write" : "read";
  if (StackOverflow(Address)) {
    return "stack overflow (" + Access + " at " + Hex(Address) + ", below the stack at " +
           Hex(StackGuard + StackGuardSize) + ")";
  }
  if (SmramSize != 0 && Address >= SmramBase && Address - SmramBase < SmramSize) {
    return Access + " of SMRAM outside SMM at " + Hex(Address);
  }
  if (Confined) {
    return "SMM " + Access + " outside SMRAM at " + Hex(Address) + " (" + std::to_string(Size) + " bytes)";
  }
  return std::string(Write ? "write to" : "read of") + " unmapped memory at " + Hex(Address) + " (" +
         std::to_string(Size) + " bytes)";
}

void Machine::OnProtected(int Type, uint64_t Address) {
  std::string Owner = ImageAt ? ImageAt(Address) : std::string();
  if (Type == UC_MEM_WRITE_PROT && RoSize != 0 && Address >= RoBase && Address - RoBase < RoSize) {
    MemoryFault = "write into flash at " + Hex(Address) + (Owner.empty() ? "" : " (" + Owner + "'s image)");
  } else if (Type == UC_MEM_WRITE_PROT) {
    MemoryFault = "write into " + (Owner.empty() ? std::string("read-only memory") : Owner + "'s code or constant data") +
                  " at " + Hex(Address);
  } else {
    MemoryFault = "read of protected memory at " + Hex(Address);
  }
}

uint64_t Machine::MmioRead(uint64_t Address, unsigned Width) {
  try {
    return B.Bus()->MmioRead(Context(), Address, Width);
  } catch (...) {
    Pending = std::current_exception();
    uc_emu_stop(Uc);
    return 0;
  }
}

void Machine::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value, unsigned Size) {
  if (RoSize != 0 && Address >= RoBase && Address - RoBase < RoSize) {
    Fail("write into flash at " + Hex(Address));
    return;
  }
  if (Width < Size) {
    // Its other bytes would go where the processor faults (flash, or nothing): the
    // device does not see a part of a store that never completes.
    Fail("a " + std::to_string(Size) + "-byte write at " + Hex(Address) + " runs past the device registers at " +
         Hex(Address + Width));
    return;
  }
  try {
    B.Bus()->MmioWrite(Context(), Address, Width, Value);
  } catch (...) {
    Pending = std::current_exception();
    uc_emu_stop(Uc);
  }
}

std::string Machine::Unreachable(uint64_t Address, uint64_t Size, bool Write) {
  if (Size == 0) {
    return {};
  }
  if (Address + Size < Address || (M == Mode::Ia32 && Address + Size - 1 > 0xFFFFFFFFull)) {
    return "range wraps past the address space at " + Hex(Address);
  }
  std::string Why;
  for (uint64_t Page = Address & ~(kPage - 1); Why.empty() && Page <= Address + Size - 1; Page += kPage) {
    auto Find = [&]() -> const Region * {
      for (const Region &R : Regions()) {
        if (Page >= R.Begin && Page <= R.End) {
          return &R;
        }
      }
      return nullptr;
    };
    const Region *R = Find();
    uint64_t At = std::max(Page, Address);
    uint32_t Perms = R != nullptr ? R->Perms : 0;
    if (RecordPages.count(Page) != 0 || (R == nullptr && M == Mode::X64 && sim::PageHoldsExportedRecord(Page))) {
      // Records handed to images: checked byte for byte.
      uint64_t End = std::min(Page + kPage, Address + Size);
      Why = RecordRefusal(At, End - At, Write);
      continue;
    }
    if (R == nullptr) {
      // The pool, which the image would have mapped on first touch.
      const HostRange *Host = HostRangeOf(Page);
      Perms = Host != nullptr ? Host->Perms : 0;
    }
    if (R == nullptr && Perms == 0) {
      Why = MemoryFaultText(Write, At, Size);
    } else if (MmioBase <= At && At - MmioBase < MmioSize && !Backed(At)) {
      // Device registers answer the processor, not the core's own loads and stores.
      Why = "device memory at " + Hex(At);
    } else if (Write && (Perms & UC_PROT_WRITE) == 0) {
      std::string Owner = ImageAt ? ImageAt(At) : std::string();
      Why = "write into " + (Owner.empty() ? std::string("read-only memory") : Owner + "'s code or constant data") +
            " at " + Hex(At);
    } else if ((Perms & UC_PROT_READ) == 0) {
      Why = "read of protected memory at " + Hex(At);
    }
  }
  return Why;
}

const std::vector<Machine::Region> &Machine::Regions() {
  if (!RegionsKnown) {
    uc_mem_region *List = nullptr;
    uint32_t Count = 0;
    Check(uc_mem_regions(Uc, &List, &Count), "regions");
    RegionList.clear();
    for (uint32_t Index = 0; Index < Count; Index++) {
      RegionList.push_back({List[Index].begin, List[Index].end, List[Index].perms});
    }
    uc_free(List);
    RegionsKnown = true;
  }
  return RegionList;
}


// The device window's hooks already send every load and store through the emulator's
// slow path, where a hook added now is asked too: code translated before still sees it.
void Machine::Watch(uint64_t Address, uint64_t Size) {
  uc_hook Hook;
  // A hook sees an access by its first byte: a wider one starting below the range counts too.
  uint64_t From = Address >= 15 ? Address - 15 : 0;
  Check(uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)WatchHook, this, From,
                    Address + Size - 1),
        "watch hook");
  Watched.push_back({Address, Size, (size_t)Hook});
}

void Machine::Unwatch(uint64_t Address, uint64_t Size) {
  for (auto It = Watched.begin(); It != Watched.end(); ++It) {
    if (It->Address == Address && It->Size == Size) {
      uc_hook_del(Uc, (uc_hook)It->Hook);
      Watched.erase(It);
      return;
    }
  }
}

void Machine::OnWatchedAccess(uint64_t Address, unsigned Size, bool Write) {
  bool Touches = false;
  for (const WatchedRange &W : Watched) {
    Touches = Touches || (Address < W.Address + W.Size && W.Address < Address + Size);
  }
  if (!Touches) {
    return;
  }
  try {
    for (Observer *O : Observers) {
      O->OnAccess(*this, Address, Size, Write);
    }
  } catch (...) {
    Pending = std::current_exception();
    uc_emu_stop(Uc);
  }
}


bool Machine::Poke(uint64_t Address, const void *Data, size_t Size) {
  if (Size == 0) {
    return true;
  }
  if (Address + Size < Address || Backed(Address) || Backed(Address + Size - 1) ||
      (Address < BackedBase && Address + Size > BackedBase + BackedSize) ||
      RecordPages.count(Address & ~(kPage - 1)) != 0 || RecordPages.count((Address + Size - 1) & ~(kPage - 1)) != 0) {
    // Flash, and the host records an image was handed (a debugger writes the image's
    // memory, not the simulator's).
    return false;
  }
  if (uc_mem_write(Uc, Address, Data, Size) != UC_ERR_OK) {
    return false;
  }
  // The emulator would otherwise run on what it translated from the old bytes.
  uc_ctl_remove_cache(Uc, Address, Address + Size);
  return true;
}

bool Machine::Peek(uint64_t Address, void *Buffer, size_t Size) {
  uint64_t Page = Address & ~(kPage - 1);
  if (RecordPages.count(Page) == 0 && uc_mem_read(Uc, Address, Buffer, Size) == UC_ERR_OK) {
    return true;
  }
  if (M != Mode::X64 || Address + Size < Address) {
    return false;
  }
  if (const sim::ExportedRecord *R = sim::FindExportedRecord(Address, Size)) {
    RecordView(*R, Address, Buffer, Size);
    return true;
  }
  if (HostRangeOf(Page) != nullptr && HostRangeOf((Address + Size - 1) & ~(kPage - 1)) != nullptr) {
    std::memcpy(Buffer, reinterpret_cast<const void *>(Address), Size);
    return true;
  }
  return false;
}


} // namespace emu
