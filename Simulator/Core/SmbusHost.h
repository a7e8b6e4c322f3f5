// The chipset's SMBus host controller as the firmware sees it: EFI_PEI_SMBUS_PPI in
// PEI and EFI_SMBUS_HC_PROTOCOL in DXE, both carrying byte transfers to the devices
// mapped on the board's SMBus (which records each transfer in the trace). A device
// that does not acknowledge makes the transfer fail with EFI_DEVICE_ERROR.
#pragma once

#include "Board.h"

#include "Library/FirmwareServices/DxeProtocols.h"

#include <string>
#include <vector>

namespace sim {

class PeiCore;
class DxeCore;

// One Execute call, as the caller made it.
struct SmbusCall {
  std::string Interface; // "ppi" or "protocol"
  uint64_t Address = 0;  // the 7-bit device address
  uint64_t Command = 0;
  EFI_SMBUS_OPERATION Operation = EfiSmbusQuickRead;
  bool PecCheck = false;
  uint64_t Length = 0; // *Length on entry, 0 when Length was null
  EFI_STATUS Status = EFI_SUCCESS;
};

class SmbusHost {
public:
  explicit SmbusHost(Board &B);
  SmbusHost(const SmbusHost &) = delete;
  SmbusHost &operator=(const SmbusHost &) = delete;

  void InstallPpi(PeiCore &Pei);
  void InstallProtocol(DxeCore &Dxe);
  EFI_PEI_SMBUS_PPI *Ppi() { return &PpiRecord.Ppi; }
  EFI_SMBUS_HC_PROTOCOL *Protocol() { return &ProtocolRecord.Protocol; }

  const std::vector<SmbusCall> &Calls() const { return CallLog; }
  // PPI calls refused because their PEI services pointer was not the core's.
  unsigned BadServicePointerCalls() const { return BadServicePointers; }

  // Behind both interfaces.
  EFI_STATUS Execute(const char *Interface, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                     EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                     BOOLEAN PecCheck, UINTN *Length, VOID *Buffer);

private:
  static EFI_STATUS EFIAPI PpiExecute(CONST EFI_PEI_SERVICES **PeiServices,
                                      EFI_PEI_SMBUS_PPI *This,
                                      EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                      EFI_SMBUS_DEVICE_COMMAND Command,
                                      EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck,
                                      UINTN *Length, VOID *Buffer);
  static EFI_STATUS EFIAPI ProtocolExecute(CONST EFI_SMBUS_HC_PROTOCOL *This,
                                           EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                           EFI_SMBUS_DEVICE_COMMAND Command,
                                           EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck,
                                           UINTN *Length, VOID *Buffer);
  EFI_STATUS Transfer(uint8_t Address, EFI_SMBUS_DEVICE_COMMAND Command,
                      EFI_SMBUS_OPERATION Operation, UINTN *Length, VOID *Buffer);

  // The interface records lead their owner's address, so a call through This finds
  // its controller without a global.
  struct PpiWithOwner {
    EFI_PEI_SMBUS_PPI Ppi;
    SmbusHost *Owner;
  };
  struct ProtocolWithOwner {
    EFI_SMBUS_HC_PROTOCOL Protocol;
    SmbusHost *Owner;
  };

  Board &B;
  unsigned BadServicePointers = 0;
  PpiWithOwner PpiRecord{};
  ProtocolWithOwner ProtocolRecord{};
  std::vector<SmbusCall> CallLog;
};

} // namespace sim
