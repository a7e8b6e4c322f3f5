/*
 * Simulates the part of the firmware that starts driver images in SMM, records the handlers they
 * register and calls them back when an SMI is raised. Protocol calls enter through thunks, which
 * find the core from This and run the matching method as the calling image. Register starts an
 * image's entry point in SMM, and handler registration is accepted only in that mode.
 * FirePeriodicSmi and EnterSleepState later walk the registration lists. Code run in SMM passes
 * through InSmmAs, which sets the mode and puts it back. Save and Rollback cover the lists, the
 * counter and the system table record.
 */
#include "SmmCore.h"
#include "ImageCall.h"

#include <algorithm>
#include <dlfcn.h>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

const EFI_GUID kSmmBase = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID kPeriodicDispatch = EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL_GUID_VALUE;
const EFI_GUID kSxDispatch = EFI_SMM_SX_DISPATCH_PROTOCOL_GUID_VALUE;

template <typename P> SmmCore &Owner(P *This) {
  // Every protocol record is the first member of a Bound record.
  return *reinterpret_cast<SmmCore::Bound<P> *>(This)->Owner;
}

// Serves a call as the image whose code made it.
#define AS_CALLER(This, Expr) \
  Owner(This).GetBoard().AsCaller(__builtin_return_address(0), [&] { return Expr; })

// The macro expands inside each thunk, so the return address it takes is the one in the image that
// made the call. A shared helper function would see its own caller, the thunk, instead.
EFI_STATUS EFIAPI ThunkRegister(EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                BOOLEAN Legacy) {
  return AS_CALLER(This, Owner(This).Register(FilePath, SourceBuffer, SourceSize, ImageHandle, Legacy));
}
EFI_STATUS EFIAPI ThunkCommunicate(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE ImageHandle,
                                   VOID *Buffer, UINTN *Size) {
  return AS_CALLER(This, Owner(This).Communicate(ImageHandle, Buffer, Size));
}
EFI_STATUS EFIAPI ThunkInSmm(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *Answer) {
  return AS_CALLER(This, Owner(This).InSmm(Answer));
}
EFI_STATUS EFIAPI ThunkGetSmstLocation(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Smst) {
  return AS_CALLER(This, Owner(This).GetSmstLocation(Smst));
}
EFI_STATUS EFIAPI ThunkRegisterPeriodic(EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL *This,
                                        EFI_SMM_PERIODIC_TIMER_DISPATCH Function,
                                        EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT *Context,
                                        EFI_HANDLE *Handle) {
  return AS_CALLER(This, Owner(This).RegisterPeriodic(Function, Context, Handle));
}
EFI_STATUS EFIAPI ThunkNextShorterInterval(EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL *This,
                                           UINT64 **Interval) {
  return AS_CALLER(This, Owner(This).NextShorterInterval(Interval));
}
EFI_STATUS EFIAPI ThunkRegisterSx(EFI_SMM_SX_DISPATCH_PROTOCOL *This, EFI_SMM_SX_DISPATCH Function,
                                  EFI_SMM_SX_DISPATCH_CONTEXT *Context, EFI_HANDLE *Handle) {
  return AS_CALLER(This, Owner(This).RegisterSx(Function, Context, Handle));
}

// The bytes of a path up to and including its end node, for the record of what was
// registered; a path that does not end within Limit bytes is cut there.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 4096) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  size_t At = 0;
  // Four bytes are a node's header, so the loop goes on only while a whole header fits within
  // Limit. A null path skips the loop and gives an empty vector.
  while (Path != nullptr && At + 4 <= Limit) {
    const uint8_t *Node = Bytes + At;
    // The length is stored low byte first: bytes 04 01 mean 4 + 256 = 260.
    size_t Length = Node[2] | (Node[3] << 8);
    // The mask drops the top bit of the type, so 0x7F and 0xFF both count as an end node. A
    // 12-byte node followed by the end node gives 16 bytes.
    if ((Node[0] & 0x7F) == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return std::vector<uint8_t>(Bytes, Bytes + At + 4);
    }
    // A length below 4 cannot cover the node's own header, and a length of 0 would keep the loop
    // on the same node for ever.
    if (Node[0] == 0 || Length < 4) {
      break;
    }
    At += Length;
  }
  // After a malformed node this keeps the nodes before it. The minimum matters when the last step
  // went past the limit: from 4000, a node of 300 bytes leads to 4300, which is cut to 4096.
  return std::vector<uint8_t>(Bytes, Bytes + std::min(At, Limit));
}

// The framework SMM system table is opaque to the drivers here: they only keep its
// location. "SMST" in the header's signature.
constexpr UINT64 kSmstSignature = 0x54534d53ULL;

// The core constructed last. The destructor clears it only when it still names the dying core, so
// destroying an older one leaves a newer one in place.
SmmCore *gCurrent = nullptr;

} // namespace

SmmCore *SmmCore::Current() { return gCurrent; }

SmmCore::SmmCore(DxeCore &Dxe) : Core(Dxe), B(Dxe.GetBoard()) {
  // Owners, functions and the table header are all filled in before the Install calls below make
  // the records visible to others.
  BaseProtocol.Owner = PeriodicProtocol.Owner = SxProtocol.Owner = this;
  BaseProtocol.Protocol.Register = ThunkRegister;
  BaseProtocol.Protocol.Communicate = ThunkCommunicate;
  BaseProtocol.Protocol.InSmm = ThunkInSmm;
  BaseProtocol.Protocol.GetSmstLocation = ThunkGetSmstLocation;
  PeriodicProtocol.Protocol.Register = ThunkRegisterPeriodic;
  PeriodicProtocol.Protocol.GetNextShorterInterval = ThunkNextShorterInterval;
  SxProtocol.Protocol.Register = ThunkRegisterSx;
  SmstRecord.Signature = kSmstSignature;
  SmstRecord.HeaderSize = sizeof SmstRecord;

  EFI_HANDLE Handle = Core.NewHandle("SmmCore");
  // SMM code calls through these at SMI time: an emulated one holds their copies in SMRAM.
  Core.Install(Handle, kSmmBase, &BaseProtocol.Protocol, sizeof BaseProtocol.Protocol, true);
  Core.Install(Handle, kPeriodicDispatch, &PeriodicProtocol.Protocol, sizeof PeriodicProtocol.Protocol, true);
  Core.Install(Handle, kSxDispatch, &SxProtocol.Protocol, sizeof SxProtocol.Protocol, true);
  gCurrent = this;
}

SmmCore::~SmmCore() {
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
}

// Makes the SMRAM copy on the first call that finds a router and returns the same address from
// then on. Without a router, or when it provides no record, callers get the host record.
EFI_SMM_SYSTEM_TABLE *SmmCore::Smst() {
  ImageCallRouter *Router = CurrentImageCallRouter();
  if (SmramSmst == nullptr && Router != nullptr) {
    SmramSmst = static_cast<EFI_TABLE_HEADER *>(Router->SmramRecord(sizeof SmstRecord));
    if (SmramSmst != nullptr) {
      *SmramSmst = SmstRecord;
    }
  }
  return reinterpret_cast<EFI_SMM_SYSTEM_TABLE *>(SmramSmst != nullptr ? SmramSmst : &SmstRecord);
}

std::vector<const void *> SmmCore::Services() {
  std::vector<const void *> Functions;
  // Reads a protocol record as a plain array of pointers, copied bytewise to keep within the
  // aliasing rules. The callers pass Protocol rather than the whole Bound record, which keeps
  // Owner out of the list.
  auto Add = [&](const auto &Record) {
    const void *Slots[sizeof Record / sizeof(void *)];
    __builtin_memcpy(Slots, &Record, sizeof Slots);
    Functions.insert(Functions.end(), std::begin(Slots), std::end(Slots));
  };
  Add(BaseProtocol.Protocol);
  Add(PeriodicProtocol.Protocol);
  Add(SxProtocol.Protocol);
  // Slots the constructor left unset are null and are dropped here.
  Functions.erase(std::remove(Functions.begin(), Functions.end(), nullptr), Functions.end());
  return Functions;
}

// The copy of a registration's context that a handler gets: in SMRAM when the images
// run on the emulated processor (the handler may not reach anything else).
template <typename C> C *SmmCore::ContextForHandler(C &Copy) {
  // One SMRAM slot, sized for the larger of the two context types, serves every dispatch. Each
  // dispatch overwrites it, so a handler's context holds only until the next one.
  ImageCallRouter *Router = CurrentImageCallRouter();
  if (SmramContext == nullptr && Router != nullptr) {
    SmramContext = Router->SmramRecord(
        std::max(sizeof(EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT), sizeof(EFI_SMM_SX_DISPATCH_CONTEXT)));
  }
  if (SmramContext == nullptr) {
    return &Copy;
  }
  __builtin_memcpy(SmramContext, &Copy, sizeof Copy);
  return static_cast<C *>(SmramContext);
}

template <typename F> auto SmmCore::InSmmAs(const std::string &Image, F &&Fn) {
  // A destructor does the restoring so that the mode also returns when Fn throws. It puts back the
  // earlier mode rather than clearing it: a call made from SMM is still in SMM afterwards.
  struct Restore {
    Board &B;
    bool Was;
    ~Restore() { B.SetSmm(Was); }
  } R{B, B.InSmm()};
  B.SetSmm(true);
  return B.AsImage(Image, std::forward<F>(Fn));
}

// ---------------------------------------------------------------------------
// SMM base

EFI_STATUS SmmCore::Register(EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                             UINTN SourceSize, EFI_HANDLE *ImageHandle, BOOLEAN LegacyIA32Binary) {
  // The checks only set Status, so that a single LogCall further down records the fault, the
  // refusals and the success alike.
  EFI_STATUS Status = EFI_SUCCESS;
  std::optional<DxeCore::ImageFile> File;
  if (auto Fault = B.ServiceFault("SmmBase.Register")) {
    Status = *Fault;
  } else if (FilePath == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (SourceBuffer != nullptr || SourceSize != 0 || LegacyIA32Binary) {
    // Only images loaded from a file are modelled.
    Status = EFI_UNSUPPORTED;
  } else {
    // Recorded before the lookup, so a path that matches no file is kept as well.
    Paths.push_back(PathBytes(FilePath));
    File = Core.ImageFileFor(FilePath);
    if (!File) {
      Status = EFI_NOT_FOUND;
    }
  }
  // The status logged here covers the checks and the lookup only. Logging before the load also
  // puts this call ahead of those the image's entry point makes.
  Core.LogCall("SmmBase.Register", nullptr, Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  SmmImage Image;
  Image.Name = File->Name + "(SMRAM)";
  const LoadedImage *Loaded_ = nullptr;
  try {
    Loaded_ = &Core.Loader().Load(Image.Name, File->Source, File->EntrySymbol);
  } catch (const std::runtime_error &) {
    // A file the core cannot load is the driver's failure to report, not the board's.
    return EFI_LOAD_ERROR;
  }
  const LoadedImage &Copy = *Loaded_;
  Image.Handle = Core.NewHandle(Image.Name);
  // When the loader gives no base address, the base is looked up from the entry point. If that
  // fails too, Base stays null.
  Dl_info Info{};
  if (Copy.Base != nullptr) {
    Image.Base = Copy.Base;
  } else if (dladdr(Copy.Entry, &Info) != 0) {
    Image.Base = Info.dli_fbase;
  }
  if (ImageHandle != nullptr) {
    *ImageHandle = Image.Handle;
  }
  // Runs before InSmmAs switches the mode. The hook is not cleared, so it runs again for each
  // later registration that gets this far.
  if (SmmEntryHook) {
    SmmEntryHook();
  }
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Copy.Entry);
  Image.EntryStatus = InSmmAs(Image.Name, [&] { return CallImage(Entry, Image.Handle, Core.SystemTable()); });
  // The image is listed even when its entry point returned an error, with the error in
  // EntryStatus. While the entry point is still running it is not yet in the list.
  Loaded.push_back(Image);
  return Image.EntryStatus;
}

EFI_STATUS SmmCore::Communicate(EFI_HANDLE ImageHandle, VOID *Buffer, UINTN *Size) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Fault = B.ServiceFault("SmmBase.Communicate")) {
    Status = *Fault;
  } else if (Buffer == nullptr || Size == nullptr || *Size == 0) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // Mode and caller must be read before InSmmAs, which changes both.
    bool CallerInSmm = B.InSmm();
    std::string Caller = B.CurrentImage();
    const auto *Bytes = static_cast<const uint8_t *>(Buffer);
    // The receiver runs in SMM and keeps what it was sent.
    // The buffer is the one memory outside SMRAM the dispatch may reach.
    ImageCallRouter *Router = CurrentImageCallRouter();
    if (Router != nullptr) {
      Router->SetCommunicationBuffer(Buffer, *Size);
    }
    InSmmAs("SmmCommunicationReceiver", [&] {
      // The bytes are copied, so changes the caller makes to the buffer afterwards do not alter
      // the record.
      Inbox.push_back({ImageHandle, Caller, Buffer, std::vector<uint8_t>(Bytes, Bytes + *Size),
                       CallerInSmm});
    });
    // Closes the window again, so the buffer is open to SMM only for this one dispatch.
    if (Router != nullptr) {
      Router->SetCommunicationBuffer(nullptr, 0);
    }
  }
  Core.LogCall("SmmBase.Communicate", nullptr, Status);
  return Status;
}

EFI_STATUS SmmCore::InSmm(BOOLEAN *Answer) {
  if (auto Fault = B.ServiceFault("SmmBase.InSmm")) {
    Core.LogCall("SmmBase.InSmm", nullptr, *Fault);
    return *Fault;
  }
  if (Answer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Answer = B.InSmm() ? TRUE : FALSE;
  Core.LogCall("SmmBase.InSmm", nullptr, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::GetSmstLocation(EFI_SMM_SYSTEM_TABLE **Location) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Fault = B.ServiceFault("SmmBase.GetSmstLocation")) {
    Status = *Fault;
  } else if (Location == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!B.InSmm()) {
    // The table lives in SMRAM: code outside SMM has no business with it.
    Status = EFI_UNSUPPORTED;
  } else {
    *Location = Smst();
  }
  Core.LogCall("SmmBase.GetSmstLocation", nullptr, Status);
  return Status;
}

// ---------------------------------------------------------------------------
// Periodic-timer dispatch

EFI_STATUS SmmCore::RegisterPeriodic(EFI_SMM_PERIODIC_TIMER_DISPATCH Function,
                                     EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT *Context,
                                     EFI_HANDLE *Handle) {
  // Context is read only once the null tests have passed. SmiTickInterval has to equal one of the
  // offered values: 160000000 is accepted, 100000000 is not. The handle is the new list size, so
  // the first registration gets 1 and no handle is null.
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Fault = B.ServiceFault("PeriodicTimerDispatch.Register")) {
    Status = *Fault;
  } else if (Function == nullptr || Context == nullptr || Handle == nullptr ||
      std::find(PeriodicIntervals.begin(), PeriodicIntervals.end(), Context->SmiTickInterval) ==
          PeriodicIntervals.end()) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!B.InSmm()) {
    // A handler outside SMRAM could not be called from an SMI.
    Status = EFI_UNSUPPORTED;
  } else {
    // The context is the caller's (often on its stack): keep a copy.
    Periodic.push_back({Function, *Context, 0, B.CurrentImage()});
    *Handle = reinterpret_cast<EFI_HANDLE>(Periodic.size());
  }
  Core.LogCall("PeriodicTimerDispatch.Register", nullptr, Status);
  return Status;
}

EFI_STATUS SmmCore::NextShorterInterval(UINT64 **Interval) {
  if (auto Fault = B.ServiceFault("PeriodicTimerDispatch.GetNextShorterInterval")) {
    return *Fault;
  }
  if (Interval == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The table is constant; hand out pointers into a copy the caller may keep.
  static std::array<UINT64, PeriodicIntervals.size()> Offered = PeriodicIntervals;
  // A static initialiser makes the export happen once, on the first call that gets here; the comma
  // expression only supplies a value to store.
  static const bool Exported = (ExportRecord(Offered.data(), sizeof Offered, false, false, true), true);
  (void)Exported;
  if (*Interval == nullptr) {
    *Interval = &Offered[0];
    return EFI_SUCCESS;
  }
  // The search compares addresses, not values, so the caller must hand back the pointer it was
  // last given. Starting from null, the walk yields 640000000, 320000000, 160000000, 80000000 and
  // then null; a pointer to the caller's own 320000000 is refused.
  for (size_t Index = 0; Index < Offered.size(); Index++) {
    if (*Interval == &Offered[Index]) {
      *Interval = Index + 1 < Offered.size() ? &Offered[Index + 1] : nullptr;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

void SmmCore::FirePeriodicSmi() {
  Smis++;
  // An index is used because a handler may register another one, which can move the vector's
  // elements. The size is read anew each round, so such a newcomer is visited in the same SMI.
  for (size_t Index = 0; Index < Periodic.size(); Index++) {
    PeriodicRegistration &Reg = Periodic[Index];
    // With a tick of 160000000 and a Period of 400000000 the sum goes 160, 320, 480 million, so
    // the handler runs on the third SMI with ElapsedTime 480000000. Counting then restarts at 0;
    // the excess of 80000000 is not carried over.
    Reg.SinceLastCall += Reg.Context.SmiTickInterval;
    if (Reg.SinceLastCall < Reg.Context.Period) {
      continue;
    }
    Reg.Context.ElapsedTime = Reg.SinceLastCall;
    // Reset before the handler runs, since Reg may no longer be valid once the handler has added a
    // registration.
    Reg.SinceLastCall = 0;
    RunPeriodic(Index, Reg.Context);
  }
}

void SmmCore::RunPeriodic(size_t Index, EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT Context) {
  // The index may come straight from DispatchPeriodic, and at() throws when it is out of range.
  // Context is a copy, so what the handler writes to it does not reach the registration.
  const PeriodicRegistration &Reg = Periodic.at(Index);
  InSmmAs(Reg.Image, [&] {
    // Index + 1 rebuilds the handle that RegisterPeriodic gave out.
    CallImage(Reg.Function, reinterpret_cast<EFI_HANDLE>(Index + 1), ContextForHandler(Context));
  });
}

void SmmCore::DispatchPeriodic(size_t Index, const EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT &Context) {
  // Counts as an SMI but skips the period check and leaves SinceLastCall alone, so the regular
  // schedule is unaffected.
  Smis++;
  RunPeriodic(Index, Context);
}

// ---------------------------------------------------------------------------
// Sleep-state dispatch

EFI_STATUS SmmCore::RegisterSx(EFI_SMM_SX_DISPATCH Function, EFI_SMM_SX_DISPATCH_CONTEXT *Context,
                               EFI_HANDLE *Handle) {
  // The casts to unsigned turn a negative Type or Phase into a large number, so one comparison
  // rejects values on both sides of the range.
  EFI_STATUS Status = EFI_SUCCESS;
  if (auto Fault = B.ServiceFault("SxDispatch.Register")) {
    Status = *Fault;
  } else if (Function == nullptr || Context == nullptr || Handle == nullptr ||
             (unsigned)Context->Type >= EfiMaximumSleepType ||
             (unsigned)Context->Phase >= EfiMaximumPhase) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!B.InSmm()) {
    Status = EFI_UNSUPPORTED;
  } else {
    Sx.push_back({Function, *Context, B.CurrentImage()});
    *Handle = reinterpret_cast<EFI_HANDLE>(Sx.size());
  }
  Core.LogCall("SxDispatch.Register", nullptr, Status);
  return Status;
}

void SmmCore::EnterSleepState(EFI_SLEEP_TYPE Type) {
  Smis++;
  for (size_t Index = 0; Index < Sx.size(); Index++) {
    const SxRegistration &Reg = Sx[Index];
    // Exit-phase registrations are accepted by RegisterSx but are passed over here. Matching
    // handlers run in the order they registered.
    if (Reg.Context.Type != Type || Reg.Context.Phase != SxEntry) {
      continue;
    }
    RunSx(Index, Reg.Context);
  }
}

void SmmCore::RunSx(size_t Index, EFI_SMM_SX_DISPATCH_CONTEXT Context) {
  const SxRegistration &Reg = Sx.at(Index);
  InSmmAs(Reg.Image, [&] {
    CallImage(Reg.Function, reinterpret_cast<EFI_HANDLE>(Index + 1), ContextForHandler(Context));
  });
}

void SmmCore::DispatchSx(size_t Index, const EFI_SMM_SX_DISPATCH_CONTEXT &Context) {
  // The handler gets the context given here, whatever Type and Phase it registered for.
  Smis++;
  RunSx(Index, Context);
}

SmmCore::Checkpoint SmmCore::Save() const {
  // The other lists are copied whole, as periodic registrations change in place. Inbox only grows
  // between checkpoints, so its length is enough.
  return {Loaded, Paths, Inbox.size(), Periodic, Sx, Smis, SmstRecord};
}

void SmmCore::Rollback(const Checkpoint &C) {
  Loaded = C.Loaded;
  Paths = C.Paths;
  // Messages after the checkpoint are cut off: saved at 2 with 5 now leaves the first 2. The
  // minimum keeps resize from ever adding blank entries.
  Inbox.resize(std::min(Inbox.size(), C.Inbox));
  Periodic = C.Periodic;
  Sx = C.Sx;
  Smis = C.Smis;
  SmstRecord = C.Smst;
}

} // namespace sim
