#include "BootScript.h"

#include "DxeCore.h"

#include <cstring>

namespace sim {

namespace {
const EFI_GUID kBootScriptSave = EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID_VALUE;
}

BootScriptSave::BootScriptSave(Board &Board_) : B(Board_) {
  Record.Protocol.Write = Write;
  Record.Owner = this;
}

void BootScriptSave::InstallProtocol(DxeCore &Dxe) {
  Dxe.Install(Dxe.NewHandle("BootScriptSave"), kBootScriptSave, &Record.Protocol);
}

// The firmware's Write is an ms_abi variadic function: its trailing arguments must be
// taken with the Microsoft va_list, whatever the host's own convention.
EFI_STATUS EFIAPI BootScriptSave::Write(EFI_BOOT_SCRIPT_SAVE_PROTOCOL *This, UINT16 TableName,
                                        UINT16 OpCode, ...) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BootScriptSave &Self = *reinterpret_cast<ProtocolWithOwner *>(This)->Owner;
  // The entry is the caller's, whoever the current image is.
  std::string Caller = Self.B.ImageAt(__builtin_return_address(0));
  if (auto Fault = Self.B.ServiceFault("BootScriptSave.Write")) {
    return *Fault;
  }
  // Only the opcode this board's drivers use; the trailing arguments of any other
  // opcode have another shape and are not read.
  if (OpCode != EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
    return EFI_UNSUPPORTED;
  }
  __builtin_ms_va_list Args;
  // Under the Microsoft convention every argument has its own 8-byte slot, so the
  // list starts one slot past OpCode whatever OpCode's type; the promotion warning
  // is about the System V convention.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
  __builtin_ms_va_start(Args, OpCode);
#pragma clang diagnostic pop
  auto Width = (EFI_BOOT_SCRIPT_WIDTH)__builtin_va_arg(Args, UINT32);
  UINT64 Address = __builtin_va_arg(Args, UINT64);
  UINTN Count = __builtin_va_arg(Args, UINTN);
  const VOID *Buffer = __builtin_va_arg(Args, const VOID *);
  __builtin_ms_va_end(Args);
  return Self.B.AsImage(Caller,
                        [&] { return Self.AddPciConfigWrite(TableName, Width, Address, Count, Buffer); });
}

EFI_STATUS BootScriptSave::AddPciConfigWrite(uint16_t Table, EFI_BOOT_SCRIPT_WIDTH Width,
                                             uint64_t Address, UINTN Count, const VOID *Buffer) {
  if (Width > EfiBootScriptWidthUint32 || Count == 0 || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BootScriptEntry Entry;
  Entry.Table = Table;
  Entry.OpCode = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
  Entry.Width = Width;
  Entry.Address = Address;
  Entry.Image = B.CurrentImage();
  unsigned Bytes = 1u << Width;
  for (UINTN Index = 0; Index < Count; Index++) {
    uint32_t Value = 0;
    std::memcpy(&Value, static_cast<const uint8_t *>(Buffer) + Index * Bytes, Bytes);
    Entry.Values.push_back(Value);
  }
  Script.push_back(std::move(Entry));
  return EFI_SUCCESS;
}

size_t BootScriptSave::ReplayS3Resume() {
  size_t Performed = 0;
  B.AsImage("S3Resume", [&] {
    for (const BootScriptEntry &Entry : Script) {
      if (Entry.Table != EFI_ACPI_S3_RESUME_SCRIPT_TABLE) {
        continue;
      }
      unsigned Bytes = 1u << Entry.Width;
      for (size_t Index = 0; Index < Entry.Values.size(); Index++) {
        B.PciWrite(Entry.Address + Index * Bytes, Bytes, Entry.Values[Index]);
      }
      Performed++;
    }
  });
  return Performed;
}

} // namespace sim
