// The 32-bit PEI thunks: how a 32-bit PEI image's call reaches the simulated PEI core.
// The image calls fixed thunk addresses listed in the core's 32-bit tables; each thunk
// reads its stack arguments, checks every pointer against guest memory and calls the
// core.
#include "EfiRunner.h"
#include "GuestMemory.h"

#include "Simulator/Core/Pei32Layouts.h"
#include "Simulator/Core/PeiCore.h"

#include <cstring>
#include <map>

namespace emu {

namespace pei32 = sim::pei32;

// The core's 32-bit tables, together in one guest page: the pointer an image gets as
// its PEI services pointer, the table it points at, and the 32-bit views of the PPIs
// the core and the board offer.
struct PeiTables {
  pei32::Ptr32 ServicesPointer;
  pei32::Services Table;
  pei32::PciCfgPpi PciCfg;
  pei32::ReadOnlyVariablePpi VariablePpi;
  pei32::SmbusPpi SmbusPpi;
  pei32::PpiDescriptor VariableDescriptor, SmbusDescriptor;
  EFI_GUID VariableGuid, SmbusGuid;
};
static_assert(sizeof(PeiTables) <= kPage, "one page");

namespace {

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
  ThunkReInstallPpi,
  ThunkNotifyPpi,
  ThunkSetBootMode,
  ThunkGetHobList,
  ThunkCreateHob,
  ThunkFfsFindNextVolume,
  ThunkFfsFindNextFile,
  ThunkFfsFindSectionData,
  ThunkInstallPeiMemory,
  ThunkAllocatePages,
  ThunkAllocatePool,
  ThunkCopyMem,
  ThunkSetMem,
  ThunkReportStatusCode,
  ThunkResetSystem,
  ThunkFfsFindFileByName,
  ThunkFfsGetFileInfo,
  ThunkCount
};
// The services PI gives no services pointer (nor the SMBus PPI, whose own check
// refuses a wrong one).
constexpr bool TakesServices(PeiThunk T) {
  return T != ThunkSmbusExecute && T != ThunkCopyMem && T != ThunkSetMem && T != ThunkFfsFindFileByName &&
         T != ThunkFfsGetFileInfo;
}
constexpr uint32_t Thunk(PeiThunk T) { return kThunkBase + T * kThunkStride; }

// A record in the arena, as a 32-bit image addresses it.
template <typename T> uint32_t GuestOf(const T &Record) { return (uint32_t)(uintptr_t)&Record; }

const EFI_GUID kReadOnlyVariableGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
const EFI_GUID kSmbusPpiGuid = EFI_PEI_SMBUS_PPI_GUID_VALUE;

} // namespace

PeiTables &EfiRunner::Tables() const { return *reinterpret_cast<PeiTables *>(PeiBlock); }

// --- 32-bit PEI: the services table, the platform's PPIs and the thunks --------

uint32_t EfiRunner::Guest32(const void *HostPointer) {
  sim::PeiCore *Pei = sim::PeiCore::Current();
  if (Pei != nullptr && HostPointer == Pei->Services()) {
    return GuestOf(Tables().ServicesPointer);
  }
  uint64_t Address = (uint64_t)(uintptr_t)HostPointer;
  if (Pei != nullptr && HostPointer != nullptr && Address > 0xFFFFFFFFull) {
    // A platform PPI handed to a 32-bit notify function: its 32-bit view.
    PeiTables &T = Tables();
    if (HostPointer == Pei->FindPpi(kReadOnlyVariableGuid)) {
      return GuestOf(T.VariablePpi);
    }
    if (HostPointer == Pei->FindPpi(kSmbusPpiGuid)) {
      HostPpiOf[GuestOf(T.SmbusPpi)] = HostPointer;
      return GuestOf(T.SmbusPpi);
    }
  }
  if (Address > 0xFFFFFFFFull) {
    // A 32-bit image cannot hold this pointer; handing it a truncation or NULL would
    // have it read or write memory nobody gave it.
    throw std::logic_error("emulator: host pointer " + Hex(Address) +
                           " handed to a 32-bit image has no 32-bit address");
  }
  return (uint32_t)Address;
}

// The tables are built once per PEI core and then left alone: an image that corrupts
// them meets the corruption on its next call, as on the board. Only what the core
// itself changes (the PCI configuration PPI withdrawn or restored) is carried over.
void EfiRunner::PreparePeiTables() {
  sim::PeiCore *Pei = sim::PeiCore::Current();
  if (Pei == nullptr) {
    return;
  }
  PeiTables &T = Tables();
  bool HasPciCfg = Pei->Table().PciCfg != nullptr;
  if (Pei == TablesBuiltFor) {
    if (HasPciCfg != TablesHavePciCfg) {
      T.Table.PciCfg = HasPciCfg ? GuestOf(T.PciCfg) : 0;
      TablesHavePciCfg = HasPciCfg;
    }
    return;
  }
  TablesBuiltFor = Pei;
  TablesHavePciCfg = HasPciCfg;
  T = PeiTables{};
  T.Table.Hdr = Pei->Table().Hdr;
  T.Table.InstallPpi = Thunk(ThunkInstallPpi);
  T.Table.ReInstallPpi = Thunk(ThunkReInstallPpi);
  T.Table.LocatePpi = Thunk(ThunkLocatePpi);
  T.Table.NotifyPpi = Thunk(ThunkNotifyPpi);
  T.Table.GetBootMode = Thunk(ThunkGetBootMode);
  T.Table.SetBootMode = Thunk(ThunkSetBootMode);
  T.Table.GetHobList = Thunk(ThunkGetHobList);
  T.Table.CreateHob = Thunk(ThunkCreateHob);
  T.Table.FfsFindNextVolume = Thunk(ThunkFfsFindNextVolume);
  T.Table.FfsFindNextFile = Thunk(ThunkFfsFindNextFile);
  T.Table.FfsFindSectionData = Thunk(ThunkFfsFindSectionData);
  T.Table.InstallPeiMemory = Thunk(ThunkInstallPeiMemory);
  T.Table.AllocatePages = Thunk(ThunkAllocatePages);
  T.Table.AllocatePool = Thunk(ThunkAllocatePool);
  T.Table.CopyMem = Thunk(ThunkCopyMem);
  T.Table.SetMem = Thunk(ThunkSetMem);
  T.Table.ReportStatusCode = Thunk(ThunkReportStatusCode);
  T.Table.ResetSystem = Thunk(ThunkResetSystem);
  T.Table.FfsFindFileByName = Thunk(ThunkFfsFindFileByName);
  T.Table.FfsGetFileInfo = Thunk(ThunkFfsGetFileInfo);
  T.Table.PciCfg = Pei->Table().PciCfg != nullptr ? GuestOf(T.PciCfg) : 0;
  T.ServicesPointer = GuestOf(T.Table);
  T.PciCfg.Read = Thunk(ThunkPciRead);
  T.PciCfg.Write = Thunk(ThunkPciWrite);
  T.VariablePpi.PeiGetVariable = Thunk(ThunkGetVariable);
  T.SmbusPpi.Execute = Thunk(ThunkSmbusExecute);
  T.VariableGuid = kReadOnlyVariableGuid;
  T.SmbusGuid = kSmbusPpiGuid;
  const uint32_t Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  T.VariableDescriptor = {Flags, GuestOf(T.VariableGuid), GuestOf(T.VariablePpi)};
  T.SmbusDescriptor = {Flags, GuestOf(T.SmbusGuid), GuestOf(T.SmbusPpi)};
}

// Every thunk returns a status: its error bit moves to bit 31 for the 32-bit caller.
std::optional<uint64_t> EfiRunner::PeiCall(uint64_t Target) {
  std::optional<uint64_t> Status = PeiService(Target);
  if (Status) {
    Status = sim::NarrowStatus(*Status);
  }
  return Status;
}

std::optional<uint64_t> EfiRunner::PeiService(uint64_t Target) {
  if (Target < kThunkBase || (Target - kThunkBase) % kThunkStride != 0 ||
      (Target - kThunkBase) / kThunkStride >= ThunkCount) {
    return std::nullopt;
  }
  sim::PeiCore *Pei = sim::PeiCore::Current();
  if (Pei == nullptr) {
    return std::nullopt;
  }
  auto Arg = [&](unsigned Index) { return Cpu32->Argument(Index); };
  PeiTables &T = Tables();
  const uint64_t GuestServices = GuestOf(T.ServicesPointer);
  const PeiThunk Which = (PeiThunk)((Target - kThunkBase) / kThunkStride);
  static const char *const kNames[ThunkCount] = {
      "InstallPpi",       "LocatePpi",         "GetBootMode",       "PciCfg.Read",     "PciCfg.Write",
      "PeiGetVariable",   "Smbus.Execute",     "ReInstallPpi",      "NotifyPpi",       "SetBootMode",
      "GetHobList",       "CreateHob",         "FfsFindNextVolume", "FfsFindNextFile", "FfsFindSectionData",
      "InstallPeiMemory", "AllocatePages",     "AllocatePool",      "CopyMem",         "SetMem",
      "ReportStatusCode", "ResetSystem",       "FfsFindFileByName", "FfsGetFileInfo"};
  // A pointer the image may not reach stops the call; NULL is the core's to refuse.
  auto Check = [&](const char *Name, uint64_t Address, uint64_t Size, bool Write) {
    std::string Why = Address != 0 ? Cpu32->Unreachable(Address, Size, Write) : std::string();
    if (!Why.empty()) {
      throw ImageFault(Describe(Cpu32->Pc()) + ": " + kNames[Which] + " argument " + Name + ": " + Why, Cpu32->Pc());
    }
  };
  // What the image may reach, the host reads where it lies: flash (where a PEIM runs
  // and keeps its constants) is not at its guest address.
  auto Ptr = [&](unsigned Index, const char *Name, uint64_t Size, bool Write) -> void * {
    Check(Name, Arg(Index), Size, Write);
    return Arg(Index) != 0 ? HostOf(Arg(Index)) : nullptr;
  };
  // A caller that slips on the services pointer would have a real core run on garbage:
  // refuse it rather than answer as if the call were sound. (The SMBus PPI passes it on
  // to the PPI, whose own check refuses it.)
  if (TakesServices(Which) && Arg(0) != GuestServices) {
    return EFI_INVALID_PARAMETER;
  }
  // A pointer the core hands back to the image (a HOB, pool): its 32-bit address.
  auto Out32 = [&](uint64_t At, const void *Host) { Put32(At, Guest32(Host)); };
  // One 32-bit PPI descriptor as the core keeps it: the GUID read where it lies, the
  // PPI left a guest address (its 32-bit record is read through RecordBytes).
  auto ReadDescriptor = [&](const char *Name, uint64_t At, EFI_PEI_PPI_DESCRIPTOR &Host) {
    Check(Name, At, sizeof(pei32::PpiDescriptor), false);
    pei32::PpiDescriptor Entry;
    std::memcpy(&Entry, HostOf(At), sizeof Entry);
    Check((std::string(Name) + " Guid").c_str(), Entry.Guid, 16, false);
    Host.Flags = Entry.Flags;
    Host.Guid = Entry.Guid != 0 ? static_cast<const EFI_GUID *>(HostOf(Entry.Guid)) : nullptr;
    Host.Ppi = reinterpret_cast<const void *>((uintptr_t)Entry.Ppi);
  };
  switch (Which) {
  case ThunkInstallPpi: {
    uint64_t List = Arg(1);
    // The 32-bit list becomes host descriptors that point at the same GUIDs and PPIs
    // (guest addresses are host addresses); the PPIs keep their 32-bit layout.
    constexpr size_t kMaxEntries = 64;
    auto Host = std::make_unique<EFI_PEI_PPI_DESCRIPTOR[]>(kMaxEntries);
    size_t Count = 0;
    bool Terminated = false;
    for (; Count < kMaxEntries && !Terminated; Count++) {
      uint64_t At = List + sizeof(pei32::PpiDescriptor) * Count;
      if (List == 0) {
        break;
      }
      Check("PpiList", At, sizeof(pei32::PpiDescriptor), false);
      pei32::PpiDescriptor Entry;
      std::memcpy(&Entry, HostOf(At), sizeof Entry);
      uint32_t Flags = Entry.Flags, Guid = Entry.Guid, Ppi = Entry.Ppi;
      Host[Count].Flags = Flags;
      Check("PpiList Guid", Guid, 16, false);
      Host[Count].Guid = Guid != 0 ? static_cast<const EFI_GUID *>(HostOf(Guid)) : nullptr;
      // The PPI stays a guest address: its 32-bit record is read through RecordBytes.
      Host[Count].Ppi = reinterpret_cast<const void *>((uintptr_t)Ppi);
      Terminated = (Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0;
    }
    // The core refuses a list it walks to its bound without meeting the terminator;
    // nothing of it is installed.
    if (!Terminated) {
      return EFI_INVALID_PARAMETER;
    }
    for (size_t Index = 0; Index < Count; Index++) {
      GuestDescriptorOf[&Host[Index]] = (uint32_t)(List + sizeof(pei32::PpiDescriptor) * Index);
    }
    EFI_STATUS Status = Pei->DoInstallPpi(Host.get());
    HostDescriptors.push_back(std::move(Host));
    return Status;
  }
  case ThunkLocatePpi: {
    auto *Guid = static_cast<const EFI_GUID *>(Ptr(1, "Guid", 16, false));
    uint64_t DescriptorOut = Arg(3), PpiOut = Arg(4);
    Check("PpiDescriptor", DescriptorOut, 4, true);
    Check("Ppi", PpiOut, 4, true);
    if (Guid == nullptr) {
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
      GuestPpi = GuestOf(T.VariablePpi);
      GuestDescriptor = GuestOf(T.VariableDescriptor);
    } else if (*Guid == kSmbusPpiGuid) {
      GuestPpi = GuestOf(T.SmbusPpi);
      GuestDescriptor = GuestOf(T.SmbusDescriptor);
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
    return Pei->DoGetBootMode(static_cast<EFI_BOOT_MODE *>(Ptr(1, "BootMode", 4, true)));
  case ThunkPciRead:
  case ThunkPciWrite: {
    if (Arg(1) != GuestOf(T.PciCfg)) {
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
    bool Write = Which == ThunkPciWrite;
    return Pei->DoPciCfg(Write, Width, Address, Ptr(5, "Buffer", Bytes, !Write));
  }
  case ThunkGetVariable: {
    uint64_t SizeAddress = Arg(4);
    Check("DataSize", SizeAddress, 4, true);
    UINTN Size = SizeAddress != 0 ? Get32(SizeAddress) : 0;
    void *Data = Ptr(5, "Data", Size, true);
    auto *Name = static_cast<const CHAR16 *>(Ptr(1, "VariableName", 2, false));
    for (uint64_t At = Arg(1); At != 0 && Get16((uint64_t)(uintptr_t)HostOf(At)) != 0;) {
      At += 2;
      Check("VariableName", At, 2, false);
    }
    EFI_STATUS Status =
        Pei->DoGetVariable(Name, static_cast<const EFI_GUID *>(Ptr(2, "VariableGuid", 16, false)),
                           static_cast<UINT32 *>(Ptr(3, "Attributes", 4, true)), SizeAddress != 0 ? &Size : nullptr,
                           Data);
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
    Check("Length", LengthAddress, 4, true);
    UINTN Length = LengthAddress != 0 ? Get32(LengthAddress) : 0;
    // The PPI fills the buffer for the operations that read from the device.
    auto Operation = (EFI_SMBUS_OPERATION)Arg(4);
    bool Fills = SmbusFills(Operation);
    // Only the services pointer the core handed out becomes the host's; anything else
    // reaches the PPI as a pointer its own check refuses.
    CONST EFI_PEI_SERVICES **Services = Arg(0) == GuestServices ? Pei->Services() : nullptr;
    EFI_STATUS Status = sim::CallImage(Host->Execute, Services, Host, Address, (UINTN)Arg(3),
                                       Operation, (BOOLEAN)Arg(5), LengthAddress != 0 ? &Length : nullptr,
                                       Ptr(7, "Buffer", Length != 0 ? Length : 1, Fills));
    if (LengthAddress != 0) {
      Put32(LengthAddress, (uint32_t)Length);
    }
    return Status;
  }
  case ThunkReInstallPpi: {
    // The old PPI is the guest descriptor that installed it.
    const uint64_t Old = Arg(1), New = Arg(2);
    const EFI_PEI_PPI_DESCRIPTOR *HostOld = nullptr;
    for (const auto &[Host, Guest] : GuestDescriptorOf) {
      if (Guest == Old && Old != 0) {
        HostOld = static_cast<const EFI_PEI_PPI_DESCRIPTOR *>(Host);
      }
    }
    if (New == 0) {
      return EFI_INVALID_PARAMETER;
    }
    auto Host = std::make_unique<EFI_PEI_PPI_DESCRIPTOR[]>(1);
    ReadDescriptor("NewPpi", New, Host[0]);
    if (HostOld == nullptr) {
      return Old == 0 ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
    }
    GuestDescriptorOf[&Host[0]] = (uint32_t)New;
    EFI_STATUS Status = Pei->DoReInstallPpi(HostOld, &Host[0]);
    HostDescriptors.push_back(std::move(Host));
    return Status;
  }
  case ThunkNotifyPpi: {
    const uint64_t List = Arg(1);
    if (List == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // Bounded and refused whole as InstallPpi's list.
    std::vector<sim::PeiCore::Notification> Records;
    for (size_t Index = 0; Index < 64; Index++) {
      const uint64_t At = List + sizeof(pei32::NotifyDescriptor) * Index;
      Check("NotifyList", At, sizeof(pei32::NotifyDescriptor), false);
      pei32::NotifyDescriptor Entry;
      std::memcpy(&Entry, HostOf(At), sizeof Entry);
      Check("NotifyList Guid", Entry.Guid, 16, false);
      if (Entry.Guid == 0) {
        return EFI_INVALID_PARAMETER;
      }
      sim::PeiCore::Notification N;
      N.Flags = Entry.Flags;
      std::memcpy(&N.Guid, HostOf(Entry.Guid), sizeof N.Guid);
      // Both stay guest addresses: the core calls the function on the emulated
      // processor with the descriptor the image registered.
      N.Function = reinterpret_cast<const void *>((uintptr_t)Entry.Notify);
      N.Descriptor = reinterpret_cast<const void *>((uintptr_t)At);
      Records.push_back(N);
      if ((Entry.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
        return Pei->DoNotifyPpi(Records);
      }
    }
    return EFI_INVALID_PARAMETER;
  }
  case ThunkSetBootMode:
    return Pei->DoSetBootMode((EFI_BOOT_MODE)Arg(1));
  case ThunkGetHobList: {
    Check("HobList", Arg(1), 4, true);
    VOID *List = nullptr;
    EFI_STATUS Status = Pei->DoGetHobList(Arg(1) != 0 ? &List : nullptr);
    if (!EFI_ERROR(Status)) {
      Out32(Arg(1), List);
    }
    return Status;
  }
  case ThunkCreateHob:
  case ThunkAllocatePool: {
    const uint64_t OutAt = Which == ThunkCreateHob ? Arg(3) : Arg(2);
    Check(Which == ThunkCreateHob ? "Hob" : "Buffer", OutAt, 4, true);
    VOID *Made = nullptr;
    EFI_STATUS Status = Which == ThunkCreateHob
                            ? Pei->DoCreateHob((UINT16)Arg(1), (UINT16)Arg(2), OutAt != 0 ? &Made : nullptr)
                            : Pei->DoAllocatePool(Arg(1), OutAt != 0 ? &Made : nullptr);
    if (!EFI_ERROR(Status)) {
      Out32(OutAt, Made);
    }
    return Status;
  }
  case ThunkFfsFindNextVolume:
  case ThunkFfsFindNextFile:
  case ThunkFfsFindSectionData:
  case ThunkFfsFindFileByName: {
    // Each returns a handle or a data address through its last argument.
    const unsigned OutIndex = Which == ThunkFfsFindNextVolume || Which == ThunkFfsFindFileByName ? 2 : 3;
    const uint64_t OutAt = Arg(OutIndex);
    Check(Which == ThunkFfsFindSectionData ? "SectionData" : Which == ThunkFfsFindNextVolume ? "VolumeHandle" : "FileHandle",
          OutAt, 4, true);
    uint64_t Value = Which == ThunkFfsFindNextFile && OutAt != 0 ? Get32(OutAt) : 0;
    uint64_t *Out = OutAt != 0 ? &Value : nullptr;
    EFI_STATUS Status;
    if (Which == ThunkFfsFindNextVolume) {
      Status = Pei->DoFfsFindNextVolume((UINTN)Arg(1), Out);
    } else if (Which == ThunkFfsFindNextFile) {
      Status = Out == nullptr ? EFI_INVALID_PARAMETER : Pei->DoFfsFindNextFile((UINT8)Arg(1), Arg(2), Out);
    } else if (Which == ThunkFfsFindSectionData) {
      Status = Pei->DoFfsFindSectionData((UINT8)Arg(1), Arg(2), Out);
    } else {
      Status = Pei->DoFfsFindFileByName(static_cast<const EFI_GUID *>(Ptr(0, "FileName", 16, false)), Arg(1), Out);
    }
    if (!EFI_ERROR(Status)) {
      Put32(OutAt, (uint32_t)Value);
    }
    return Status;
  }
  case ThunkFfsGetFileInfo: {
    Check("FileInfo", Arg(1), sizeof(pei32::FvFileInfo), true);
    if (Arg(1) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    pei32::FvFileInfo Info{};
    uint64_t Data = 0;
    EFI_STATUS Status =
        Pei->DoFfsGetFileInfo(Arg(0), Info.FileName, Info.FileType, Info.FileAttributes, Data, Info.BufferSize);
    if (!EFI_ERROR(Status)) {
      Info.Buffer = (uint32_t)Data;
      std::memcpy(HostOf(Arg(1)), &Info, sizeof Info);
    }
    return Status;
  }
  case ThunkInstallPeiMemory:
    // Each 64-bit argument takes two stack slots.
    return Pei->DoInstallPeiMemory(Arg(1) | (Arg(2) << 32), Arg(3) | (Arg(4) << 32));
  case ThunkAllocatePages: {
    const uint64_t OutAt = Arg(3);
    Check("Memory", OutAt, 8, true);
    uint64_t Address = 0;
    EFI_STATUS Status = Pei->DoAllocatePages((UINT32)Arg(1), Arg(2), OutAt != 0 ? &Address : nullptr);
    if (!EFI_ERROR(Status)) {
      std::memcpy(HostOf(OutAt), &Address, 8);
    }
    return Status;
  }
  case ThunkCopyMem:
  case ThunkSetMem: {
    // No status to give: memory the image may not reach stops the call with its name.
    const bool Copy = Which == ThunkCopyMem;
    const uint64_t Length = Copy ? Arg(2) : Arg(1);
    if (Length == 0) {
      return 0;
    }
    if (Arg(0) == 0 || (Copy && Arg(1) == 0)) {
      throw ImageFault(Describe(Cpu32->Pc()) + ": " + kNames[Which] + " of " + Hex(Length) + " bytes with a NULL " +
                           (Arg(0) == 0 ? "destination" : "source"),
                       Cpu32->Pc());
    }
    void *Target = Ptr(0, Copy ? "Destination" : "Buffer", Length, true);
    if (Copy) {
      std::memmove(Target, Ptr(1, "Source", Length, false), Length);
    } else {
      std::memset(Target, (int)(Arg(2) & 0xFF), Length);
    }
    return 0;
  }
  case ThunkReportStatusCode:
    return Pei->DoReportStatusCode((UINT32)Arg(1), (UINT32)Arg(2), (UINT32)Arg(3),
                                   static_cast<const EFI_GUID *>(Ptr(4, "CallerId", 16, false)));
  case ThunkResetSystem:
    return Pei->DoResetSystem();
  case ThunkCount:
    break;
  }
  return std::nullopt;
}

} // namespace emu
