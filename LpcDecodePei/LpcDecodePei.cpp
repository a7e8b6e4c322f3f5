#include "LpcDecodePei.h"

extern "C" EFI_STATUS EFIAPI LpcDecodePeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                               IN CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_PEI_PCI_CFG_PPI *PciCfg = (*PeiServices)->PciCfg;
  if (PciCfg == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT32 Value = 0;
  EFI_STATUS Status = PciCfg->Read(PeiServices, PciCfg, EfiPeiPciCfgWidthUint32,
                                   LPC_DECODE_ADDRESS, &Value);
  // Writing back a value that was never read would overwrite the other decode bits
  // of the dword with whatever the buffer held.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Value |= LPC_DECODE_ENABLE_BITS;
  return PciCfg->Write(PeiServices, PciCfg, EfiPeiPciCfgWidthUint32, LPC_DECODE_ADDRESS, &Value);
}
