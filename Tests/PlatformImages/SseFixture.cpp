// An image the SMM image check must refuse: built with the DXE flags, where the
// compiler vectorises this loop with SSE registers.
#include "Library/FirmwareServices/SystemTable.h"

namespace {
UINT32 mWords[64];
}

extern "C" EFI_STATUS EFIAPI SseFixtureEntry(IN EFI_HANDLE ImageHandle,
                                             IN EFI_SYSTEM_TABLE *SystemTable) {
  const UINT32 *Source = (const UINT32 *)SystemTable;
  for (UINTN Index = 0; Index < 64; Index++) {
    mWords[Index] = Source[Index] + 1;
  }
  return mWords[63];
}
