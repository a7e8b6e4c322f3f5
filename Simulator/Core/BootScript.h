// EFI_BOOT_SCRIPT_SAVE_PROTOCOL: records the entries drivers add to the boot scripts,
// and replays the S3 resume script on the board as the resume path would, before any
// driver runs again.
#pragma once

#include "Board.h"

#include "Library/FirmwareServices/DxeProtocols.h"

#include <optional>
#include <string>
#include <vector>

namespace sim {

class DxeCore;

struct BootScriptEntry {
  uint16_t Table = 0;
  uint16_t OpCode = 0;
  EFI_BOOT_SCRIPT_WIDTH Width = EfiBootScriptWidthUint8;
  uint64_t Address = 0;
  // The values as they were when the entry was made (the protocol copies them).
  std::vector<uint32_t> Values;
  std::string Image; // the image that added the entry
};

class BootScriptSave {
public:
  explicit BootScriptSave(Board &B);
  BootScriptSave(const BootScriptSave &) = delete;
  BootScriptSave &operator=(const BootScriptSave &) = delete;

  void InstallProtocol(DxeCore &Dxe);
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL *Protocol() { return &Record.Protocol; }

  const std::vector<BootScriptEntry> &Entries() const { return Script; }
  // Every Write fails with this status and records nothing.
  void FailWrites(std::optional<EFI_STATUS> Status) {
    B.Faults().FailEvery("BootScriptSave.Write", Status);
  }

  // Performs the S3 resume script's entries in order, as image "S3Resume" in the
  // trace. Returns the number of entries performed.
  size_t ReplayS3Resume();

  // Behind Write, after the trailing arguments of a PCI configuration write were taken.
  EFI_STATUS AddPciConfigWrite(uint16_t Table, EFI_BOOT_SCRIPT_WIDTH Width, uint64_t Address,
                               UINTN Count, const VOID *Buffer);

private:
  static EFI_STATUS EFIAPI Write(EFI_BOOT_SCRIPT_SAVE_PROTOCOL *This, UINT16 TableName,
                                 UINT16 OpCode, ...);

  struct ProtocolWithOwner {
    EFI_BOOT_SCRIPT_SAVE_PROTOCOL Protocol;
    BootScriptSave *Owner;
  };

  Board &B;
  ProtocolWithOwner Record{};
  std::vector<BootScriptEntry> Script;
};

} // namespace sim
