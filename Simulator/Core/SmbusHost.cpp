/*
 * Offers one SMBus controller through two firmware interfaces, a PPI and a protocol. A static
 * thunk finds the controller from This, switches to the calling image and passes the call to
 * Execute, which applies an injected fault or lets Transfer do the work, and logs the outcome
 * either way. Transfer checks the arguments and moves one byte on the board's bus. The installed
 * records are members of this object, so it has to outlive their use.
 */
#include "SmbusHost.h"

#include "DxeCore.h"
#include "PeiCore.h"

namespace sim {

namespace {

const EFI_GUID kSmbusPpi = EFI_PEI_SMBUS_PPI_GUID_VALUE;
const EFI_GUID kSmbusHc = EFI_SMBUS_HC_PROTOCOL_GUID_VALUE;

} // namespace

// The thunks reach the controller through the record that leads with the interface.
EFI_STATUS EFIAPI SmbusHost::PpiExecute(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_SMBUS_PPI *This,
                                        EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                        EFI_SMBUS_DEVICE_COMMAND Command,
                                        EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck,
                                        UINTN *Length, VOID *Buffer) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The cast works because Ppi is the first member of the record. This must be the record's own
  // address: a bare copy of the interface has no Owner behind it.
  SmbusHost &Self = *reinterpret_cast<PpiWithOwner *>(This)->Owner;
  // Taken here and not inside the lambda, where the return address would no longer be that of the
  // image that called the thunk.
  const void *Caller = __builtin_return_address(0);
  return Self.B.AsCaller(Caller, [&] {
    // The PPI reaches the core through the services pointer its caller holds; a
    // caller that passes anything else would have it run on garbage.
    PeiCore *Pei = PeiCore::Current();
    // Refused calls are counted but never reach Execute, so they do not appear in the call log.
    if (PeiServices == nullptr || Pei == nullptr || PeiServices != Pei->Services()) {
      Self.BadServicePointers++;
      return EFI_INVALID_PARAMETER;
    }
    return Self.Execute("ppi", SlaveAddress, Command, Operation, PecCheck, Length, Buffer);
  });
}

EFI_STATUS EFIAPI SmbusHost::ProtocolExecute(CONST EFI_SMBUS_HC_PROTOCOL *This,
                                             EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                             EFI_SMBUS_DEVICE_COMMAND Command,
                                             EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck,
                                             UINTN *Length, VOID *Buffer) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SmbusHost &Self = *reinterpret_cast<const ProtocolWithOwner *>(This)->Owner;
  return Self.B.AsCaller(__builtin_return_address(0), [&] {
    return Self.Execute("protocol", SlaveAddress, Command, Operation, PecCheck, Length, Buffer);
  });
}

// Both records point back at this object, which is why the class cannot be copied.
SmbusHost::SmbusHost(Board &Board_) : B(Board_) {
  PpiRecord.Ppi.Execute = PpiExecute;
  PpiRecord.Owner = this;
  ProtocolRecord.Protocol.Execute = ProtocolExecute;
  ProtocolRecord.Owner = this;
}

void SmbusHost::InstallPpi(PeiCore &Pei) { Pei.InstallPpi(kSmbusPpi, &PpiRecord.Ppi); }

void SmbusHost::InstallProtocol(DxeCore &Dxe) {
  Dxe.Install(Dxe.NewHandle("SmbusHc"), kSmbusHc, &ProtocolRecord.Protocol);
}

EFI_STATUS SmbusHost::Execute(const char *Interface, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                              EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                              BOOLEAN PecCheck, UINTN *Length, VOID *Buffer) {
  // The arguments are noted before anything can fail, so faulted and rejected calls are logged
  // with them too.
  SmbusCall Call;
  Call.Interface = Interface;
  Call.Address = SlaveAddress.SmbusDeviceAddress;
  Call.Command = Command;
  Call.Operation = Operation;
  Call.PecCheck = PecCheck != FALSE;
  Call.Length = Length != nullptr ? *Length : 0;
  // The comparison goes through std::string because comparing two char pointers would compare
  // addresses, not text.
  if (auto Fault = B.ServiceFault(std::string(Interface) == "ppi" ? "SmbusPpi.Execute"
                                                                   : "SmbusHc.Execute")) {
    if (Operation == EfiSmbusReadByte) {
      // Address and command are packed into one number: device 0x50, command 0x12 gives 0x5012.
      B.Faults().NoteFailedRead(AccessKind::Smbus,
                                SlaveAddress.SmbusDeviceAddress << 8 | (Command & 0xFF));
    }
    Call.Status = *Fault;
    CallLog.push_back(Call);
    return Call.Status;
  }
  Call.Status = Transfer((uint8_t)SlaveAddress.SmbusDeviceAddress, Command, Operation, Length,
                         Buffer);
  CallLog.push_back(Call);
  return Call.Status;
}

EFI_STATUS SmbusHost::Transfer(uint8_t Address, EFI_SMBUS_DEVICE_COMMAND Command,
                               EFI_SMBUS_OPERATION Operation, UINTN *Length, VOID *Buffer) {
  // This controller carries only the byte transfers the board's devices speak.
  if (Operation != EfiSmbusReadByte && Operation != EfiSmbusWriteByte) {
    return EFI_UNSUPPORTED;
  }
  // Command is wider than the byte sent on the bus, so a larger value is refused rather than cut.
  // Length is known to be non-null before the next test reads it.
  if (Length == nullptr || Buffer == nullptr || Command > 0xFF) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Length != 1) {
    return EFI_BAD_BUFFER_SIZE;
  }
  auto *Byte = static_cast<uint8_t *>(Buffer);
  bool Acknowledged;
  if (Operation == EfiSmbusReadByte) {
    // Reading into a local leaves the caller's buffer untouched when the device does not
    // acknowledge.
    uint8_t Value = 0;
    Acknowledged = B.SmbusRead(Address, (uint8_t)Command, Value);
    if (Acknowledged) {
      *Byte = Value;
    }
  } else {
    Acknowledged = B.SmbusWrite(Address, (uint8_t)Command, *Byte);
  }
  return Acknowledged ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

} // namespace sim
