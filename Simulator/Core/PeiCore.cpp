#include "PeiCore.h"
#include "ImageCall.h"

#include <algorithm>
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
  Table_.InstallPpi = ThunkInstallPpi;
  Table_.LocatePpi = ThunkLocatePpi;
  Table_.GetBootMode = ThunkGetBootMode;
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
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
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

EFI_STATUS PeiCore::LoadAndStart(const std::string &Name, const ImageSource &Source,
                                 const std::string &EntrySymbol) {
  const LoadedImage &Image = Images.Load(Name, Source, EntrySymbol);
  auto Entry = reinterpret_cast<PEIM_ENTRY_POINT>(Image.Entry);
  // The file handle only identifies the image to the PEIM; ours never look at it.
  return B.AsImage(Name, [&] { return CallImage(Entry, Image.Handle, Services()); });
}

} // namespace sim
