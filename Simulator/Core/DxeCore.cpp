/*
 * Simulates a DXE core for firmware images: builds the system, boot, runtime and DXE services
 * tables and backs them with a protocol database, pool, events, variables, key input and PCI
 * access. An image calls a table entry; the thunk behind it finds the one current core and, for
 * most services, runs the matching method as the calling image, where an injected fault can
 * replace the real result. Handles, installs, events and the call log are kept as growing lists,
 * which lets Save note their sizes and Rollback cut them back. LoadAndStart loads an image, gives
 * it a handle and calls its entry point.
 */
#include "DxeCore.h"
#include "Dispatcher.h"
#include "ImageCall.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// The tables hold plain function pointers with no context argument, so the thunks can reach a core
// only through this global. The constructor sets it and the destructor clears it, which is why two
// cores cannot exist together.
DxeCore *gCurrent = nullptr;
const EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT_VALUE;

// Throws rather than returning a status, because a table used without a core is an error in the
// simulation and not something an image should handle.
DxeCore &Core() {
  if (gCurrent == nullptr) {
    throw std::logic_error("a boot service was called with no simulated core");
  }
  return *gCurrent;
}

// Serves a call as the image whose code made it, so what the service does on the
// caller's behalf (and the record of the call) is the caller's.
#define AS_CALLER(Expr) \
  Core().GetBoard().AsCaller(__builtin_return_address(0), [&] { return Expr; })

EFI_TPL EFIAPI ThunkRaiseTpl(EFI_TPL NewTpl) { return Core().RaiseTpl(NewTpl); }
VOID EFIAPI ThunkRestoreTpl(EFI_TPL OldTpl) { Core().RestoreTpl(OldTpl); }
// AS_CALLER takes the return address of the function it is expanded in, so it has to stand
// directly in the thunk that the image calls. Moved into a shared helper, it would see the thunk's
// address instead of the image's.
EFI_STATUS EFIAPI ThunkAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return AS_CALLER(Core().AllocatePool(Type, Size, Buffer));
}
EFI_STATUS EFIAPI ThunkFreePool(VOID *Buffer) { return AS_CALLER(Core().FreePool(Buffer)); }
// CreateEvent is CreateEventEx without a group. The service name is passed along so that a fault
// set for "CreateEvent" applies here and one set for "CreateEventEx" does not.
EFI_STATUS EFIAPI ThunkCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify,
                                   VOID *Context, EFI_EVENT *Event) {
  return AS_CALLER(Core().CreateEventEx(Type, Tpl, Notify, Context, nullptr, Event, "CreateEvent"));
}
EFI_STATUS EFIAPI ThunkSignalEvent(EFI_EVENT Event) { return AS_CALLER(Core().SignalEvent(Event)); }
EFI_STATUS EFIAPI ThunkCloseEvent(EFI_EVENT) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ThunkInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Guid,
                                                EFI_INTERFACE_TYPE Type, VOID *Interface) {
  return AS_CALLER(Core().InstallProtocolInterface(Handle, Guid, Type, Interface));
}
EFI_STATUS EFIAPI ThunkHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  return AS_CALLER(Core().HandleProtocol(Handle, Guid, Interface));
}
EFI_STATUS EFIAPI ThunkLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid,
                                          VOID *Key, UINTN *Count, EFI_HANDLE **Buffer) {
  return AS_CALLER(Core().LocateHandleBuffer(Type, Guid, Key, Count, Buffer));
}
EFI_STATUS EFIAPI ThunkLocateProtocol(const EFI_GUID *Guid, VOID *Registration, VOID **Interface) {
  return AS_CALLER(Core().LocateProtocol(Guid, Registration, Interface));
}
EFI_STATUS EFIAPI ThunkCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify,
                                     const VOID *Context, const EFI_GUID *Group,
                                     EFI_EVENT *Event) {
  return AS_CALLER(Core().CreateEventEx(Type, Tpl, Notify, Context, Group, Event));
}
EFI_STATUS EFIAPI ThunkGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                   UINTN *DataSize, VOID *Data) {
  return AS_CALLER(Core().GetVariable(Name, Guid, Attributes, DataSize, Data));
}
// The attributes are not used. The fault is looked up before Name, Guid or Data is touched, so an
// injected failure leaves the store as it was. The data bytes are copied into a vector, so the
// caller may reuse its buffer afterwards.
EFI_STATUS EFIAPI ThunkSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32, UINTN Size,
                                   VOID *Data) {
  if (auto Fault = Core().GetBoard().ServiceFault("SetVariable")) {
    return *Fault;
  }
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  Core().SetVariable(std::u16string(Name), *Guid, std::vector<uint8_t>(Bytes, Bytes + Size));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ThunkReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  return AS_CALLER(Core().ReadKeyStroke(Key));
}
EFI_STATUS EFIAPI ThunkInputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ThunkPciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *,
                               EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                               UINTN Count, VOID *Buffer) {
  return AS_CALLER(Core().RootBridgePci(false, Width, Address, Count, Buffer));
}
EFI_STATUS EFIAPI ThunkPciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *,
                                EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                                UINTN Count, VOID *Buffer) {
  return AS_CALLER(Core().RootBridgePci(true, Width, Address, Count, Buffer));
}
EFI_STATUS EFIAPI ThunkDispatch(VOID) { return AS_CALLER(Core().Dispatch()); }
// Schedule and Trust share one core method, and the last argument selects between them.
EFI_STATUS EFIAPI ThunkSchedule(EFI_HANDLE Volume, const EFI_GUID *File) {
  return AS_CALLER(Core().Schedule(Volume, File, false));
}
EFI_STATUS EFIAPI ThunkTrust(EFI_HANDLE Volume, const EFI_GUID *File) {
  return AS_CALLER(Core().Schedule(Volume, File, true));
}

const EFI_GUID kPciRootBridgeIo = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;
// The architectural protocol that says the runtime variable services work; like every
// architectural protocol its interface is NULL (the services are in the tables).
const EFI_GUID kVariableArch = {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

} // namespace

DxeCore *DxeCore::Current() { return gCurrent; }

// Fills the tables first and installs the protocols last. The tables are members and point at one
// another (St at Bs, Rs, ConIn and Configuration), so the core has to stay at one address for as
// long as images use them.
DxeCore::DxeCore(Board &Board_) : B(Board_), Images(Board_) {
  if (gCurrent != nullptr) {
    throw std::logic_error("only one simulated DXE core at a time");
  }
  gCurrent = this;

  // Written as a little-endian number: the lowest byte, 0x42, is the 'B' and comes first in
  // memory.
  Bs.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
  Bs.Hdr.HeaderSize = sizeof Bs;
  Bs.RaiseTPL = ThunkRaiseTpl;
  Bs.RestoreTPL = ThunkRestoreTpl;
  Bs.AllocatePool = ThunkAllocatePool;
  Bs.FreePool = ThunkFreePool;
  Bs.CreateEvent = ThunkCreateEvent;
  Bs.SignalEvent = ThunkSignalEvent;
  Bs.CloseEvent = ThunkCloseEvent;
  Bs.InstallProtocolInterface = ThunkInstallProtocolInterface;
  Bs.HandleProtocol = ThunkHandleProtocol;
  Bs.LocateHandleBuffer = ThunkLocateHandleBuffer;
  Bs.LocateProtocol = ThunkLocateProtocol;
  Bs.CreateEventEx = ThunkCreateEventEx;

  Rs.Hdr.Signature = 0x56524553544e5552ULL; // "RUNTSERV"
  Rs.Hdr.HeaderSize = sizeof Rs;
  Rs.GetVariable = ThunkGetVariable;
  Rs.SetVariable = ThunkSetVariable;

  ConIn.Reset = ThunkInputReset;
  ConIn.ReadKeyStroke = ThunkReadKeyStroke;

  St.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
  St.Hdr.HeaderSize = sizeof St;
  St.ConIn = &ConIn;
  St.BootServices = &Bs;
  St.RuntimeServices = &Rs;

  Ds.Hdr.Signature = kDxeServicesSignature;
  // The major version is in the upper 16 bits and the minor version, in tenths times ten, in the
  // lower: 1 and 70 give 0x00010046, read as 1.7.
  Ds.Hdr.Revision = (1 << 16) | 70; // the platform initialization specification's 1.7
  Ds.Hdr.HeaderSize = sizeof Ds;
  Ds.Dispatch = ThunkDispatch;
  Ds.Schedule = ThunkSchedule;
  Ds.Trust = ThunkTrust;
  // Images find the DXE services by searching the configuration table for this GUID.
  // NumberOfTableEntries has to match the number of entries filled in here.
  Configuration[0] = {kDxeServicesTableGuid, &Ds};
  St.NumberOfTableEntries = 1;
  St.ConfigurationTable = Configuration;
  TableExports.emplace_back(&St, sizeof St, true);
  TableExports.emplace_back(&Ds, sizeof Ds, false);
  TableExports.emplace_back(Configuration, sizeof Configuration, false);
  TableExports.emplace_back(&Bs, sizeof Bs, true);
  TableExports.emplace_back(&Rs, sizeof Rs, true);
  TableExports.emplace_back(&ConIn, sizeof ConIn, true);

  RootBridgeIo.Pci.Read = ThunkPciRead;
  RootBridgeIo.Pci.Write = ThunkPciWrite;
  Install(NewHandle("PciRootBridge"), kPciRootBridgeIo, &RootBridgeIo);
  Install(NewHandle("VariableServices"), kVariableArch, nullptr);
  // The core plays every other architectural service too (CPU, timer, BDS, reset, the
  // real-time clock, ...): a driver without a dependency section finds them all.
  EFI_HANDLE Arch = NewHandle("ArchitecturalProtocols");
  for (const EFI_GUID &Guid : ArchitecturalProtocols()) {
    // The variable protocol already has a handle of its own from the line above the loop. Install
    // does not look for duplicates, so without this test the protocol would be listed on two
    // handles.
    if (!(Guid == kVariableArch)) {
      Install(Arch, Guid, nullptr);
    }
  }
}

// Without a dispatcher the answer is the same as when nothing could run. The call is logged after
// the dispatch returns, so calls logged by the drivers it started come before it in CallLog.
EFI_STATUS DxeCore::Dispatch() {
  EFI_STATUS Status = Dispatcher != nullptr ? Dispatcher->Dispatch() : EFI_NOT_FOUND;
  LogCall("Dispatch", nullptr, Status);
  return Status;
}

// Serves both Schedule and Trust. File is dereferenced only after the null check, and the volume
// must be the board's own. The extra test of Volume against null matters before VolumeHandle has
// run: a null Volume_ would otherwise compare equal to the unset handle and be accepted.
EFI_STATUS DxeCore::Schedule(EFI_HANDLE Volume_, const EFI_GUID *File, bool TrustIt) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (File == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Dispatcher != nullptr && Volume_ == Volume && Volume != nullptr) {
    Status = TrustIt ? Dispatcher->Trust(*File) : Dispatcher->Schedule(*File);
  }
  LogCall(TrustIt ? "Trust" : "Schedule", File, Status);
  return Status;
}

DxeCore::~DxeCore() {
  // Only buffers that came from malloc go to std::free. Those listed in RouterPool belong to the
  // router's allocator and must not be passed to it.
  for (auto &[Pointer, Size] : Pool) {
    if (RouterPool.count(Pointer) == 0) {
      std::free(Pointer);
    }
  }
  gCurrent = nullptr;
}

// ---------------------------------------------------------------------------
// Protocol database

EFI_HANDLE DxeCore::NewHandle(const std::string &Name) {
  // The handle an image sees is the address of this heap record. Handles owns the record through a
  // unique_ptr, so the address stays valid when the vector grows, until Rollback or the destructor
  // drops it.
  Handles.push_back(std::make_unique<HandleRecord>());
  Handles.back()->Name = Name;
  return Handles.back().get();
}

// For interfaces that belong to the core rather than to an image. Add has just appended an empty
// export, and back() is therefore the slot of this very install; nothing may be added between the
// two lines.
void DxeCore::Install(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface, size_t Bytes, bool SmmRecord) {
  Add(Handle, Guid, Interface);
  InstallExports.back() = ScopedExport(Interface, Bytes, true, true, SmmRecord);
}

// Records the protocol twice: on its handle, for lookups by handle, and in Installs, for lookups
// in install order. Handle is cast without a check, so it must come from NewHandle;
// InstallProtocolInterface verifies an image's handle before calling here.
void DxeCore::Add(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  auto *Record = static_cast<HandleRecord *>(Handle);
  Record->Interfaces.emplace_back(Guid, Interface);
  Installs.push_back({Guid, Record, Interface});
  // An empty entry keeps InstallExports the same length as Installs. Rollback truncates both to
  // one count, which works only while they match index by index.
  InstallExports.emplace_back();
}

// Tests for the install record, not the interface, because architectural protocols are installed
// with a null interface. Find returns nullptr both for those and for a protocol that is absent.
bool DxeCore::Has(const EFI_GUID &Guid) const {
  return !Hidden.count(Guid) && std::any_of(Installs.begin(), Installs.end(),
                                            [&](const InstallRecord &I) { return I.Guid == Guid; });
}

// When several handles carry the protocol, the one installed first wins.
void *DxeCore::Find(const EFI_GUID &Guid) const {
  if (Hidden.count(Guid)) {
    return nullptr;
  }
  for (const InstallRecord &I : Installs) {
    if (I.Guid == Guid) {
      return I.Interface;
    }
  }
  return nullptr;
}

// Looks for this exact pair of GUID and interface, and unlike Has and Find it does not consult
// Hidden.
bool DxeCore::Installed(const EFI_GUID &Guid, const void *Interface) const {
  for (const InstallRecord &I : Installs) {
    if (I.Guid == Guid && I.Interface == Interface) {
      return true;
    }
  }
  return false;
}

void *DxeCore::FindOnHandle(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  if (Hidden.count(Guid)) {
    return nullptr;
  }
  // Compares the handle with the known records instead of casting it, so a stale or invented
  // handle gives nullptr and is not dereferenced.
  for (const auto &Record : Handles) {
    if (Record.get() == Handle) {
      for (const auto &[G, Interface] : Record->Interfaces) {
        if (G == Guid) {
          return Interface;
        }
      }
    }
  }
  return nullptr;
}

// Returns handles in the order in which they first received the protocol, each once, even if a
// handle has several install records for the GUID. A hidden GUID gives an empty list.
std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID &Guid) const {
  std::vector<EFI_HANDLE> Out;
  if (Hidden.count(Guid)) {
    return Out;
  }
  for (const InstallRecord &I : Installs) {
    if (I.Guid == Guid && std::find(Out.begin(), Out.end(), I.Handle) == Out.end()) {
      Out.push_back(I.Handle);
    }
  }
  return Out;
}

std::string DxeCore::HandleName(EFI_HANDLE Handle) const {
  for (const auto &Record : Handles) {
    if (Record.get() == Handle) {
      return Record->Name;
    }
  }
  return "?";
}

std::vector<ServiceCall> DxeCore::CallsTo(const std::string &Service) const {
  std::vector<ServiceCall> Out;
  for (const ServiceCall &C : CallLog) {
    if (C.Service == Service) {
      Out.push_back(C);
    }
  }
  return Out;
}

// The record is credited to the board's current image, so this has to run while the service is
// still being served as its caller. A null Guid is allowed, for services that take none.
void DxeCore::LogCall(const std::string &Service, const EFI_GUID *Guid, EFI_STATUS Status) {
  ServiceCall Call;
  Call.Service = Service;
  Call.Image = B.CurrentImage();
  if (Guid != nullptr) {
    std::memcpy(&Call.Guid, Guid, sizeof Call.Guid); // an image may hand an unaligned GUID
  }
  Call.Status = Status;
  CallLog.push_back(Call);
}

// Services call this before looking at their arguments and return at once if it yields a status,
// leaving their outputs unwritten. It logs the faulted call itself because that early return skips
// the service's own LogCall; each such call therefore still leaves one record.
std::optional<EFI_STATUS> DxeCore::LoggedFault(const std::string &Service, const EFI_GUID *Guid) {
  std::optional<EFI_STATUS> Fault = B.ServiceFault(Service);
  if (Fault) {
    LogCall(Service, Guid, *Fault);
  }
  return Fault;
}

// A null *Handle asks for a new handle, which is named after the calling image and written back
// through Handle.
EFI_STATUS DxeCore::InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Guid,
                                             EFI_INTERFACE_TYPE Type, VOID *Interface) {
  if (auto Fault = LoggedFault("InstallProtocolInterface", Guid)) {
    return *Fault;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Handle == nullptr || Guid == nullptr || Type != EFI_NATIVE_INTERFACE) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    if (*Handle == nullptr) {
      *Handle = NewHandle(B.CurrentImage());
    }
    bool Known = std::any_of(Handles.begin(), Handles.end(),
                             [&](const auto &R) { return R.get() == *Handle; });
    // Add casts the handle blindly, so one that is not in Handles has to be refused here.
    if (!Known) {
      Status = EFI_INVALID_PARAMETER;
    } else if (FindOnHandle(*Handle, *Guid) != nullptr) {
      Status = ENCODE_ERROR(20); // EFI_ALREADY_STARTED
    } else {
      Add(*Handle, *Guid, Interface); // the image's own record: nothing to export
    }
  }
  LogCall("InstallProtocolInterface", Guid, Status);
  return Status;
}

// A null Guid, an unknown handle and a missing protocol all give EFI_UNSUPPORTED. Interface, if
// given, is set to nullptr in those cases, so the caller does not keep an old pointer.
EFI_STATUS DxeCore::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  if (auto Fault = LoggedFault("HandleProtocol", Guid)) {
    return *Fault;
  }
  void *Found = Guid ? FindOnHandle(Handle, *Guid) : nullptr;
  EFI_STATUS Status = Found ? EFI_SUCCESS : EFI_UNSUPPORTED;
  if (Interface != nullptr) {
    *Interface = Found;
  }
  LogCall("HandleProtocol", Guid, Status);
  return Status;
}

// Only the search by protocol is supported, and the search key is ignored. Buffer and Count are
// written only on success.
EFI_STATUS DxeCore::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *,
                                       UINTN *Count, EFI_HANDLE **Buffer) {
  if (auto Fault = LoggedFault("LocateHandleBuffer", Guid)) {
    return *Fault;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Type != ByProtocol || Guid == nullptr || Count == nullptr || Buffer == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    std::vector<EFI_HANDLE> Found = HandlesWith(*Guid);
    if (Found.empty()) {
      Status = EFI_NOT_FOUND;
    } else {
      VOID *Array = nullptr;
      // The array comes from the simulated pool, so the caller returns it with FreePool and it
      // counts in LiveBytes until then. Three handles of 8 bytes take 24 bytes. The allocation has
      // its own entry in CallLog, ahead of this call's, and a fault set for AllocatePool fails
      // this service too.
      Status = AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Array);
      if (!EFI_ERROR(Status)) {
        std::memcpy(Array, Found.data(), Found.size() * sizeof(EFI_HANDLE));
        *Buffer = static_cast<EFI_HANDLE *>(Array);
        *Count = Found.size();
      }
    }
  }
  LogCall("LocateHandleBuffer", Guid, Status);
  return Status;
}

// The registration argument is ignored: each call searches from the first install again.
EFI_STATUS DxeCore::LocateProtocol(const EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (auto Fault = LoggedFault("LocateProtocol", Guid)) {
    return *Fault;
  }
  // An image may hand an unaligned GUID: it is read by bytes.
  EFI_GUID Wanted{};
  if (Guid != nullptr) {
    std::memcpy(&Wanted, Guid, sizeof Wanted);
  }
  void *Found = Guid ? Find(Wanted) : nullptr;
  EFI_STATUS Status = Found ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (Interface != nullptr) {
    *Interface = Found;
  }
  LogCall("LocateProtocol", Guid, Status);
  return Status;
}

// ---------------------------------------------------------------------------
// TPL

EFI_TPL DxeCore::RaiseTpl(EFI_TPL NewTpl) {
  // Returns the previous level, which the caller hands back to RestoreTpl. A request for a lower
  // level is noted in TplErrorLog but still carried out, so the run goes on and the mistake can be
  // reported afterwards.
  EFI_TPL Old = CurrentTpl;
  if (NewTpl < CurrentTpl) {
    // Lowering through RaiseTPL is a caller bug the real core would not survive.
    TplErrorLog.push_back(B.CurrentImage() + ": RaiseTPL from " + std::to_string(CurrentTpl) +
                          " to " + std::to_string(NewTpl));
  }
  CurrentTpl = NewTpl;
  // The board keeps its own copy of the level; it has to change together with CurrentTpl.
  B.SetTpl(NewTpl);
  return Old;
}

// Sets the level as given, without comparing it with the current one. Notifications raised by this
// core do not wait for the drop: SignalEvent and SignalGroup run them directly.
void DxeCore::RestoreTpl(EFI_TPL OldTpl) {
  CurrentTpl = OldTpl;
  B.SetTpl(OldTpl);
}

// ---------------------------------------------------------------------------
// Pool

EFI_STATUS DxeCore::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  // Tries the image router first when there is one and malloc otherwise. Exactly 4 GiB still
  // passes the size check; one byte more does not.
  if (auto Fault = LoggedFault("AllocatePool", nullptr)) {
    return *Fault;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Buffer == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Size > (1ULL << 32)) {
    // Larger than this board's memory: refuse as the real pool would.
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    // With the shipping images on the emulator, pool lies where it lies in every run.
    ImageCallRouter *Router = CurrentImageCallRouter();
    // A request for zero bytes allocates one, so success yields a real address that can be freed,
    // while Pool records the size as 0. If a router exists but has no room, P stays null and the
    // call fails; there is no fallback to malloc.
    void *P = Router != nullptr ? Router->AllocatePool(Size == 0 ? 1 : Size) : nullptr;
    if (P != nullptr) {
      // Remembers which allocator owns the buffer, since Release has to return it to the same one.
      RouterPool.insert(P);
    } else if (Router == nullptr) {
      P = std::malloc(Size == 0 ? 1 : Size);
    }
    if (P == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      // A real pool hands out whatever the memory last held: code that reads what it
      // never wrote must show it.
      std::memset(P, kPoolPoison, Size == 0 ? 1 : Size);
      Pool[P] = Size;
      // An allocator may hand out an address that was freed earlier. It is live again, so it
      // leaves Freed, and no address is in both Pool and Freed.
      Freed.erase(P);
      *Buffer = P;
    }
  }
  (void)Type;
  LogCall("AllocatePool", nullptr, Status);
  return Status;
}

// Buffer is looked up in Pool before anything is released, so a bad pointer never reaches an
// allocator. Freed only serves to tell a second free from a pointer the pool did not hand out. A
// null pointer is reported as the latter.
EFI_STATUS DxeCore::FreePool(VOID *Buffer) {
  if (auto Fault = LoggedFault("FreePool", nullptr)) {
    return *Fault;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  auto It = Pool.find(Buffer);
  if (It == Pool.end()) {
    PoolErrorLog.push_back(Freed.count(Buffer) ? "double free" : "free of a pointer not from pool");
    Status = EFI_INVALID_PARAMETER;
  } else {
    Release(Buffer);
    Pool.erase(It);
    Freed.insert(Buffer);
  }
  LogCall("FreePool", nullptr, Status);
  return Status;
}

// The erase does two jobs: it tells whether the router owned the buffer and forgets it. If the
// router that owned it is no longer current, only the bookkeeping is dropped.
void DxeCore::Release(void *Buffer) {
  if (RouterPool.erase(Buffer) == 0) {
    std::free(Buffer);
  } else if (ImageCallRouter *Router = CurrentImageCallRouter()) {
    Router->FreePool(Buffer);
  }
}

// Goes through AllocatePool, so the core's own callers get the same poison, logging and injected
// faults as an image. Any failure comes back as nullptr.
VOID *DxeCore::Allocate(UINTN Size) {
  VOID *P = nullptr;
  return EFI_ERROR(AllocatePool(EfiBootServicesData, Size, &P)) ? nullptr : P;
}

void DxeCore::Free(VOID *P) { FreePool(P); }

// Adds up the sizes as requested, so a zero-byte allocation that is still live adds nothing.
size_t DxeCore::LiveBytes() const {
  size_t Total = 0;
  for (const auto &[P, Size] : Pool) {
    Total += Size;
  }
  return Total;
}

// ---------------------------------------------------------------------------
// Events

EFI_STATUS DxeCore::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                  const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event,
                                  const char *Service) {
  if (auto Fault = LoggedFault(Service, Group)) {
    return *Fault;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // An event of the notify-signal type must have a function to call; other types may leave Notify
  // null, and the signalling code skips those.
  if (Event == nullptr || ((Type & EVT_NOTIFY_SIGNAL) != 0 && Notify == nullptr)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // The record's address is the event handle. Context is kept as a bare pointer, so what it
    // points to must outlive the event, while the group GUID is copied.
    auto Record = std::make_unique<EventRecord>();
    Record->Type = Type;
    Record->Tpl = NotifyTpl;
    Record->Notify = Notify;
    Record->Context = Context;
    if (Group != nullptr) {
      Record->Group = *Group;
    }
    // Kept so that the notify function later runs as the image that created the event, whoever
    // signals it.
    Record->Image = B.CurrentImage();
    *Event = Record.get();
    Events.push_back(std::move(Record));
  }
  LogCall("CreateEventEx", Group, Status);
  return Status;
}

// The notify function runs before this returns, at the event's own TPL, and the old level is
// restored after it. Signalling an event that belongs to a group signals the whole group,
// including its other members. An unknown handle gives EFI_INVALID_PARAMETER.
EFI_STATUS DxeCore::SignalEvent(EFI_EVENT Event) {
  if (auto Fault = B.ServiceFault("SignalEvent")) {
    return *Fault;
  }
  for (const auto &Record : Events) {
    if (Record.get() == Event) {
      if (Record->Group) {
        SignalGroup(*Record->Group);
      } else if (Record->Notify != nullptr) {
        EFI_TPL Old = RaiseTpl(Record->Tpl);
        B.AsImage(Record->Image,
                  [&] { CallImage(Record->Notify, Event, const_cast<VOID *>(Record->Context)); });
        RestoreTpl(Old);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

void DxeCore::SignalGroup(const EFI_GUID &Group) {
  // Registration order; notify functions that register more events do not see them
  // run in this signal.
  size_t Count = Events.size();
  // Goes by index because a notify function may create events and make the vector reallocate,
  // which would invalidate iterators. With 3 events at the start, a fourth added by the first one
  // is not reached.
  for (size_t Index = 0; Index < Count; Index++) {
    // Refers to the heap record and not to its slot in the vector, so it stays valid if Events
    // grows during the call.
    EventRecord &Record = *Events[Index];
    if (Record.Group && *Record.Group == Group && Record.Notify != nullptr) {
      EFI_TPL Old = RaiseTpl(Record.Tpl);
      B.AsImage(Record.Image,
                [&] { CallImage(Record.Notify, &Record, const_cast<VOID *>(Record.Context)); });
      RestoreTpl(Old);
    }
  }
}

void DxeCore::SignalReadyToBoot() { SignalGroup(kReadyToBoot); }

// Counts members without a notify function as well, so the number can exceed the calls that
// SignalGroup makes.
size_t DxeCore::EventsInGroup(const EFI_GUID &Group) const {
  return std::count_if(Events.begin(), Events.end(),
                       [&](const auto &R) { return R->Group && *R->Group == Group; });
}

// One entry per event in registration order. An event created without a notify function
// contributes a nullptr.
std::vector<EFI_EVENT_NOTIFY> DxeCore::NotifyFunctionsInGroup(const EFI_GUID &Group) const {
  std::vector<EFI_EVENT_NOTIFY> Out;
  for (const auto &R : Events) {
    if (R->Group && *R->Group == Group) {
      Out.push_back(R->Notify);
    }
  }
  return Out;
}

// ---------------------------------------------------------------------------
// Variables

EFI_STATUS DxeCore::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                UINTN *DataSize, VOID *Data) {
  if (auto Fault = LoggedFault("GetVariable", Guid)) {
    return *Fault;
  }
  EFI_STATUS Status = B.Variables().Read(Name, Guid, Attributes, DataSize, Data);
  LogCall("GetVariable", Guid, Status);
  return Status;
}

// ---------------------------------------------------------------------------
// Console input

void DxeCore::KeyAfterPolls(std::optional<unsigned> Polls) {
  // Polls is the number of reads that find no key before one does: with 2, the first and second
  // reads return EFI_NOT_READY and the third gets the key. With nullopt no key ever arrives. Each
  // call starts the count afresh.
  KeyAt = Polls;
  KeyPollCount = 0;
  KeyTaken = false;
}

EFI_STATUS DxeCore::ReadKeyStroke(EFI_INPUT_KEY *Key) {
  if (auto Fault = B.ServiceFault("ConIn.ReadKeyStroke")) {
    return *Fault;
  }
  // The number of this read, counted from 0. Reads that ended in an injected fault returned
  // earlier and do not count.
  unsigned Poll = KeyPollCount++;
  if (!KeyAt || KeyTaken || Poll < *KeyAt) {
    return EFI_NOT_READY;
  }
  // One key, consumed by the read that sees it.
  KeyTaken = true;
  if (Key != nullptr) {
    Key->ScanCode = 0;
    Key->UnicodeChar = u' ';
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// PCI root bridge

EFI_STATUS DxeCore::RootBridgePci(bool Write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                  UINT64 Address, UINTN Count, VOID *Buffer) {
  // The fault is looked up under separate names for reads and writes. A failed read is also noted
  // with its starting address, once for the call whatever Count is, and leaves Buffer unchanged.
  if (auto Fault = B.ServiceFault(Write ? "PciRootBridgeIo.Pci.Write" : "PciRootBridgeIo.Pci.Read")) {
    if (!Write) {
      B.Faults().NoteFailedRead(AccessKind::Pci, Address);
    }
    return *Fault;
  }
  // Only the plain 8, 16 and 32-bit widths are served; 64-bit, FIFO and fill accesses have larger
  // enum values and are refused.
  if (Buffer == nullptr || Width > EfiPciWidthUint32) {
    return EFI_INVALID_PARAMETER;
  }
  // The width enum is the power of two: 0, 1 and 2 give 1, 2 and 4 bytes. With width 1, element 3
  // is at Address + 6 and at byte 6 of Buffer.
  unsigned Bytes = 1u << Width;
  auto *Data = static_cast<uint8_t *>(Buffer);
  for (UINTN Index = 0; Index < Count; Index++) {
    uint64_t At = Address + Index * Bytes;
    // Starts at zero because the copy fills only the low Bytes bytes on a little-endian host; the
    // upper ones would otherwise be undefined in a narrow write.
    uint32_t Value = 0;
    if (Write) {
      std::memcpy(&Value, Data + Index * Bytes, Bytes);
      B.PciWrite(At, Bytes, Value);
    } else {
      B.PciRead(At, Bytes, Value);
      std::memcpy(Data + Index * Bytes, &Value, Bytes);
    }
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Images

namespace {
const EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID_VALUE;
const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID_VALUE;
// Loaded-image device path, BC62157E-3E33-4FEC-9920-2D3B36D750DF
const EFI_GUID kLoadedImageDevicePath = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};
// The board's one firmware volume (a PI firmware-volume media node names it).
const EFI_GUID kBoardVolume = {
    0x8C3A51F2, 0x6E0B, 0x4D27, {0x9A, 0x41, 0x0B, 0x5E, 0x72, 0xC8, 0x13, 0x6D}};
constexpr uint8_t kMediaPiwgFwVolume = 0x07;
// The closing node is 4 bytes long, with its own length in the last two. Code below that takes 4
// off a path's size is removing or leaving out this node.
const uint8_t kEndNode[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// Appends one device path node: type, subtype, a 16-bit little-endian length that includes the
// 4-byte header, then the data. A 16-byte GUID gives length 20, stored as 0x14, 0x00.
void AppendNode(std::vector<uint8_t> &Path, uint8_t Type, uint8_t SubType,
                const std::vector<uint8_t> &Data) {
  size_t Length = 4 + Data.size();
  Path.insert(Path.end(), {Type, SubType, (uint8_t)Length, (uint8_t)(Length >> 8)});
  Path.insert(Path.end(), Data.begin(), Data.end());
}
} // namespace

// Builds the file node without a closing node. The terminating zero is part of the text, so "Ab"
// becomes 3 characters of 2 bytes and a node of 10 bytes. ImageFileFor compares against this exact
// form.
std::vector<uint8_t> DxeCore::FileNode(const std::string &Name) {
  std::vector<uint8_t> Text;
  for (char C : Name + '\0') {
    Text.insert(Text.end(), {(uint8_t)C, 0}); // UTF-16LE; image names are ASCII
  }
  std::vector<uint8_t> Node;
  AppendNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Text);
  return Node;
}

// Creates the volume on first use and returns the same handle afterwards. The path is 24 bytes, a
// 20-byte volume node and the closing node. The installed interface points into VolumePath, so the
// vector must not be changed while the handle exists.
EFI_HANDLE DxeCore::VolumeHandle() {
  if (Volume == nullptr) {
    const auto *Guid = reinterpret_cast<const uint8_t *>(&kBoardVolume);
    AppendNode(VolumePath, MEDIA_DEVICE_PATH, kMediaPiwgFwVolume,
               std::vector<uint8_t>(Guid, Guid + sizeof kBoardVolume));
    VolumePath.insert(VolumePath.end(), kEndNode, kEndNode + 4);
    Volume = NewHandle("FirmwareVolume");
    Install(Volume, kDevicePath, VolumePath.data(), VolumePath.size());
  }
  return Volume;
}

EFI_HANDLE DxeCore::NewImageHandle(const std::string &Name, const ImageSource &Source,
                                   const std::string &EntrySymbol) {
  // Has to come first: it fills VolumePath, from which the closing node is cut a few lines below.
  // On an empty vector that subtraction would be invalid.
  EFI_HANDLE Device = VolumeHandle();
  auto Record = std::make_unique<LoadedImageRecord>();
  Record->FilePath = FileNode(Name);
  Record->FilePath.insert(Record->FilePath.end(), kEndNode, kEndNode + 4);
  // The full path is the volume path without its closing node, followed by the file node and its
  // closing node, whereas FilePath is relative to the device handle.
  Record->FullPath.assign(VolumePath.begin(), VolumePath.end() - 4);
  Record->FullPath.insert(Record->FullPath.end(), Record->FilePath.begin(), Record->FilePath.end());
  EFI_LOADED_IMAGE_PROTOCOL &Loaded = Record->Protocol;
  Loaded.Revision = 0x1000;
  Loaded.SystemTable = &St;
  Loaded.DeviceHandle = Device;
  Loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Record->FilePath.data());
  Loaded.ImageCodeType = EfiBootServicesCode;
  Loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE Handle = NewHandle(Name);
  Install(Handle, kLoadedImage, &Loaded);
  Install(Handle, kLoadedImageDevicePath, Record->FullPath.data(), Record->FullPath.size());
  Record->FilePathExport = ScopedExport(Record->FilePath.data(), Record->FilePath.size(), false, false);
  // The protocol and both paths are in the heap record, so the pointers installed above survive
  // this move.
  LoadedImages.push_back(std::move(Record));
  // Keyed by name, so creating a handle for a second image of the same name replaces the entry
  // that ImageFileFor finds.
  ImageFiles[Name] = {Name, Source, EntrySymbol};
  return Handle;
}

std::optional<DxeCore::ImageFile> DxeCore::ImageFileFor(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                                        size_t MaxBytes) const {
  // Turns a device path from an image back into the file it names, accepting only the form
  // NewImageHandle builds. Without a volume no such path can exist.
  if (Path == nullptr || Volume == nullptr) {
    return std::nullopt;
  }
  auto InPool = Pool.find(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
  // If the path starts at a live pool buffer, its recorded size is the bound; otherwise the
  // caller's MaxBytes is. The checks below keep reads within it.
  size_t Limit = InPool != Pool.end() ? InPool->second : MaxBytes;
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  size_t Prefix = VolumePath.size() - 4;
  // Prefix is the 20-byte volume node. Requiring 4 more bytes ensures that the header of the next
  // node can be read.
  if (Limit < Prefix + 4 || std::memcmp(Bytes, VolumePath.data(), Prefix) != 0) {
    return std::nullopt;
  }
  const uint8_t *Node = Bytes + Prefix;
  // The length is taken from the path itself and is not used until it has been checked: at least
  // 6, for the header and a terminating zero, and small enough that the closing node fits too. For
  // "A" the node is 8 bytes and the whole path 32.
  size_t Length = Node[2] | (Node[3] << 8);
  if (Node[0] != MEDIA_DEVICE_PATH || Node[1] != MEDIA_FILEPATH_DP || Length < 6 ||
      Prefix + Length + 4 > Limit ||
      std::memcmp(Node + Length, kEndNode, 2) != 0) {
    return std::nullopt;
  }
  std::string Name;
  for (size_t At = 4; At + 1 < Length && (Node[At] | Node[At + 1]) != 0; At += 2) {
    Name += (char)Node[At];
  }
  auto It = ImageFiles.find(Name);
  // The loop above keeps only the low byte of each character and stops at the first zero.
  // Rebuilding the node and comparing it whole rejects names with non-ASCII characters or extra
  // bytes after the terminator.
  if (It == ImageFiles.end() || FileNode(Name) != std::vector<uint8_t>(Node, Node + Length)) {
    return std::nullopt;
  }
  return It->second;
}

// Lists that only grow between checkpoints are saved as a length; tables, maps and scalar state
// are copied. Pool saves addresses and sizes but not the contents of the buffers.
DxeCore::Checkpoint DxeCore::Save() const {
  Checkpoint C;
  C.Handles = Handles.size();
  C.Installs = Installs.size();
  C.Events = Events.size();
  C.Calls = CallLog.size();
  C.LoadedImages = LoadedImages.size();
  C.Images = Images.All().size();
  C.PoolErrors = PoolErrorLog.size();
  C.TplErrors = TplErrorLog.size();
  C.Pool = Pool;
  C.Freed = Freed;
  C.RouterPool = RouterPool;
  C.Hidden = Hidden;
  C.ImageFiles = ImageFiles;
  // An older handle can gain protocols after the checkpoint, so the count is saved per handle, in
  // the order of Handles.
  for (const auto &Handle : Handles) {
    C.Interfaces.push_back(Handle->Interfaces.size());
  }
  C.Volume = Volume;
  C.VolumePath = VolumePath;
  C.St = St;
  C.Bs = Bs;
  C.Rs = Rs;
  C.RootBridgeIo = RootBridgeIo;
  C.Tpl = CurrentTpl;
  C.KeyAt = KeyAt;
  C.KeyPollCount = KeyPollCount;
  C.KeyTaken = KeyTaken;
  return C;
}

void DxeCore::Rollback(const Checkpoint &C) {
  // A list shorter than at the checkpoint cannot be restored by cutting, so this is refused before
  // anything has been changed.
  if (Handles.size() < C.Handles || Installs.size() < C.Installs || Events.size() < C.Events ||
      LoadedImages.size() < C.LoadedImages) {
    throw std::logic_error("DxeCore: rollback to a checkpoint the core has lost records of");
  }
  // A buffer freed since the checkpoint cannot be brought back, as only its address and size were
  // saved.
  for (const auto &[Buffer, Size] : C.Pool) {
    if (Pool.count(Buffer) == 0) {
      throw std::logic_error("DxeCore: pool of the checkpoint was freed since; its bytes are gone");
    }
  }
  // Returns the buffers allocated since the checkpoint. This must precede the restoring of
  // RouterPool, because Release needs the current set to tell which allocator owns each one.
  for (auto It = Pool.begin(); It != Pool.end();) {
    if (C.Pool.count(It->first) == 0) {
      Release(It->first);
      It = Pool.erase(It);
    } else {
      ++It;
    }
  }
  Freed = C.Freed;
  RouterPool = C.RouterPool;
  Images.Truncate(C.Images);
  LoadedImages.resize(C.LoadedImages);
  Events.resize(C.Events);
  Installs.resize(C.Installs);
  // Cut to the same count as Installs, so that the two lists keep matching index by index.
  InstallExports.resize(C.Installs);
  Handles.resize(C.Handles);
  // Handles has already been cut to the saved count, so each index has an entry in C.Interfaces. A
  // handle that had 2 protocols and now has 3 loses the third.
  for (size_t Index = 0; Index < Handles.size(); Index++) {
    if (Handles[Index]->Interfaces.size() < C.Interfaces[Index]) {
      throw std::logic_error("DxeCore: rollback over a protocol removed since the checkpoint");
    }
    Handles[Index]->Interfaces.resize(C.Interfaces[Index]);
  }
  CallLog.resize(C.Calls);
  PoolErrorLog.resize(C.PoolErrors);
  TplErrorLog.resize(C.TplErrors);
  Hidden = C.Hidden;
  ImageFiles = C.ImageFiles;
  if (Volume != C.Volume) {
    // Made after the checkpoint: its handle is gone with the others.
    Volume = C.Volume;
    // VolumeHandle appends to this vector, so it has to be empty again; otherwise the next call
    // would build a path with two volume nodes.
    VolumePath = C.VolumePath;
  }
  St = C.St;
  Bs = C.Bs;
  Rs = C.Rs;
  RootBridgeIo = C.RootBridgeIo;
  CurrentTpl = C.Tpl;
  // The board's copy of the level has to follow CurrentTpl, as in RaiseTpl.
  B.SetTpl(C.Tpl);
  KeyAt = C.KeyAt;
  KeyPollCount = C.KeyPollCount;
  KeyTaken = C.KeyTaken;
}

EFI_STATUS DxeCore::LoadAndStart(const std::string &Name, const ImageSource &Source,
                                 const std::string &EntrySymbol, EFI_HANDLE *ImageHandle) {
  // Loading comes before the handle is made, so an exception from Load leaves no handle or
  // loaded-image record behind.
  const LoadedImage &Image = Images.Load(Name, Source, EntrySymbol);
  EFI_HANDLE Handle = NewImageHandle(Name, Source, EntrySymbol);
  // Written before the entry point runs, so the caller's variable already holds the handle while
  // the image executes.
  if (ImageHandle != nullptr) {
    *ImageHandle = Handle;
  }
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Image.Entry);
  // Runs the entry point as the image itself, with its handle and the system table as arguments,
  // and returns the image's own status.
  return B.AsImage(Name, [&] { return CallImage(Entry, Handle, &St); });
}

} // namespace sim
