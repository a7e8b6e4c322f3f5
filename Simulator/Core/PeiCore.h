// The simulated PEI core, a PI PEI core: the PEI services table (the PPI database with
// its callback and dispatch notifications, the boot mode, the HOB list in temporary
// RAM with pages and pool from it, the FFS services over the volumes it is given,
// permanent memory, status codes, reset, memory copy and fill, and the PciCfg
// pointer), the read-only variable PPI over the board's variable store, and the PEIM
// entry convention (the FFS file header as FileHandle). One PEI core is active at a
// time; the PEI services pointer the modules get is the address of the table pointer.
//
// A handle (volume or file) is an address as the calling image sees it: the host
// address of the volume's bytes for host images, the flash address for emulated ones.
#pragma once

#include "Board.h"
#include "ImageLoader.h"

#include "Library/FirmwareServices/PeiServices.h"

#include "PeiVolume.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

typedef EFI_STATUS(EFIAPI *PEIM_ENTRY_POINT)(EFI_PEI_FILE_HANDLE FileHandle,
                                             CONST EFI_PEI_SERVICES **PeiServices);

class PeiCore {
public:
  explicit PeiCore(Board &B);
  ~PeiCore();
  PeiCore(const PeiCore &) = delete;
  PeiCore &operator=(const PeiCore &) = delete;

  static PeiCore *Current();
  Board &GetBoard() { return B; }
  // What a PEIM receives as its PEI services argument.
  CONST EFI_PEI_SERVICES **Services() { return &TablePointer; }
  EFI_PEI_SERVICES &Table() { return Table_; }

  // --- PPI database ---
  // Installs a PPI directly (for the platform's own PPIs: SMBus, variables, ...).
  void InstallPpi(const EFI_GUID &Guid, const void *Ppi);
  const void *FindPpi(const EFI_GUID &Guid) const;
  // Whether a PPI of Guid is installed (and not hidden), a NULL one included.
  bool HasPpi(const EFI_GUID &Guid) const;
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> &InstalledDescriptors() const {
    return Descriptors;
  }
  void HidePpi(const EFI_GUID &Guid) { HiddenPpis.push_back(Guid); }
  unsigned LocatePpiCalls() const { return LocateCount; }

  // --- boot mode ---
  void SetBootMode(EFI_BOOT_MODE Mode) { BootMode = Mode; }
  void FailGetBootMode(std::optional<EFI_STATUS> Status) {
    B.Faults().FailEvery("PeiServices.GetBootMode", Status);
  }

  // --- PCI configuration PPI ---
  void FailPciRead(std::optional<EFI_STATUS> Status) { B.Faults().FailEvery("PciCfg.Read", Status); }
  void FailPciWrite(std::optional<EFI_STATUS> Status) { B.Faults().FailEvery("PciCfg.Write", Status); }
  // Takes the PciCfg pointer out of the table (a core without one).
  void RemovePciCfg() { Table_.PciCfg = nullptr; }

  // --- notifications ---
  // One notify descriptor as the core keeps it: Function and Descriptor are what the
  // notify function is called with (guest addresses for an emulated image).
  struct Notification {
    uint32_t Flags = 0;
    EFI_GUID Guid{};
    const void *Function = nullptr;
    const void *Descriptor = nullptr;
  };
  // Calls the dispatch notifications of PPIs installed since the last call (the
  // dispatcher calls it after each PEIM returns).
  void ProcessDispatchNotifications();

  // --- volumes (the FFS services) ---
  // Adds a volume the FFS services find; Address is its handle, FlashOffset names its
  // place in the lines. Throws std::runtime_error when Bytes holds no volume.
  void AddVolume(uint64_t Address, std::span<const uint8_t> Bytes, uint64_t FlashOffset = 0);
  struct VolumeRecord {
    uint64_t Address;
    peivolume::Volume View;
  };
  const std::vector<VolumeRecord> &Volumes() const { return VolumeList; }
  // Dispatches the PEIMs of the volumes as a PI PEI core does: passes over each
  // volume, file by file as the walk reads them from the volume's bytes (PEIMs and
  // combined PEIM/driver files); a file whose dependency expression holds (none: TRUE)
  // is started at once with its file handle, so a PPI it installs counts for the files
  // after it; passes repeat until one starts nothing. Returns the handles started, in
  // order.
  std::vector<uint64_t> Dispatch(const std::function<void(uint64_t FileHandle, const EFI_GUID &Name)> &Start);
  // What the walks met: a damaged file that ended one, once each.
  const std::vector<std::string> &Problems() const { return WalkProblems; }

  // --- memory and the rest ---
  // The HOB list's first HOB (the hand-off HOB), made on first use in temporary RAM.
  const EFI_HOB_HANDOFF_INFO_TABLE *HandOff();
  std::optional<std::pair<uint64_t, uint64_t>> PermanentMemory() const { return Permanent; }
  struct StatusCode {
    uint32_t Type, Value, Instance;
    std::optional<EFI_GUID> CallerId;
  };
  const std::vector<StatusCode> &StatusCodes() const { return Codes; }

  // --- images ---
  // Loads a fresh copy of a host PEIM image (or has the emulated processor take the
  // image, in place when it lies in flash) and runs its entry point.
  EFI_STATUS LoadAndStart(const std::string &Name, const ImageSource &Source,
                          const std::string &EntrySymbol, uint64_t FileHandle = 0);
  ImageLoader &Loader() { return Images; }

  // Implementations behind the table (public so the thunks reach them).
  EFI_STATUS DoInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List);
  EFI_STATUS DoLocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                         VOID **Ppi);
  EFI_STATUS DoGetBootMode(EFI_BOOT_MODE *Mode);
  EFI_STATUS DoPciCfg(bool Write, EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID *Buffer);
  EFI_STATUS DoReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *OldPpi, const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
  EFI_STATUS DoNotifyPpi(const std::vector<Notification> &List);
  EFI_STATUS DoSetBootMode(EFI_BOOT_MODE Mode);
  EFI_STATUS DoGetHobList(VOID **HobList);
  EFI_STATUS DoCreateHob(UINT16 Type, UINT16 Length, VOID **Hob);
  EFI_STATUS DoFfsFindNextVolume(UINTN Instance, uint64_t *Volume);
  EFI_STATUS DoFfsFindNextFile(UINT8 SearchType, uint64_t Volume, uint64_t *File);
  EFI_STATUS DoFfsFindSectionData(UINT8 SectionType, uint64_t File, uint64_t *Data);
  EFI_STATUS DoFfsFindFileByName(const EFI_GUID *Name, uint64_t Volume, uint64_t *File);
  // The file's name, type, attributes, and its data's address and size.
  EFI_STATUS DoFfsGetFileInfo(uint64_t File, EFI_GUID &Name, UINT8 &Type, UINT32 &Attributes, uint64_t &Data,
                              UINT32 &Size);
  EFI_STATUS DoInstallPeiMemory(uint64_t Begin, uint64_t Length);
  EFI_STATUS DoAllocatePages(UINT32 MemoryType, uint64_t Pages, uint64_t *Memory);
  EFI_STATUS DoAllocatePool(uint64_t Size, VOID **Buffer);
  EFI_STATUS DoReportStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, const EFI_GUID *CallerId);
  EFI_STATUS DoResetSystem();
  EFI_STATUS DoGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                           UINTN *DataSize, VOID *Data);

  // Bytes of temporary RAM the HOB list, pages and pool come from.
  static constexpr size_t kTemporaryRamSize = 0x40000;

private:
  bool Hidden(const EFI_GUID &Guid) const;
  void Notify(const EFI_PEI_PPI_DESCRIPTOR &Ppi, uint32_t Type, size_t FirstNotification = 0);
  const VolumeRecord *VolumeOf(uint64_t Address) const;
  // The file whose handle is Address, and its volume.
  std::optional<peivolume::File> FileOf(uint64_t Address, const VolumeRecord *&Volume) const;
  void NoteProblem(const std::string &Line);
  void CheckPeimMachine(const std::string &Name, uint64_t Address) const;
  uint8_t *TemporaryRam();

  Board &B;
  EFI_PEI_SERVICES Table_{};
  CONST EFI_PEI_SERVICES *TablePointer = &Table_;
  EFI_PEI_PCI_CFG_PPI PciCfg{};
  EFI_PEI_READ_ONLY_VARIABLE_PPI VariablePpi{};
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Descriptors;
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> OwnDescriptors;
  std::vector<std::unique_ptr<EFI_GUID>> OwnGuids;
  std::vector<EFI_GUID> HiddenPpis;
  unsigned LocateCount = 0;
  std::vector<Notification> Notifications;
  // PPIs installed since the dispatch notifications last ran, and the notifications
  // registered since then (which see every PPI installed so far).
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> SinceDispatch;
  size_t DispatchNotificationsSeen = 0;
  std::vector<VolumeRecord> VolumeList;
  std::vector<std::string> WalkProblems;
  std::vector<uint8_t> OwnRam;
  uint8_t *Ram = nullptr; // temporary RAM: the router's when images are emulated
  uint64_t EndOfHobs = 0, FreeBottom = 0, FreeTop = 0; // offsets into Ram
  std::optional<std::pair<uint64_t, uint64_t>> Permanent;
  std::vector<StatusCode> Codes;
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  ImageLoader Images;
};

} // namespace sim
