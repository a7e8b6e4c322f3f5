// The thunks: how an emulated image's call into the core reaches it. A 64-bit image
// reads a thunk (a guest address no processor maps) wherever a record it was handed
// holds a host function, and calls it by the Microsoft x64 convention; the call is
// answered by the function behind it after its declaration's checks. A 32-bit PEI
// image calls fixed thunk addresses listed in the core's 32-bit tables (PeiThunks.cpp).
#include "EfiRunner.h"
#include "GuestMemory.h"

#include "AnimatedLogoDxe/AnimationPlatform.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/SmmCore.h"

#include <cstring>
#include <map>

namespace emu {

// --- 64-bit: calls into the host --------------------------------------------

// What a service reads or writes through its pointer arguments, so the core checks
// every pointer against what the calling image may reach before it touches it.
struct PointerArg {
  enum Kind { Fixed, SizeInArg, SizeAtArg, String16, DevicePath, GuidPairs, WidthTimesCount, SmbusBuffer, BltBuffer, BootScriptBuffer, PresetBuffer };
  unsigned Index;
  const char *Name;
  Kind How;
  uint64_t Bytes; // Fixed: the size; SizeInArg / SizeAtArg: the argument holding it
  bool Write;
};
struct ServiceSignature {
  const char *Name;
  std::vector<PointerArg> Pointers;
};

namespace {

using P = PointerArg;
const P kGuid0{0, "Guid", P::Fixed, 16, false}, kGuid1{1, "Guid", P::Fixed, 16, false};
P Out(unsigned Index, const char *Name) { return {Index, Name, P::Fixed, 8, true}; }

// The boot services the core implements, by slot.
const std::map<size_t, ServiceSignature> &BootServiceSignatures() {
  static const std::map<size_t, ServiceSignature> Table = {
      // Values only: a TPL, an event or a pool buffer the core looks up in its own records.
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, RaiseTPL), {"RaiseTPL", {}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, RestoreTPL), {"RestoreTPL", {}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, FreePool), {"FreePool", {}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, SignalEvent), {"SignalEvent", {}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, CloseEvent), {"CloseEvent", {}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, AllocatePool), {"AllocatePool", {Out(2, "Buffer")}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, CreateEvent), {"CreateEvent", {Out(4, "Event")}}},
      // The interface is kept and read by whoever locates it: it must lie in memory the
      // image may reach (its size is the protocol's, unknown here: its first byte).
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, InstallProtocolInterface),
       {"InstallProtocolInterface", {{0, "Handle", P::Fixed, 8, true}, kGuid1, {3, "Interface", P::Fixed, 1, false}}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, HandleProtocol), {"HandleProtocol", {kGuid1, Out(2, "Interface")}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, LoadImage),
       {"LoadImage",
        {{2, "DevicePath", P::DevicePath, 0, false}, {3, "SourceBuffer", P::SizeInArg, 4, false},
         Out(5, "ImageHandle")}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, StartImage), {"StartImage", {Out(1, "ExitDataSize"), Out(2, "ExitData")}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, LocateHandleBuffer),
       {"LocateHandleBuffer", {kGuid1, Out(3, "NoHandles"), Out(4, "Buffer")}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, LocateProtocol), {"LocateProtocol", {kGuid0, Out(2, "Interface")}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, CreateEventEx),
       {"CreateEventEx", {{4, "EventGroup", P::Fixed, 16, false}, Out(5, "Event")}}},
      {FW_OFFSET_OF(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces),
       {"InstallMultipleProtocolInterfaces", {{0, "Handle", P::Fixed, 8, true}, {1, "Guid", P::GuidPairs, 0, false}}}},
  };
  return Table;
}

// The DXE services the core implements, by slot (the others stay NULL).
const std::map<size_t, ServiceSignature> &DxeServiceSignatures() {
  static const std::map<size_t, ServiceSignature> Table = {
      {offsetof(sim::EFI_DXE_SERVICES, Dispatch), {"Dispatch", {}}},
      // The volume handle is a value the core compares with its own.
      {offsetof(sim::EFI_DXE_SERVICES, Schedule), {"Schedule", {kGuid1}}},
      {offsetof(sim::EFI_DXE_SERVICES, Trust), {"Trust", {kGuid1}}},
  };
  return Table;
}

// The board's protocols an image calls: each call's This must be one installed
// instance, and its pointers are checked as a core service's.
struct BoardProtocol {
  EFI_GUID Guid;
  size_t Size;
  std::map<size_t, ServiceSignature> Functions; // by slot: every function the board fills in
};
const std::vector<BoardProtocol> &BoardProtocols() {
  const P Access{4, "Buffer", P::WidthTimesCount, 3, true}, Source{4, "Buffer", P::WidthTimesCount, 3, false};
  static const std::vector<BoardProtocol> Table = {
      {EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE,
       sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL),
       {{FW_OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Mem.Read), {"PciRootBridgeIo.Mem.Read", {Access}}},
        {FW_OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Mem.Write), {"PciRootBridgeIo.Mem.Write", {Source}}},
        {FW_OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Io.Read), {"PciRootBridgeIo.Io.Read", {Access}}},
        {FW_OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Io.Write), {"PciRootBridgeIo.Io.Write", {Source}}},
        {FW_OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci.Read), {"PciRootBridgeIo.Pci.Read", {Access}}},
        {FW_OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci.Write), {"PciRootBridgeIo.Pci.Write", {Source}}}}},
      {EFI_SMBUS_HC_PROTOCOL_GUID_VALUE,
       sizeof(EFI_SMBUS_HC_PROTOCOL),
       {{0, {"SmbusHc.Execute", {{5, "Length", P::Fixed, 8, true}, {6, "Buffer", P::SmbusBuffer, 5, true}}}}}},
      {EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID_VALUE,
       sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL),
       {{FW_OFFSET_OF(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode),
         {"GraphicsOutput.QueryMode", {Out(2, "SizeOfInfo"), Out(3, "Info")}}},
        {FW_OFFSET_OF(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode), {"GraphicsOutput.SetMode", {}}},
        {FW_OFFSET_OF(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt), {"GraphicsOutput.Blt", {{1, "BltBuffer", P::BltBuffer, 0, true}}}}}},
      {EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_VALUE,
       sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL),
       {{FW_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection),
         {"FirmwareVolume2.ReadSection",
          {kGuid1, Out(4, "Buffer"), Out(5, "BufferSize"), {4, "*Buffer", P::PresetBuffer, 5, true},
           {6, "AuthenticationStatus", P::Fixed, 4, true}}}}}},
      {EFI_CONSOLE_CONTROL_PROTOCOL_GUID_VALUE,
       sizeof(EFI_CONSOLE_CONTROL_PROTOCOL),
       {{FW_OFFSET_OF(EFI_CONSOLE_CONTROL_PROTOCOL, GetMode),
         {"ConsoleControl.GetMode",
          {{1, "Mode", P::Fixed, sizeof(EFI_CONSOLE_CONTROL_SCREEN_MODE), true},
           {2, "GopUgaExists", P::Fixed, sizeof(BOOLEAN), true},
           {3, "StdInLocked", P::Fixed, sizeof(BOOLEAN), true}}}},
        {FW_OFFSET_OF(EFI_CONSOLE_CONTROL_PROTOCOL, SetMode), {"ConsoleControl.SetMode", {}}}}},
      {EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID_VALUE,
       sizeof(EFI_BOOT_SCRIPT_SAVE_PROTOCOL),
       {{FW_OFFSET_OF(EFI_BOOT_SCRIPT_SAVE_PROTOCOL, Write),
         {"BootScriptSave.Write", {{6, "Buffer", P::BootScriptBuffer, 5, false}}}}}},
      {ANIMATION_PLATFORM_PROTOCOL_GUID_VALUE,
       sizeof(ANIMATION_PLATFORM_PROTOCOL),
       {{FW_OFFSET_OF(ANIMATION_PLATFORM_PROTOCOL, GetAnimationEnable),
         {"AnimationPlatform.GetAnimationEnable", {{1, "Enable", P::Fixed, 2, true}}}},
        {FW_OFFSET_OF(ANIMATION_PLATFORM_PROTOCOL, FrameNotify), {"AnimationPlatform.FrameNotify", {}}},
        {FW_OFFSET_OF(ANIMATION_PLATFORM_PROTOCOL, FrameNotifyPrepare), {"AnimationPlatform.FrameNotifyPrepare", {}}}}},
  };
  return Table;
}

// The console input the system table points at (not installed on a handle).
const ServiceSignature *ConInSignature(sim::DxeCore &Dxe, uint64_t Target) {
  static const ServiceSignature ReadKeyStroke{"ConIn.ReadKeyStroke", {{1, "Key", P::Fixed, sizeof(EFI_INPUT_KEY), true}}};
  static const ServiceSignature Reset{"ConIn.Reset", {}};
  const EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = Dxe.ConsoleIn();
  if (Target == (uint64_t)(uintptr_t)ConIn->ReadKeyStroke) {
    return &ReadKeyStroke;
  }
  return Target == (uint64_t)(uintptr_t)ConIn->Reset ? &Reset : nullptr;
}

// A function the host handed out without a declaration: refused, so no service reaches
// an image unchecked.
const ServiceSignature kUndeclared{"an undeclared service", {}};

// The board protocol Target is a function of, with its signature (kUndeclared for a
// slot without one); null when it is none.
const ServiceSignature *BoardSignature(sim::DxeCore &Dxe, uint64_t Target, const EFI_GUID *&Guid) {
  const auto &Protocols = BoardProtocols();
  for (size_t Index = 0; Index < Protocols.size(); Index++) {
    const BoardProtocol &Protocol = Protocols[Index];
    const auto *Record = static_cast<const uint8_t *>(Dxe.Find(Protocol.Guid));
    for (size_t Slot = 0; Record != nullptr && Slot + 8 <= Protocol.Size; Slot += 8) {
      uint64_t Function;
      std::memcpy(&Function, Record + Slot, 8);
      if (Function != Target) {
        continue;
      }
      Guid = &Protocol.Guid;
      auto It = Protocol.Functions.find(Slot);
      if (It != Protocol.Functions.end()) {
        return &It->second;
      }
      return &kUndeclared;
    }
  }
  return nullptr;
}

const std::map<size_t, ServiceSignature> &RuntimeServiceSignatures() {
  static const std::map<size_t, ServiceSignature> Table = {
      {FW_OFFSET_OF(EFI_RUNTIME_SERVICES, GetVariable),
       {"GetVariable",
        {{0, "VariableName", P::String16, 0, false}, kGuid1, {2, "Attributes", P::Fixed, 4, true},
         {3, "DataSize", P::Fixed, 8, true}, {4, "Data", P::SizeAtArg, 3, true}}}},
      {FW_OFFSET_OF(EFI_RUNTIME_SERVICES, SetVariable),
       {"SetVariable",
        {{0, "VariableName", P::String16, 0, false}, kGuid1, {4, "Data", P::SizeInArg, 3, false}}}},
  };
  return Table;
}

// The SMM core's services take This first: the record itself, nothing else.
const ServiceSignature *SmmServiceSignature(sim::SmmCore &Smm, uint64_t Target, const void *&This) {
  static const ServiceSignature Register{"SmmBase.Register",
                                         {{1, "FilePath", P::DevicePath, 0, false}, Out(4, "ImageHandle")}};
  static const ServiceSignature Communicate{"SmmBase.Communicate",
                                            {{3, "BufferSize", P::Fixed, 8, true}, {2, "Buffer", P::SizeAtArg, 3, false}}};
  static const ServiceSignature InSmm{"SmmBase.InSmm", {{1, "InSmm", P::Fixed, 1, true}}};
  static const ServiceSignature Smst{"SmmBase.GetSmstLocation", {Out(1, "Smst")}};
  static const ServiceSignature Periodic{
      "PeriodicTimerDispatch.Register",
      {{2, "DispatchContext", P::Fixed, sizeof(EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT), false}, Out(3, "DispatchHandle")}};
  static const ServiceSignature Shorter{"PeriodicTimerDispatch.GetNextShorterInterval", {Out(1, "SmiTickInterval")}};
  static const ServiceSignature Sx{
      "SxDispatch.Register",
      {{2, "DispatchContext", P::Fixed, sizeof(EFI_SMM_SX_DISPATCH_CONTEXT), false}, Out(3, "DispatchHandle")}};
  auto Is = [&](auto Function) { return Target == (uint64_t)(uintptr_t)Function; };
  EFI_SMM_BASE_PROTOCOL *Base = Smm.Base();
  EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL *PeriodicDispatch = Smm.PeriodicDispatch();
  EFI_SMM_SX_DISPATCH_PROTOCOL *SxDispatch = Smm.SxDispatch();
  const std::pair<bool, std::pair<const void *, const ServiceSignature *>> Table[] = {
      {Is(Base->Register), {Base, &Register}},
      {Is(Base->Communicate), {Base, &Communicate}},
      {Is(Base->InSmm), {Base, &InSmm}},
      {Is(Base->GetSmstLocation), {Base, &Smst}},
      {Is(PeriodicDispatch->Register), {PeriodicDispatch, &Periodic}},
      {Is(PeriodicDispatch->GetNextShorterInterval), {PeriodicDispatch, &Shorter}},
      {Is(SxDispatch->Register), {SxDispatch, &Sx}},
  };
  for (const auto &[Match, Entry] : Table) {
    if (Match) {
      This = Entry.first;
      return Entry.second;
    }
  }
  return nullptr;
}

template <typename Record> const ServiceSignature *InTable(const Record *Table, const std::map<size_t, ServiceSignature> &Signatures,
                                                          uint64_t Target) {
  if (Table == nullptr) {
    return nullptr;
  }
  for (const auto &[Slot, Signature] : Signatures) {
    uint64_t Function;
    std::memcpy(&Function, reinterpret_cast<const uint8_t *>(Table) + Slot, 8);
    if (Function == Target) {
      return &Signature;
    }
  }
  return nullptr;
}

// The slot of Target in a table of functions, or -1.
template <typename Record> long SlotOf(const Record *Table, uint64_t Target) {
  if (Table == nullptr) {
    return -1;
  }
  const auto *Slots = reinterpret_cast<const uint64_t *>(Table);
  for (size_t Index = sizeof(EFI_TABLE_HEADER) / 8; Index < sizeof(Record) / 8; Index++) {
    if (Slots[Index] == Target) {
      return (long)(Index * 8);
    }
  }
  return -1;
}

} // namespace

std::vector<std::string> EfiRunner::UndeclaredServices() const {
  std::vector<std::string> Missing;
  // Each word of a record that holds a function of the simulator must have a declaration.
  auto Walk = [&](const char *Table, const void *Record, size_t Size, size_t From, auto &&Declared) {
    for (size_t Slot = From; Record != nullptr && Slot + 8 <= Size; Slot += 8) {
      uint64_t Word;
      std::memcpy(&Word, static_cast<const uint8_t *>(Record) + Slot, 8);
      if (IsHostCode(Word) && !Declared(Slot)) {
        Missing.push_back(std::string(Table) + "+" + Hex(Slot));
      }
    }
  };
  sim::DxeCore *Dxe = sim::DxeCore::Current();
  if (Dxe == nullptr) {
    return Missing;
  }
  auto In = [](const std::map<size_t, ServiceSignature> &Table) {
    return [&Table](size_t Slot) { return Table.count(Slot) != 0; };
  };
  Walk("BootServices", Dxe->BootServices(), sizeof(EFI_BOOT_SERVICES), sizeof(EFI_TABLE_HEADER),
       In(BootServiceSignatures()));
  Walk("RuntimeServices", Dxe->RuntimeServices(), sizeof(EFI_RUNTIME_SERVICES), sizeof(EFI_TABLE_HEADER),
       In(RuntimeServiceSignatures()));
  Walk("DxeServices", Dxe->DxeServices(), sizeof(sim::EFI_DXE_SERVICES), sizeof(EFI_TABLE_HEADER),
       In(DxeServiceSignatures()));
  Walk("ConIn", Dxe->ConsoleIn(), sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL), 0, [&](size_t Slot) {
    uint64_t Word;
    std::memcpy(&Word, reinterpret_cast<const uint8_t *>(Dxe->ConsoleIn()) + Slot, 8);
    return ConInSignature(*Dxe, Word) != nullptr;
  });
  for (const BoardProtocol &Protocol : BoardProtocols()) {
    Walk("a board protocol", Dxe->Find(Protocol.Guid), Protocol.Size, 0, In(Protocol.Functions));
  }
  if (sim::SmmCore *Smm = sim::SmmCore::Current()) {
    auto Smm_ = [&](const void *Record, size_t Size) {
      Walk("an SMM protocol", Record, Size, 0, [&](size_t Slot) {
        uint64_t Word;
        std::memcpy(&Word, static_cast<const uint8_t *>(Record) + Slot, 8);
        const void *This = nullptr;
        return SmmServiceSignature(*Smm, Word, This) != nullptr;
      });
    };
    Smm_(Smm->Base(), sizeof(EFI_SMM_BASE_PROTOCOL));
    Smm_(Smm->PeriodicDispatch(), sizeof(EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL));
    Smm_(Smm->SxDispatch(), sizeof(EFI_SMM_SX_DISPATCH_PROTOCOL));
  }
  return Missing;
}

// Stops the call (an ImageFault naming the service and the argument) when a pointer
// argument reaches memory the calling image may not; NULL is the service's to judge.
void EfiRunner::CheckPointers(Machine &Cpu, const ServiceSignature &Service, const uint64_t *Args) {
  auto Stop = [&](const char *Name, const std::string &Why) {
    throw ImageFault(Describe(Cpu.Pc()) + ": " + Service.Name + " argument " + Name + ": " + Why, Cpu.Pc());
  };
  auto Need = [&](const char *Name, uint64_t Address, uint64_t Size, bool Write) {
    std::string Why = Cpu.Unreachable(Address, Size, Write);
    if (!Why.empty()) {
      Stop(Name, Why);
    }
  };
  for (const PointerArg &A : Service.Pointers) {
    uint64_t Address = Args[A.Index];
    if (Address == 0) {
      continue;
    }
    switch (A.How) {
    case PointerArg::Fixed:
      Need(A.Name, Address, A.Bytes, A.Write);
      break;
    case PointerArg::SizeInArg:
      Need(A.Name, Address, Args[A.Bytes], A.Write);
      break;
    case PointerArg::SizeAtArg: {
      // The size argument was checked before this one.
      uint64_t Size = 0;
      if (Args[A.Bytes] != 0) {
        std::memcpy(&Size, HostOf(Args[A.Bytes]), 8);
      }
      Need(A.Name, Address, Size, A.Write);
      break;
    }
    case PointerArg::String16:
      // Up to its terminator, within the bound the core reads a name to.
      for (uint64_t At = Address, Count = 0;; At += 2, Count++) {
        Need(A.Name, At, 2, false);
        uint16_t Char;
        std::memcpy(&Char, HostOf(At), 2);
        if (Char == 0) {
          break;
        }
        if (Count == 1024) {
          Stop(A.Name, "no terminator within 1024 characters");
        }
      }
      break;
    case PointerArg::DevicePath:
      for (uint64_t At = Address, Nodes = 0;; Nodes++) {
        Need(A.Name, At, 4, false);
        const auto *Node = static_cast<const uint8_t *>(HostOf(At));
        uint16_t Length = (uint16_t)(Node[2] | (Node[3] << 8));
        if ((Node[0] & 0x7F) == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
          break;
        }
        if (Length < 4 || Nodes == 64) {
          break; // the core refuses it on its own reading
        }
        Need(A.Name, At, Length, false);
        At += Length;
      }
      break;
    case PointerArg::WidthTimesCount:
      // Count elements of the width's size (a FIFO or fill width repeats fewer).
      if (Args[A.Bytes] >= (1ull << 32)) {
        Stop(A.Name, "Count " + Hex(Args[A.Bytes]) + " elements at " + Hex(Address) + " overflow the address space");
      }
      Need(A.Name, Address, Args[A.Bytes] << (Args[1] & 3), A.Write);
      break;
    case PointerArg::PresetBuffer: {
      // A buffer the caller placed in *Buffer (checked above) receives *BufferSize bytes.
      uint64_t Preset = 0, Size = 0;
      std::memcpy(&Preset, HostOf(Address), 8);
      if (Preset != 0 && Args[A.Bytes] != 0) {
        std::memcpy(&Size, HostOf(Args[A.Bytes]), 8);
        Need(A.Name, Preset, Size, A.Write);
      }
      break;
    }
    case PointerArg::BootScriptBuffer:
      // Only the PCI configuration write carries a buffer: Width (argument 3), Count.
      if (Args[2] == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE && (Args[3] & 0xFFFFFFFF) <= 2) {
        if (Args[A.Bytes] >= (1ull << 32)) {
          Stop(A.Name, "Count " + Hex(Args[A.Bytes]) + " elements at " + Hex(Address) + " overflow the address space");
        }
        Need(A.Name, Address, Args[A.Bytes] << (Args[3] & 3), A.Write);
      }
      break;
    case PointerArg::SmbusBuffer: {
      uint64_t Length = 0;
      if (Args[A.Bytes] != 0) {
        std::memcpy(&Length, HostOf(Args[A.Bytes]), 8);
      }
      Need(A.Name, Address, Length, SmbusFills(Args[3]));
      break;
    }
    case PointerArg::BltBuffer: {
      // Operation, source x/y, destination x/y, width, height, delta (bytes per row).
      uint64_t Operation = Args[2], Width = Args[7], Height = Args[8];
      if ((Operation != EfiBltVideoToBltBuffer && Operation != EfiBltBufferToVideo && Operation != EfiBltVideoFill) ||
          Width == 0 || Height == 0 || Width > 0x10000 || Height > 0x10000) {
        break; // the protocol refuses it, or touches no buffer
      }
      if (Operation == EfiBltVideoFill) {
        Need(A.Name, Address, sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), false);
        break;
      }
      bool ToBuffer = Operation == EfiBltVideoToBltBuffer;
      uint64_t X = ToBuffer ? Args[5] : Args[3], Y = ToBuffer ? Args[6] : Args[4];
      uint64_t Delta = Args[9] != 0 ? Args[9] : Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
      if (X > 0x10000 || Y > 0x10000 || Delta > 0x100000) {
        // Beyond any screen: the buffer's extent would overflow or span the address space.
        Stop(A.Name, "rectangle at " + Hex(X) + "," + Hex(Y) + " with Delta " + Hex(Delta) + " reaches past any buffer");
      }
      uint64_t First = Y * Delta + X * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
      Need(A.Name, Address + First, (Height - 1) * Delta + Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), ToBuffer);
      break;
    }
    case PointerArg::GuidPairs:
      // GUID, interface, ... until a NULL GUID, among the ten arguments passed on.
      for (unsigned Index = A.Index; Index < 10 && Args[Index] != 0; Index += 2) {
        Need(A.Name, Args[Index], 16, false);
      }
      break;
    }
  }
}

// A host function gets its thunk the first time an image could see it: 16 bytes apart
// in its page, in the order images met them (the same from run to run).
uint64_t EfiRunner::GuestFunction(uint64_t Word, bool Smm) {
  if (!IsHostCode(Word)) {
    return Word;
  }
  auto Known = ThunkOfHost.find(Word);
  if (Known != ThunkOfHost.end()) {
    return Known->second;
  }
  constexpr unsigned kStride = 16;
  if (ThunksUsed[Smm] == kPage / kStride) {
    throw std::logic_error("emulator: more host functions handed to images than the thunk page holds");
  }
  uint64_t Thunk = ThunkPage[Smm] + kStride * ThunksUsed[Smm]++;
  ThunkOfHost.emplace(Word, Thunk);
  HostOfThunk.emplace(Thunk, Word);
  return Thunk;
}

uint64_t EfiRunner::HostFunction(uint64_t Word) const {
  auto It = HostOfThunk.find(Word);
  return It != HostOfThunk.end() ? It->second : Word;
}

uint64_t EfiRunner::SmramCopy(uint64_t Address) {
  const sim::ExportedRecord *R = sim::FindExportedRecord(Address, 1);
  if (R == nullptr || !R->SmmRecord) {
    return Address;
  }
  auto Known = CopyOfRecord.find(R->Base);
  if (Known == CopyOfRecord.end()) {
    auto *Bytes = static_cast<uint8_t *>(SmramRecord(R->Size));
    std::memcpy(Bytes, reinterpret_cast<const void *>(R->Base), R->Size);
    for (size_t At = 0; At + 8 <= R->Size; At += 8) {
      uint64_t Word;
      std::memcpy(&Word, Bytes + At, 8);
      Word = GuestFunction(Word, true);
      std::memcpy(Bytes + At, &Word, 8);
    }
    const auto To = (uint64_t)(uintptr_t)Bytes;
    Known = CopyOfRecord.emplace(R->Base, Copy{To, R->Size}).first;
    RecordOfCopy.emplace(To, Copy{R->Base, R->Size});
  }
  return Known->second.To + (Address - R->Base);
}

uint64_t EfiRunner::HostRecord(uint64_t Address) const {
  auto It = RecordOfCopy.upper_bound(Address);
  if (It == RecordOfCopy.begin()) {
    return Address;
  }
  --It;
  return Address - It->first < It->second.Size ? It->second.To + (Address - It->first) : Address;
}

// The host function's exact type is unknown here; the call is made through one
// integer-only EFIAPI type, which the convention makes equivalent for every core
// service (so UBSan's function-type check is off for this one call site).
__attribute__((no_sanitize("function"))) std::optional<uint64_t> EfiRunner::HostCall(Machine &Cpu, uint64_t Target) {
  // The only host code an image may call: through the thunks of the functions the
  // records it was handed held when the host handed them out. A host function's own
  // address is no entry point, nor is an address inside a service.
  auto Thunk = HostOfThunk.find(Target);
  if (Thunk == HostOfThunk.end()) {
    return std::nullopt;
  }
  const uint64_t Called = Target; // what the image called, for its fault line
  Target = Thunk->second;
  if (!sim::ExportedEntryPoint(Target)) {
    return std::nullopt;
  }
  uint64_t A[10];
  for (unsigned Index = 0; Index < 10; Index++) {
    A[Index] = Cpu.Argument(Index);
  }
  // SMM code calls through the SMRAM copy of the SMM core's protocol: This is the copy.
  const bool SmramCaller = &Cpu == CpuSmm.get();
  if (SmramCaller) {
    A[0] = HostRecord(A[0]);
  }
  sim::DxeCore *Dxe = sim::DxeCore::Current();
  sim::SmmCore *Smm = sim::SmmCore::Current();
  const void *This = nullptr;
  const ServiceSignature *Service = Smm != nullptr ? SmmServiceSignature(*Smm, Target, This) : nullptr;
  if (Cpu.Confined && Service == nullptr) {
    // Under the policy SMM code calls the SMM core's own services and nothing else.
    long Boot = Dxe != nullptr ? SlotOf(Dxe->BootServices(), Target) : -1;
    long Runtime = Dxe != nullptr ? SlotOf(Dxe->RuntimeServices(), Target) : -1;
    std::string What = Boot >= 0      ? "a boot service (the entry at byte offset " + Hex(Boot) + " of the table)"
                       : Runtime >= 0 ? "a runtime service (the entry at byte offset " + Hex(Runtime) + " of the table)"
                                      : "a host function through " + Hex(Called);
    throw ImageFault(Describe(Cpu.Pc()) + ": SMM code called " + What +
                         (AfterReadyToBoot ? " after ready-to-boot" : "") + ", outside the SMM core's services",
                     Cpu.Pc());
  }
  if (Service != nullptr && A[0] != (uint64_t)(uintptr_t)This) {
    throw ImageFault(Describe(Cpu.Pc()) + ": " + Service->Name + " argument This: not the protocol at " +
                         Hex((uint64_t)(uintptr_t)This),
                     Cpu.Pc());
  }
  if (Service == nullptr && Dxe != nullptr) {
    Service = InTable(Dxe->BootServices(), BootServiceSignatures(), Target);
    if (Service == nullptr) {
      Service = InTable(Dxe->RuntimeServices(), RuntimeServiceSignatures(), Target);
    }
    if (Service == nullptr) {
      Service = InTable(Dxe->DxeServices(), DxeServiceSignatures(), Target);
    }
    if (Service == nullptr) {
      Service = ConInSignature(*Dxe, Target);
    }
    const EFI_GUID *Protocol = nullptr;
    // The board's own instance: one an image installed under the same GUID is no
    // record the board's functions may take their device from.
    if (Service == nullptr && (Service = BoardSignature(*Dxe, Target, Protocol)) != nullptr &&
        (!Dxe->Installed(*Protocol, reinterpret_cast<const void *>(A[0])) ||
         sim::FindExportedRecord(A[0], 8) == nullptr)) {
      // The board's functions find their device from This.
      throw ImageFault(Describe(Cpu.Pc()) + ": " + Service->Name + " argument This: " + Hex(A[0]) +
                           " is no installed instance of the protocol",
                       Cpu.Pc());
    }
  }
  if (Service == nullptr || Service == &kUndeclared) {
    throw ImageFault(Describe(Cpu.Pc()) + ": call to the host function behind " + Hex(Called) +
                         ", a service with no declaration of its arguments",
                     Cpu.Pc());
  }
  {
    CheckPointers(Cpu, *Service, A);
    // What an image hands from flash the host reads where the flash part's bytes lie
    // (the window is no host address); flash is never written through a service.
    for (const PointerArg &Arg : Service->Pointers) {
      unsigned Last = Arg.How == PointerArg::GuidPairs ? 9 : Arg.Index;
      for (unsigned Index = Arg.Index; Index <= Last; Index += 2) {
        if (FlashHost != nullptr && A[Index] >= FlashBase && A[Index] - FlashBase < FlashSize) {
          A[Index] = (uint64_t)(uintptr_t)HostOf(A[Index]);
        }
      }
    }
  }
  // A pointer SMM code passes in or gets back through an 8-byte output (a located
  // interface, the interval table's entries) is a place in a copy on its side, in the
  // host record on the host's (both checked above as the image's own memory).
  std::vector<uint64_t> Outputs;
  for (const PointerArg &Arg : Service->Pointers) {
    if (SmramCaller && Arg.How == PointerArg::Fixed && Arg.Bytes == 8 && Arg.Write && A[Arg.Index] != 0) {
      Outputs.push_back(A[Arg.Index]);
      uint64_t Value;
      std::memcpy(&Value, HostOf(A[Arg.Index]), 8);
      Value = HostRecord(Value);
      std::memcpy(HostOf(A[Arg.Index]), &Value, 8);
    }
  }
  typedef uint64_t(EFIAPI * HOST_FUNCTION)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  // Every core service and board protocol is an EFIAPI function of integer and
  // pointer arguments; the extra arguments are harmless to a callee that takes fewer,
  // and a variadic callee reads its arguments where the convention put them.
  auto Function = reinterpret_cast<HOST_FUNCTION>(Target);
  uint64_t Status = Function(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9]);
  for (uint64_t Output : Outputs) {
    uint64_t Value;
    std::memcpy(&Value, HostOf(Output), 8);
    Value = SmramCopy(Value);
    std::memcpy(HostOf(Output), &Value, 8);
  }
  return Status;
}

} // namespace emu
