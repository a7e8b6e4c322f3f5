#include "PeiCore.h"
#include "Depex.h"
#include "ImageCall.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

PeiCore *gCurrent = nullptr;
const EFI_GUID kReadOnlyVariablePpi = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;

PeiCore &Core() {
  if (gCurrent == nullptr) {
    throw std::logic_error("a PEI service was called with no simulated PEI core");
  }
  return *gCurrent;
}

// Serves a call as the image whose code made it: a PciCfg access a PPI makes for its
// caller is the PPI module's access.
#define AS_CALLER(Expr) \
  Core().GetBoard().AsCaller(__builtin_return_address(0), [&] { return Expr; })

EFI_STATUS EFIAPI ThunkInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *List) {
  return AS_CALLER(Core().DoInstallPpi(List));
}
EFI_STATUS EFIAPI ThunkLocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                                 EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  return AS_CALLER(Core().DoLocatePpi(Guid, Instance, Descriptor, Ppi));
}
EFI_STATUS EFIAPI ThunkGetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE *Mode) {
  return AS_CALLER(Core().DoGetBootMode(Mode));
}
EFI_STATUS EFIAPI ThunkReInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                    CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  return AS_CALLER(Core().DoReInstallPpi(OldPpi, NewPpi));
}
EFI_STATUS EFIAPI ThunkNotifyPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Bounded as InstallPpi's list: one without its terminator is refused whole.
  std::vector<PeiCore::Notification> Records;
  for (int Index = 0; Index < 64; Index++) {
    const EFI_PEI_NOTIFY_DESCRIPTOR &D = List[Index];
    if (D.Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Records.push_back({(uint32_t)D.Flags, *D.Guid, reinterpret_cast<const void *>(D.Notify), &D});
    if ((D.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      return AS_CALLER(Core().DoNotifyPpi(Records));
    }
  }
  return EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI ThunkSetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE Mode) {
  return AS_CALLER(Core().DoSetBootMode(Mode));
}
EFI_STATUS EFIAPI ThunkGetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  return AS_CALLER(Core().DoGetHobList(HobList));
}
EFI_STATUS EFIAPI ThunkCreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  return AS_CALLER(Core().DoCreateHob(Type, Length, Hob));
}
// A host image's handles are host addresses, passed through as integers.
template <typename Handle> EFI_STATUS HandleOut(EFI_STATUS Status, uint64_t Value, Handle *Out) {
  if (!EFI_ERROR(Status)) {
    *Out = reinterpret_cast<Handle>((uintptr_t)Value);
  }
  return Status;
}
EFI_STATUS EFIAPI ThunkFfsFindNextVolume(CONST EFI_PEI_SERVICES **, UINTN Instance, EFI_PEI_FV_HANDLE *Volume) {
  if (Volume == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Found = 0;
  return HandleOut(AS_CALLER(Core().DoFfsFindNextVolume(Instance, &Found)), Found, Volume);
}
EFI_STATUS EFIAPI ThunkFfsFindNextFile(CONST EFI_PEI_SERVICES **, EFI_FV_FILETYPE Type, CONST EFI_PEI_FV_HANDLE Volume,
                                       EFI_PEI_FILE_HANDLE *File) {
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Found = (uint64_t)(uintptr_t)*File;
  return HandleOut(AS_CALLER(Core().DoFfsFindNextFile(Type, (uint64_t)(uintptr_t)Volume, &Found)), Found, File);
}
EFI_STATUS EFIAPI ThunkFfsFindSectionData(CONST EFI_PEI_SERVICES **, EFI_SECTION_TYPE Type, EFI_PEI_FILE_HANDLE File,
                                          VOID **Data) {
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Found = 0;
  return HandleOut(AS_CALLER(Core().DoFfsFindSectionData(Type, (uint64_t)(uintptr_t)File, &Found)), Found, Data);
}
EFI_STATUS EFIAPI ThunkFfsFindFileByName(CONST EFI_GUID *Name, EFI_PEI_FV_HANDLE Volume, EFI_PEI_FILE_HANDLE *File) {
  if (File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Found = 0;
  return HandleOut(AS_CALLER(Core().DoFfsFindFileByName(Name, (uint64_t)(uintptr_t)Volume, &Found)), Found, File);
}
EFI_STATUS EFIAPI ThunkFfsGetFileInfo(EFI_PEI_FILE_HANDLE File, EFI_FV_FILE_INFO *Info) {
  if (Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Data = 0;
  EFI_FV_FILE_INFO Out{};
  EFI_STATUS Status = AS_CALLER(
      Core().DoFfsGetFileInfo((uint64_t)(uintptr_t)File, Out.FileName, Out.FileType, Out.FileAttributes, Data, Out.BufferSize));
  if (!EFI_ERROR(Status)) {
    Out.Buffer = reinterpret_cast<VOID *>((uintptr_t)Data);
    *Info = Out;
  }
  return Status;
}
EFI_STATUS EFIAPI ThunkInstallPeiMemory(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS Begin, UINT64 Length) {
  return AS_CALLER(Core().DoInstallPeiMemory(Begin, Length));
}
EFI_STATUS EFIAPI ThunkAllocatePages(CONST EFI_PEI_SERVICES **, UINT32 Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Address = 0;
  EFI_STATUS Status = AS_CALLER(Core().DoAllocatePages(Type, Pages, &Address));
  if (!EFI_ERROR(Status)) {
    *Memory = Address;
  }
  return Status;
}
EFI_STATUS EFIAPI ThunkAllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  return AS_CALLER(Core().DoAllocatePool(Size, Buffer));
}
VOID EFIAPI ThunkCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  if (Length != 0) {
    std::memmove(Destination, Source, Length);
  }
}
VOID EFIAPI ThunkSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) {
    std::memset(Buffer, Value, Size);
  }
}
EFI_STATUS EFIAPI ThunkReportStatusCode(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                        UINT32 Instance, CONST EFI_GUID *CallerId, CONST VOID *) {
  return AS_CALLER(Core().DoReportStatusCode(Type, Value, Instance, CallerId));
}
EFI_STATUS EFIAPI ThunkResetSystem(CONST EFI_PEI_SERVICES **) { return AS_CALLER(Core().DoResetSystem()); }
EFI_STATUS EFIAPI ThunkPciRead(CONST EFI_PEI_SERVICES **, EFI_PEI_PCI_CFG_PPI *,
                               EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID *Buffer) {
  return AS_CALLER(Core().DoPciCfg(false, Width, Address, Buffer));
}
EFI_STATUS EFIAPI ThunkPciWrite(CONST EFI_PEI_SERVICES **, EFI_PEI_PCI_CFG_PPI *,
                                EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID *Buffer) {
  return AS_CALLER(Core().DoPciCfg(true, Width, Address, Buffer));
}
EFI_STATUS EFIAPI ThunkGetVariable(CONST EFI_PEI_SERVICES **, CONST CHAR16 *Name,
                                   CONST EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                   VOID *Data) {
  return AS_CALLER(Core().DoGetVariable(Name, Guid, Attributes, DataSize, Data));
}

} // namespace

PeiCore *PeiCore::Current() { return gCurrent; }

PeiCore::PeiCore(Board &Board_) : B(Board_), Images(Board_) {
  if (gCurrent != nullptr) {
    throw std::logic_error("only one simulated PEI core at a time");
  }
  gCurrent = this;
  Table_.Hdr.Signature = 0x5652455320494550ULL; // "PEI SERV"
  Table_.Hdr.HeaderSize = sizeof Table_;
  Table_.Hdr.Revision = (1u << 16) | 20; // PI 1.2: the slots up to FfsGetFileInfo are filled
  Table_.InstallPpi = ThunkInstallPpi;
  Table_.ReInstallPpi = ThunkReInstallPpi;
  Table_.LocatePpi = ThunkLocatePpi;
  Table_.NotifyPpi = ThunkNotifyPpi;
  Table_.GetBootMode = ThunkGetBootMode;
  Table_.SetBootMode = ThunkSetBootMode;
  Table_.GetHobList = ThunkGetHobList;
  Table_.CreateHob = ThunkCreateHob;
  Table_.FfsFindNextVolume = ThunkFfsFindNextVolume;
  Table_.FfsFindNextFile = ThunkFfsFindNextFile;
  Table_.FfsFindSectionData = ThunkFfsFindSectionData;
  Table_.InstallPeiMemory = ThunkInstallPeiMemory;
  Table_.AllocatePages = ThunkAllocatePages;
  Table_.AllocatePool = ThunkAllocatePool;
  Table_.CopyMem = ThunkCopyMem;
  Table_.SetMem = ThunkSetMem;
  Table_.ReportStatusCode = ThunkReportStatusCode;
  Table_.ResetSystem = ThunkResetSystem;
  Table_.FfsFindFileByName = ThunkFfsFindFileByName;
  Table_.FfsGetFileInfo = ThunkFfsGetFileInfo;
  PciCfg.Read = ThunkPciRead;
  PciCfg.Write = ThunkPciWrite;
  Table_.PciCfg = &PciCfg;
  VariablePpi.PeiGetVariable = ThunkGetVariable;
  InstallPpi(kReadOnlyVariablePpi, &VariablePpi);
}

PeiCore::~PeiCore() { gCurrent = nullptr; }

void PeiCore::InstallPpi(const EFI_GUID &Guid, const void *Ppi) {
  auto Descriptor = std::make_unique<EFI_PEI_PPI_DESCRIPTOR>();
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  // The descriptor keeps a GUID pointer; keep the GUID alive with the descriptor.
  auto *GuidCopy = new EFI_GUID(Guid);
  Descriptor->Guid = GuidCopy;
  Descriptor->Ppi = Ppi;
  Descriptors.push_back(Descriptor.get());
  OwnDescriptors.push_back(std::move(Descriptor));
  OwnGuids.emplace_back(GuidCopy);
}

bool PeiCore::Hidden(const EFI_GUID &Guid) const {
  return std::find(HiddenPpis.begin(), HiddenPpis.end(), Guid) != HiddenPpis.end();
}

bool PeiCore::HasPpi(const EFI_GUID &Guid) const {
  return !Hidden(Guid) && std::any_of(Descriptors.begin(), Descriptors.end(),
                                      [&](const EFI_PEI_PPI_DESCRIPTOR *D) { return *D->Guid == Guid; });
}

const void *PeiCore::FindPpi(const EFI_GUID &Guid) const {
  if (Hidden(Guid)) {
    return nullptr;
  }
  for (const EFI_PEI_PPI_DESCRIPTOR *D : Descriptors) {
    if (*D->Guid == Guid) {
      return D->Ppi;
    }
  }
  return nullptr;
}

EFI_STATUS PeiCore::DoInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List) {
  if (auto Fault = B.ServiceFault("PeiServices.InstallPpi")) {
    return *Fault;
  }
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A list runs until the entry that carries the terminate flag; bound it so a list
  // without one cannot walk off into memory. The whole list is checked first: a bad
  // entry refuses the list, and nothing of it is installed.
  for (int Index = 0; Index < 64; Index++) {
    const EFI_PEI_PPI_DESCRIPTOR *D = &List[Index];
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || D->Guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      for (int Entry = 0; Entry <= Index; Entry++) {
        Descriptors.push_back(&List[Entry]);
        SinceDispatch.push_back(&List[Entry]);
      }
      // The whole list is in the database before the first callback runs: a callback
      // may look for a PPI installed beside the one it waits for.
      for (int Entry = 0; Entry <= Index; Entry++) {
        Notify(List[Entry], EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS PeiCore::DoReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *OldPpi, const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  if (auto Fault = B.ServiceFault("PeiServices.ReInstallPpi")) {
    return *Fault;
  }
  if (OldPpi == nullptr || NewPpi == nullptr || NewPpi->Guid == nullptr ||
      (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The old PPI is the descriptor that installed it, not any of the same GUID.
  auto It = std::find(Descriptors.begin(), Descriptors.end(), OldPpi);
  if (It == Descriptors.end()) {
    return EFI_NOT_FOUND;
  }
  *It = NewPpi;
  SinceDispatch.push_back(NewPpi);
  Notify(*NewPpi, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoNotifyPpi(const std::vector<Notification> &List) {
  if (auto Fault = B.ServiceFault("PeiServices.NotifyPpi")) {
    return *Fault;
  }
  // Every entry must ask for a kind of notification, and none may be a PPI; a bad
  // entry refuses the list, and nothing of it is registered.
  for (const Notification &N : List) {
    if ((N.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || (N.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 ||
        N.Function == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  const size_t First = Notifications.size();
  Notifications.insert(Notifications.end(), List.begin(), List.end());
  // A callback for a PPI already installed runs now; a dispatch notification waits for
  // the end of the PEIM that registered it.
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Installed = Descriptors;
  for (const EFI_PEI_PPI_DESCRIPTOR *D : Installed) {
    Notify(*D, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, First);
  }
  return EFI_SUCCESS;
}

void PeiCore::Notify(const EFI_PEI_PPI_DESCRIPTOR &Ppi, uint32_t Type, size_t FirstNotification) {
  if (Hidden(*Ppi.Guid)) {
    return;
  }
  // A notify function may register more: walk by index, over those present now.
  const size_t Count = Notifications.size();
  for (size_t Index = FirstNotification; Index < Count; Index++) {
    const Notification N = Notifications[Index];
    if ((N.Flags & Type) == 0 || !(N.Guid == *Ppi.Guid)) {
      continue;
    }
    auto Function = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(const_cast<void *>(N.Function));
    // What a notify function returns is its own affair; PI gives the core nothing to do with it.
    (void)CallImage(Function, Services(), static_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(const_cast<void *>(N.Descriptor)),
                    const_cast<VOID *>(Ppi.Ppi));
  }
}

void PeiCore::ProcessDispatchNotifications() {
  // Notifications registered since the last round see every PPI; the older ones only
  // the PPIs installed since. Either may install more, which the next round sees.
  for (int Round = 0; Round < 64 && (!SinceDispatch.empty() || DispatchNotificationsSeen < Notifications.size());
       Round++) {
    const size_t NewFrom = DispatchNotificationsSeen;
    DispatchNotificationsSeen = Notifications.size();
    const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Fresh = std::move(SinceDispatch);
    SinceDispatch.clear();
    const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> All = Descriptors;
    for (const EFI_PEI_PPI_DESCRIPTOR *D : All) {
      Notify(*D, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, NewFrom);
    }
    for (const EFI_PEI_PPI_DESCRIPTOR *D : Fresh) {
      const size_t Older = std::min(NewFrom, Notifications.size());
      for (size_t Index = 0; Index < Older; Index++) {
        const Notification N = Notifications[Index];
        if ((N.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) != 0 && N.Guid == *D->Guid && !Hidden(*D->Guid)) {
          auto Function = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(const_cast<void *>(N.Function));
          (void)CallImage(Function, Services(),
                          static_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(const_cast<void *>(N.Descriptor)),
                          const_cast<VOID *>(D->Ppi));
        }
      }
    }
  }
}

EFI_STATUS PeiCore::DoLocatePpi(const EFI_GUID *Guid, UINTN Instance,
                                EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  LocateCount++;
  if (auto Fault = B.ServiceFault("PeiServices.LocatePpi")) {
    return *Fault;
  }
  if (Guid == nullptr || Ppi == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Hidden(*Guid)) {
    UINTN Seen = 0;
    for (const EFI_PEI_PPI_DESCRIPTOR *D : Descriptors) {
      if (*D->Guid == *Guid && Seen++ == Instance) {
        if (Descriptor != nullptr) {
          *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(D);
        }
        *Ppi = const_cast<VOID *>(D->Ppi);
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::DoGetBootMode(EFI_BOOT_MODE *Mode) {
  if (auto Fault = B.ServiceFault("PeiServices.GetBootMode")) {
    return *Fault;
  }
  if (Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Mode = BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoSetBootMode(EFI_BOOT_MODE Mode) {
  BootMode = Mode;
  if (Ram != nullptr) {
    reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Ram)->BootMode = Mode;
  }
  return EFI_SUCCESS;
}

// --- temporary RAM: the HOB list grows up from its bottom, pages come down from its top

namespace {
constexpr size_t kHobAlign = 8;
constexpr uint64_t kPageSize = 0x1000;

void PutHob(uint8_t *At, UINT16 Type, UINT16 Length) {
  EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
  std::memcpy(At, &Header, sizeof Header);
}
} // namespace

uint8_t *PeiCore::TemporaryRam() {
  if (Ram != nullptr) {
    return Ram;
  }
  ImageCallRouter *Router = CurrentImageCallRouter();
  Ram = Router != nullptr ? static_cast<uint8_t *>(Router->PeiTemporaryRam(kTemporaryRamSize)) : nullptr;
  if (Ram == nullptr) {
    OwnRam.assign(kTemporaryRamSize + kPageSize, 0);
    const uintptr_t At = ((uintptr_t)OwnRam.data() + kPageSize - 1) & ~(uintptr_t)(kPageSize - 1);
    Ram = reinterpret_cast<uint8_t *>(At);
  }
  // The hand-off HOB first, then the end of the list; the HOBs go between them.
  const uint64_t Base = (uint64_t)(uintptr_t)Ram;
  EFI_HOB_HANDOFF_INFO_TABLE HandOff{};
  HandOff.Header = {EFI_HOB_TYPE_HANDOFF, (UINT16)sizeof HandOff, 0};
  HandOff.Version = 9; // the hand-off HOB's version in PI
  HandOff.BootMode = BootMode;
  EndOfHobs = sizeof HandOff;
  FreeBottom = EndOfHobs + sizeof(EFI_HOB_GENERIC_HEADER);
  FreeTop = kTemporaryRamSize;
  HandOff.EfiMemoryBottom = Base;
  HandOff.EfiMemoryTop = Base + kTemporaryRamSize;
  HandOff.EfiFreeMemoryBottom = Base + FreeBottom;
  HandOff.EfiFreeMemoryTop = Base + FreeTop;
  HandOff.EfiEndOfHobList = Base + EndOfHobs;
  std::memcpy(Ram, &HandOff, sizeof HandOff);
  PutHob(Ram + EndOfHobs, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  return Ram;
}

const EFI_HOB_HANDOFF_INFO_TABLE *PeiCore::HandOff() {
  return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(TemporaryRam());
}

EFI_STATUS PeiCore::DoGetHobList(VOID **HobList) {
  if (HobList == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *HobList = TemporaryRam();
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoCreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  if (auto Fault = B.ServiceFault("PeiServices.CreateHob")) {
    return *Fault;
  }
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *Base = TemporaryRam();
  // HOB lengths are whole multiples of 8 (one that would round past 16 bits cannot be).
  const size_t Rounded = (Length + kHobAlign - 1) & ~(kHobAlign - 1);
  if (Rounded > 0xFFFF || FreeTop - FreeBottom < Rounded) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t *At = Base + EndOfHobs;
  std::memset(At, 0, Rounded);
  PutHob(At, Type, (UINT16)Rounded);
  EndOfHobs += Rounded;
  FreeBottom += Rounded;
  PutHob(Base + EndOfHobs, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  // The hand-off HOB tells a reader where the list ends and what memory is left; the
  // core keeps its own account, so an image that scribbles there misleads only itself.
  auto *HandOff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Base);
  HandOff->EfiEndOfHobList = (uint64_t)(uintptr_t)(Base + EndOfHobs);
  HandOff->EfiFreeMemoryBottom = (uint64_t)(uintptr_t)(Base + FreeBottom);
  *Hob = At;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoAllocatePool(uint64_t Size, VOID **Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Pool is a memory-pool HOB: its size must fit a HOB's 16-bit length.
  if (Size > 0xFFFF - sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Hob = nullptr;
  EFI_STATUS Status = DoCreateHob(EFI_HOB_TYPE_MEMORY_POOL, (UINT16)(Size + sizeof(EFI_HOB_GENERIC_HEADER)), &Hob);
  if (!EFI_ERROR(Status)) {
    *Buffer = static_cast<uint8_t *>(Hob) + sizeof(EFI_HOB_GENERIC_HEADER);
  }
  return Status;
}

EFI_STATUS PeiCore::DoAllocatePages(UINT32 MemoryType, uint64_t Pages, uint64_t *Memory) {
  if (auto Fault = B.ServiceFault("PeiServices.AllocatePages")) {
    return *Fault;
  }
  // The types PEI may allocate: reserved, loader, boot and runtime services code and
  // data, ACPI reclaim and NVS.
  static constexpr UINT32 kAllowed[] = {0, 1, 2, 3, 4, 5, 6, 9, 10};
  if (Memory == nullptr || std::find(std::begin(kAllowed), std::end(kAllowed), MemoryType) == std::end(kAllowed)) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *Base = TemporaryRam();
  // The pages come off the top; their memory-allocation HOB comes off the bottom.
  constexpr size_t kAllocationHob = 48;
  if (Pages > (FreeTop - FreeBottom) / kPageSize || FreeTop - Pages * kPageSize < FreeBottom + kAllocationHob) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Hob = nullptr;
  FreeTop -= Pages * kPageSize;
  if (EFI_STATUS Status = DoCreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, kAllocationHob, &Hob); EFI_ERROR(Status)) {
    FreeTop += Pages * kPageSize;
    return Status;
  }
  const uint64_t Address = (uint64_t)(uintptr_t)(Base + FreeTop), Length = Pages * kPageSize;
  // The allocation HOB: a name (none), the range and the memory type.
  std::memcpy(static_cast<uint8_t *>(Hob) + 24, &Address, 8);
  std::memcpy(static_cast<uint8_t *>(Hob) + 32, &Length, 8);
  std::memcpy(static_cast<uint8_t *>(Hob) + 40, &MemoryType, 4);
  reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Base)->EfiFreeMemoryTop = Address;
  *Memory = Address;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoInstallPeiMemory(uint64_t Begin, uint64_t Length) {
  if (Length == 0 || Begin + Length < Begin) {
    return EFI_INVALID_PARAMETER;
  }
  // The core would move to this memory once the PEIM that found it returns; the
  // simulated PEI ends with its dispatch, so the range is what is kept.
  Permanent = {Begin, Length};
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoReportStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId) {
  // The simulator is the platform's status-code listener: every code is kept.
  Codes.push_back({Type, Value, Instance, CallerId ? std::optional<EFI_GUID>(*CallerId) : std::nullopt});
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoResetSystem() {
  // The platform resets through the chipset's reset-control register; on a board
  // that has one the write ends the boot and this never returns.
  B.IoWrite(0xCF9, 1, 0x06);
  return EFI_DEVICE_ERROR;
}

// --- volumes

void PeiCore::AddVolume(uint64_t Address, std::span<const uint8_t> Bytes, uint64_t FlashOffset) {
  std::string Why;
  std::optional<peivolume::Volume> View = peivolume::OpenVolume(Bytes, FlashOffset, Why);
  if (!View) {
    throw std::runtime_error(Why);
  }
  VolumeList.push_back({Address, *View});
}

const PeiCore::VolumeRecord *PeiCore::VolumeOf(uint64_t Address) const {
  for (const VolumeRecord &V : VolumeList) {
    if (V.Address == Address) {
      return &V;
    }
  }
  return nullptr;
}

std::optional<peivolume::File> PeiCore::FileOf(uint64_t Address, const VolumeRecord *&Volume) const {
  for (const VolumeRecord &V : VolumeList) {
    if (Address > V.Address && Address - V.Address < V.View.Bytes.size()) {
      Volume = &V;
      return peivolume::FileAt(V.View, (size_t)(Address - V.Address));
    }
  }
  return std::nullopt;
}

void PeiCore::NoteProblem(const std::string &Line) {
  if (!Line.empty() && std::find(WalkProblems.begin(), WalkProblems.end(), Line) == WalkProblems.end()) {
    WalkProblems.push_back(Line);
  }
}

EFI_STATUS PeiCore::DoFfsFindNextVolume(UINTN Instance, uint64_t *Volume) {
  if (Volume == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance >= VolumeList.size()) {
    return EFI_NOT_FOUND;
  }
  *Volume = VolumeList[Instance].Address;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoFfsFindNextFile(UINT8 SearchType, uint64_t Volume, uint64_t *File) {
  const VolumeRecord *V = VolumeOf(Volume);
  if (File == nullptr || V == nullptr) {
    return File == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  std::optional<size_t> After;
  if (*File != 0) {
    // The file to start after must be one of this volume's.
    const VolumeRecord *Of = nullptr;
    if (!FileOf(*File, Of) || Of != V) {
      return EFI_NOT_FOUND;
    }
    After = (size_t)(*File - Volume);
  }
  std::string Problem;
  std::optional<peivolume::File> Next = peivolume::NextFile(V->View, After, SearchType, Problem);
  NoteProblem(Problem);
  if (!Next) {
    return EFI_NOT_FOUND;
  }
  *File = Volume + Next->Offset;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoFfsFindSectionData(UINT8 SectionType, uint64_t File, uint64_t *Data) {
  const VolumeRecord *V = nullptr;
  std::optional<peivolume::File> F = FileOf(File, V);
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!F) {
    return EFI_NOT_FOUND;
  }
  std::optional<peivolume::Section> S = peivolume::FindSection(V->View, *F, SectionType);
  if (!S) {
    return EFI_NOT_FOUND;
  }
  *Data = V->Address + S->Offset;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoFfsFindFileByName(const EFI_GUID *Name, uint64_t Volume, uint64_t *File) {
  if (Name == nullptr || File == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // No volume handle: every volume, in order.
  for (const VolumeRecord &V : VolumeList) {
    if (Volume != 0 && V.Address != Volume) {
      continue;
    }
    std::optional<size_t> After;
    std::string Problem;
    while (std::optional<peivolume::File> F = peivolume::NextFile(V.View, After, peivolume::kFileTypeAll, Problem)) {
      if (F->Name == *Name) {
        *File = V.Address + F->Offset;
        return EFI_SUCCESS;
      }
      After = F->Offset;
    }
    NoteProblem(Problem);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::DoFfsGetFileInfo(uint64_t File, EFI_GUID &Name, UINT8 &Type, UINT32 &Attributes, uint64_t &Data,
                                     UINT32 &Size) {
  const VolumeRecord *V = nullptr;
  std::optional<peivolume::File> F = FileOf(File, V);
  if (!F) {
    return EFI_INVALID_PARAMETER;
  }
  Name = F->Name;
  Type = F->Type;
  // The FFS attributes as a file's attributes: its data alignment (bits 5..3 of the
  // header's attributes) in the low bits.
  Attributes = (F->Attributes >> 3) & 0x7;
  Data = V->Address + F->Offset + F->HeaderSize;
  Size = (UINT32)(F->Size - F->HeaderSize);
  return EFI_SUCCESS;
}

std::vector<uint64_t> PeiCore::Dispatch(const std::function<void(uint64_t, const EFI_GUID &)> &Start) {
  static const std::vector<uint8_t> kTrue = {depex::True, depex::End};
  std::vector<uint64_t> Started;
  for (bool Ran = true; Ran;) {
    Ran = false;
    for (size_t Index = 0; Index < VolumeList.size(); Index++) {
      const uint64_t Volume = VolumeList[Index].Address;
      for (uint64_t File = 0; DoFfsFindNextFile(peivolume::kFileTypeAll, Volume, &File) == EFI_SUCCESS;) {
        const VolumeRecord *V = nullptr;
        std::optional<peivolume::File> F = FileOf(File, V);
        if (!F || (F->Type != peivolume::kFileTypePeim && F->Type != peivolume::kFileTypeCombinedPeimDriver) ||
            std::find(Started.begin(), Started.end(), File) != Started.end()) {
          continue;
        }
        // The expression is read where it lies now, not from an earlier copy.
        std::optional<peivolume::Section> Depex = peivolume::FindSection(V->View, *F, peivolume::kSectionPeiDepex);
        std::span<const uint8_t> Bytes =
            Depex ? V->View.Bytes.subspan(Depex->Offset, Depex->Size) : std::span<const uint8_t>(kTrue);
        std::string Error;
        std::optional<depex::Program> Program = depex::Parse(Bytes, depex::Grammar::Pei, Error);
        if (!Program || !depex::Evaluate(*Program, [&](const EFI_GUID &G) { return HasPpi(G); })) {
          continue;
        }
        Started.push_back(File);
        Ran = true;
        Start(File, F->Name);
      }
    }
  }
  return Started;
}

EFI_STATUS PeiCore::DoPciCfg(bool Write, EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                             VOID *Buffer) {
  if (auto Fault = B.ServiceFault(Write ? "PciCfg.Write" : "PciCfg.Read")) {
    if (!Write) {
      B.Faults().NoteFailedRead(AccessKind::Pci, Address);
    }
    return *Fault;
  }
  if (Buffer == nullptr || Width > EfiPeiPciCfgWidthUint32) {
    return EFI_INVALID_PARAMETER;
  }
  unsigned Bytes = 1u << Width;
  uint32_t Value = 0;
  if (Write) {
    std::memcpy(&Value, Buffer, Bytes);
    B.PciWrite(Address, Bytes, Value);
  } else {
    B.PciRead(Address, Bytes, Value);
    std::memcpy(Buffer, &Value, Bytes);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data) {
  if (auto Fault = B.ServiceFault("ReadOnlyVariable.GetVariable")) {
    return *Fault;
  }
  return B.Variables().Read(Name, Guid, Attributes, DataSize, Data);
}

// This board's PEI runs in 32-bit protected mode: a PEIM of another machine type is
// refused before it is loaded, as the reference PEI core refuses an unsupported one.
void PeiCore::CheckPeimMachine(const std::string &Name, uint64_t Address) const {
  for (const VolumeRecord &V : VolumeList) {
    if (Address < V.Address || Address - V.Address >= V.View.Bytes.size()) {
      continue;
    }
    std::span<const uint8_t> Image = V.View.Bytes.subspan((size_t)(Address - V.Address));
    auto Read = [&](size_t At, size_t Width) -> std::optional<uint32_t> {
      if (At + Width > Image.size()) {
        return std::nullopt;
      }
      uint32_t Value = 0;
      std::memcpy(&Value, Image.data() + At, Width);
      return Value;
    };
    std::optional<uint32_t> Machine;
    if (Read(0, 2) == 0x5A4Du) { // "MZ"
      std::optional<uint32_t> Pe = Read(0x3C, 4);
      if (Pe && *Pe < Image.size() && Read(*Pe, 4) == 0x00004550u) {
        Machine = Read(*Pe + 4, 2);
      }
    } else if (Read(0, 2) == 0x5A56u) { // "VZ": a TE image
      Machine = Read(2, 2);
    }
    if (Machine && *Machine != 0x14C) {
      char Text[96];
      std::snprintf(Text, sizeof Text, " at 0x%llX in flash: machine type 0x%X%s, not IA32; a PEIM is not started",
                    (unsigned long long)Address, *Machine, *Machine == 0x8664 ? " (x64)" : "");
      throw std::runtime_error(Name + Text);
    }
    return;
  }
}

EFI_STATUS PeiCore::LoadAndStart(const std::string &Name, const ImageSource &Source,
                                 const std::string &EntrySymbol, uint64_t FileHandle) {
  if (Source.InFlash()) {
    CheckPeimMachine(Name, Source.FlashAddress);
  }
  const LoadedImage &Image = Images.Load(Name, Source, EntrySymbol);
  auto Entry = reinterpret_cast<PEIM_ENTRY_POINT>(Image.Entry);
  // A PEIM's file handle is its FFS file header; one started without a volume gets
  // its image handle instead (our PEIMs never look at it).
  EFI_PEI_FILE_HANDLE Handle = FileHandle != 0 ? reinterpret_cast<EFI_PEI_FILE_HANDLE>((uintptr_t)FileHandle) : Image.Handle;
  EFI_STATUS Status = B.AsImage(Name, [&] { return CallImage(Entry, Handle, Services()); });
  ProcessDispatchNotifications();
  return Status;
}

} // namespace sim
