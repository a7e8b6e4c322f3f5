// The simulated PEI core: the PEI services table (InstallPpi, LocatePpi, GetBootMode
// and the PciCfg pointer), the PPI database, the read-only variable PPI over the
// board's variable store, and the PEIM entry convention. One PEI core is active at a
// time; the PEI services pointer the modules get is the address of the table pointer.
#pragma once

#include "Board.h"
#include "ImageLoader.h"

#include "Library/FirmwareServices/PeiServices.h"

#include <memory>
#include <optional>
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

  // --- images ---
  // Loads a fresh copy of a host PEIM image (or has the emulated processor take the
  // image, in place when it lies in flash) and runs its entry point.
  EFI_STATUS LoadAndStart(const std::string &Name, const ImageSource &Source,
                          const std::string &EntrySymbol);
  ImageLoader &Loader() { return Images; }

  // Implementations behind the table (public so the thunks reach them).
  EFI_STATUS DoInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List);
  EFI_STATUS DoLocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                         VOID **Ppi);
  EFI_STATUS DoGetBootMode(EFI_BOOT_MODE *Mode);
  EFI_STATUS DoPciCfg(bool Write, EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID *Buffer);
  EFI_STATUS DoGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                           UINTN *DataSize, VOID *Data);

private:
  bool Hidden(const EFI_GUID &Guid) const;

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
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  ImageLoader Images;
};

} // namespace sim
