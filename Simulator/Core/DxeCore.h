// The simulated DXE firmware core: system table, boot services, runtime variable
// services and console input, over the simulated board. One core is active at a time
// (the service tables carry no context pointer, as on the real core).
#pragma once

#include "Board.h"
#include "DxeServices.h"
#include "GuestVisible.h"
#include "ImageLoader.h"
#include "VariableStore.h"

#include "Library/FirmwareServices/DxeProtocols.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct ServiceCall {
  std::string Service; // "LocateProtocol", "InstallProtocolInterface", ...
  std::string Image;   // image running when the call was made
  EFI_GUID Guid{};     // protocol or group GUID when the service takes one
  EFI_STATUS Status = 0;
};

class DxeCore {
public:
  explicit DxeCore(Board &B);
  ~DxeCore();
  DxeCore(const DxeCore &) = delete;
  DxeCore &operator=(const DxeCore &) = delete;

  static DxeCore *Current();
  Board &GetBoard() { return B; }
  EFI_SYSTEM_TABLE *SystemTable() { return &St; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConsoleIn() { return &ConIn; }
  EFI_BOOT_SERVICES *BootServices() { return &Bs; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Rs; }
  EFI_DXE_SERVICES *DxeServices() { return &Ds; }

  // --- the dispatcher behind the DXE services ---
  // Dispatch, Schedule and Trust act on this dispatcher (none: EFI_NOT_FOUND). It must
  // outlive its use; nullptr detaches it.
  void SetDispatcher(class DxeDispatcher *D) { Dispatcher = D; }
  EFI_STATUS Dispatch();
  EFI_STATUS Schedule(EFI_HANDLE Volume, const EFI_GUID *File, bool TrustIt);

  // --- protocol database ---
  EFI_HANDLE NewHandle(const std::string &Name);
  // Installs a record the host built: its first Bytes are exported to the images (the
  // only host memory an emulated image reaches); SmmRecord marks one of the SMM core's,
  // which emulated SMM code is handed as its copy in SMRAM.
  void Install(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface, size_t Bytes, bool SmmRecord = false);
  template <typename T> void Install(EFI_HANDLE Handle, const EFI_GUID &Guid, T *Interface) {
    Install(Handle, Guid, Interface, sizeof(T));
  }
  void Install(EFI_HANDLE Handle, const EFI_GUID &Guid, std::nullptr_t) { Install(Handle, Guid, nullptr, 0); }
  // First instance, in installation order; null when none (or the GUID is hidden).
  void *Find(const EFI_GUID &Guid) const;
  // True when Interface is installed for Guid on some handle.
  bool Installed(const EFI_GUID &Guid, const void *Interface) const;
  // Whether any instance is installed (and not hidden), NULL interfaces included.
  bool Has(const EFI_GUID &Guid) const;
  void *FindOnHandle(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) const;
  std::string HandleName(EFI_HANDLE Handle) const;
  // Makes LocateProtocol, HandleProtocol and LocateHandleBuffer behave as if no
  // instance of Guid were installed.
  void HideProtocol(const EFI_GUID &Guid) { Hidden.insert(Guid); }

  // --- pool ---
  // The N-th AllocatePool call from now (1 = the next one) fails with
  // EFI_OUT_OF_RESOURCES; 0 disarms.
  void FailAllocation(unsigned Nth) {
    B.Faults().FailNth("AllocatePool", Nth, EFI_OUT_OF_RESOURCES);
  }
  // Every new allocation is filled with this byte.
  static constexpr uint8_t kPoolPoison = 0xAF;
  size_t LiveAllocations() const { return Pool.size(); }
  size_t LiveBytes() const;
  bool IsPool(const void *P) const { return Pool.count(const_cast<void *>(P)) != 0; }
  // Double frees and frees of pointers the pool never gave out.
  const std::vector<std::string> &PoolErrors() const { return PoolErrorLog; }
  // RaiseTPL calls that asked for a lower level than the current one.
  const std::vector<std::string> &TplErrors() const { return TplErrorLog; }
  VOID *Allocate(UINTN Size); // as AllocatePool, for simulator-side protocols
  void Free(VOID *P);

  // --- events ---
  // Signals an event group: every notify function registered in it runs, in
  // registration order, at its TPL.
  void SignalGroup(const EFI_GUID &Group);
  void SignalReadyToBoot();
  size_t EventsInGroup(const EFI_GUID &Group) const;
  std::vector<EFI_EVENT_NOTIFY> NotifyFunctionsInGroup(const EFI_GUID &Group) const;

  // --- variables (the board's store, shared with PEI) ---
  VariableStore &Variables() { return B.Variables(); }
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data) {
    B.Variables().Set(Name, Guid, std::move(Data));
  }

  // --- console input ---
  // A key arrives once ReadKeyStroke has been polled this many times (0: already
  // waiting); nullopt: no key ever.
  void KeyAfterPolls(std::optional<unsigned> Polls);
  unsigned KeyPolls() const { return KeyPollCount; }
  void RemoveConIn() { St.ConIn = nullptr; }

  // --- PCI root bridge ---
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge() { return &RootBridgeIo; }
  // The root bridge's Pci.Write fails with this status (the access is not made).
  void FailPciWrite(std::optional<EFI_STATUS> Status) {
    B.Faults().FailEvery("PciRootBridgeIo.Pci.Write", Status);
  }
  void FailPciRead(std::optional<EFI_STATUS> Status) {
    B.Faults().FailEvery("PciRootBridgeIo.Pci.Read", Status);
  }

  // --- services called, in order ---
  const std::vector<ServiceCall> &Calls() const { return CallLog; }
  std::vector<ServiceCall> CallsTo(const std::string &Service) const;
  void LogCall(const std::string &Service, const EFI_GUID *Guid, EFI_STATUS Status);
  // The fault the plan injects into this call of Service, logged as the call's result.
  std::optional<EFI_STATUS> LoggedFault(const std::string &Service, const EFI_GUID *Guid);

  // --- images ---
  // Loads a host image (a fresh copy, with its own globals) and runs its DXE entry
  // point on a new image handle. Returns the entry point's status.
  EFI_STATUS LoadAndStart(const std::string &Name, const ImageSource &Source,
                          const std::string &EntrySymbol, EFI_HANDLE *ImageHandle = nullptr);
  ImageLoader &Loader() { return Images; }
  // A new image handle carrying EFI_LOADED_IMAGE_PROTOCOL, as every image gets one
  // (LoadAndStart uses it; static tests may too): DeviceHandle is the firmware volume
  // the images come from, whose handle carries the volume's device path; FilePath is
  // one file-path node naming the image. The full path (volume + file node) is also
  // on the image handle as its loaded-image device path.
  EFI_HANDLE NewImageHandle(const std::string &Name, const ImageSource &Source,
                            const std::string &EntrySymbol);
  EFI_HANDLE VolumeHandle();
  struct ImageFile {
    std::string Name;
    ImageSource Source;
    std::string EntrySymbol;
  };
  // The image file that a full path (the volume's path, one file node, the end node)
  // names, for the SMM core's Register; nullopt for any other path. Reads no further
  // than the pool buffer holding the path (or MaxBytes when it is not from pool).
  std::optional<ImageFile> ImageFileFor(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                        size_t MaxBytes = 4096) const;
  static std::vector<uint8_t> FileNode(const std::string &Name);
  // The core's state at one moment: handles, protocols, events, images, pool, logs,
  // TPL and its service tables. Rollback returns the core there and frees the pool
  // allocated since; what an image wrote into memory is its runner's to restore.
  struct Checkpoint {
    size_t Handles = 0, Installs = 0, Events = 0, Calls = 0, LoadedImages = 0, Images = 0,
           PoolErrors = 0, TplErrors = 0;
    std::map<void *, size_t> Pool;
    std::set<void *> Freed, RouterPool;
    std::set<EFI_GUID> Hidden;
    std::map<std::string, ImageFile> ImageFiles;
    std::vector<size_t> Interfaces; // per handle
    EFI_HANDLE Volume = nullptr;
    std::vector<uint8_t> VolumePath;
    EFI_SYSTEM_TABLE St{};
    EFI_BOOT_SERVICES Bs{};
    EFI_RUNTIME_SERVICES Rs{};
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL RootBridgeIo{};
    EFI_TPL Tpl = TPL_APPLICATION;
    std::optional<unsigned> KeyAt;
    unsigned KeyPollCount = 0;
    bool KeyTaken = false;
  };
  Checkpoint Save() const;
  // Throws std::logic_error when pool the checkpoint held was freed since (its bytes
  // are gone) or when a handle of the checkpoint was removed.
  void Rollback(const Checkpoint &C);

  // Runs Fn with Name as the current image (for calls made into an image's
  // interfaces from the simulator or a test).
  template <typename F> auto AsImage(const std::string &Name, F &&Fn) {
    return B.AsImage(Name, std::forward<F>(Fn));
  }

  // Implementations behind the service table (public so the thunks reach them).
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  EFI_TPL Tpl() const { return CurrentTpl; }
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                           const VOID *Context, const EFI_GUID *Group, EFI_EVENT *Event,
                           const char *Service = "CreateEventEx");
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Guid,
                                      EFI_INTERFACE_TYPE Type, VOID *Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key,
                                UINTN *Count, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *Guid, VOID *Registration, VOID **Interface);
  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                         UINTN *DataSize, VOID *Data);
  EFI_STATUS ReadKeyStroke(EFI_INPUT_KEY *Key);
  EFI_STATUS RootBridgePci(bool Write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                           UINTN Count, VOID *Buffer);

private:
  struct HandleRecord {
    std::string Name;
    std::vector<std::pair<EFI_GUID, void *>> Interfaces;
  };
  struct EventRecord {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    const VOID *Context;
    std::optional<EFI_GUID> Group;
    std::string Image;
  };
  struct InstallRecord {
    EFI_GUID Guid;
    HandleRecord *Handle;
    void *Interface;
  };

  Board &B;
  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rs{};
  EFI_DXE_SERVICES Ds{};
  EFI_CONFIGURATION_TABLE Configuration[1]{};
  class DxeDispatcher *Dispatcher = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL RootBridgeIo{};
  EFI_TPL CurrentTpl = TPL_APPLICATION;

  std::vector<std::unique_ptr<HandleRecord>> Handles;
  std::vector<InstallRecord> Installs; // installation order, for LocateProtocol
  std::vector<ScopedExport> InstallExports; // one per install: what the host handed out
  std::vector<ScopedExport> TableExports;   // the system table and what it points at
  void Add(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  std::set<EFI_GUID> Hidden;

  std::map<void *, size_t> Pool;
  std::set<void *> Freed;
  // Pool the image call router gave (the emulator's fixed-address pool): its own to
  // take back, and gone with it.
  std::set<void *> RouterPool;
  void Release(void *Buffer);
  std::vector<std::string> PoolErrorLog;
  std::vector<std::string> TplErrorLog;

  std::vector<std::unique_ptr<EventRecord>> Events;


  std::optional<unsigned> KeyAt = std::nullopt;
  unsigned KeyPollCount = 0;
  bool KeyTaken = false;

  std::vector<ServiceCall> CallLog;
  ImageLoader Images;

  struct LoadedImageRecord {
    EFI_LOADED_IMAGE_PROTOCOL Protocol{};
    std::vector<uint8_t> FilePath, FullPath;
    ScopedExport FilePathExport;
  };
  std::vector<std::unique_ptr<LoadedImageRecord>> LoadedImages;
  std::map<std::string, ImageFile> ImageFiles;
  EFI_HANDLE Volume = nullptr;
  std::vector<uint8_t> VolumePath;
};

} // namespace sim
