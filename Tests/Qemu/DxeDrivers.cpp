// The real DXE images under OVMF: HwMonitorDxe against the machine's own (absent)
// hardware monitor, the two regulator drivers against a fake SMBus host controller,
// and StorageModeDxe against QEMU's PCI devices behind root port 0:1C.4 with a
// recording boot-script-save protocol. A module whose image is not on the drive is
// noted, not failed: it has not been built yet.
#include "App/DriverLoader.h"

#include "../../Include/HwMonitor.h"
#include "../../Include/RegulatorInterfaces.h"

namespace {

const EFI_GUID mHwMonitorGuid = HW_MONITOR_PROTOCOL_GUID_VALUE;
const EFI_GUID mUp62Guid = UP62_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID mIsl6Guid = ISL6_REGULATOR_PROTOCOL_GUID_VALUE;
const EFI_GUID mSmbusHcGuid = EFI_SMBUS_HC_PROTOCOL_GUID_VALUE;
const EFI_GUID mBootScriptSaveGuid = EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID_VALUE;
const EFI_GUID mPciRootBridgeIoGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE;

// Loads one driver; FALSE (with a note) when its image is not on the drive.
BOOLEAN Load(const char *Name, const CHAR16 *File, EFI_HANDLE *Image) {
  TestPrint("== ");
  TestPrint(Name);
  TestPrint("\n");
  EFI_STATUS Status = TestLoadDriver(File, Image);
  if (Status == EFI_NOT_FOUND) {
    TestNote(Name, "image not on the drive (module not built)");
    return FALSE;
  }
  // A failed load or entry point gives FALSE as well, so the callers skip the rest of that
  // driver's checks in both cases.
  return TestCheckEq("the entry point returns EFI_SUCCESS", Status, EFI_SUCCESS);
}

// The interface installed on the driver's own image handle, or null.
VOID *InstalledInterface(EFI_HANDLE Image, const EFI_GUID *Guid) {
  // Both pointers start null, so a lookup that finds nothing shows up as a failed check. The
  // result is the one from the image handle, even when LocateProtocol gave another, and callers
  // must test it for null.
  VOID *Located = nullptr;
  VOID *OnImage = nullptr;
  TestBootServices()->LocateProtocol(Guid, nullptr, &Located);
  TestBootServices()->HandleProtocol(Image, Guid, &OnImage);
  TestCheck("the protocol is installed on the image handle", OnImage != nullptr);
  TestCheck("LocateProtocol finds the same interface", Located == OnImage);
  return OnImage;
}

// ---------------------------------------------------------------------------
// HwMonitorDxe. Nothing answers behind 0x295/0x296 on this machine: every register
// reads 0xFF, so every reading is its conversion of 0xFF.

VOID TestHwMonitor() {
  EFI_HANDLE Image = nullptr;
  if (!Load("HwMonitorDxe", u"HwMonitorDxe.efi", &Image)) {
    return;
  }
  HW_MONITOR_PROTOCOL *Monitor = (HW_MONITOR_PROTOCOL *)InstalledInterface(Image, &mHwMonitorGuid);
  if (Monitor == nullptr) {
    return;
  }
  // The interface sits inside a larger record of the driver, and the signature takes the eight
  // bytes in front of it.
  const UINT8 *Signature = (const UINT8 *)Monitor - 8;
  TestCheck("signature \"hwmt\" and four zero bytes precede the interface",
            Signature[0] == 'h' && Signature[1] == 'w' && Signature[2] == 'm' &&
                Signature[3] == 't' && Signature[4] == 0 && Signature[5] == 0 &&
                Signature[6] == 0 && Signature[7] == 0);
  TestCheckEq("Revision", Monitor->Revision, FW_INTERFACE_REVISION);

  struct READING {
    const char *Name;
    HW_MONITOR_READ Read;
    UINT64 Want;
  };
  // The wanted values are whole-number results with the fraction dropped: 255 * 1976 / 47 is
  // 10720.8 and gives 10720, and 255 * 2456 / 47 is 13325.1 and gives 13325.
  const READING Readings[] = {
      {"ReadTemperature1 of 0xFF", Monitor->ReadTemperature1, 255},
      {"ReadTemperature2 of 0xFF", Monitor->ReadTemperature2, 255},
      {"ReadFanSpeed1 of count 0xFFFF", Monitor->ReadFanSpeed1, 22},
      {"ReadFanSpeed2 of count 0xFFFF", Monitor->ReadFanSpeed2, 22},
      {"ReadFanSpeed3 of count 0xFFFF", Monitor->ReadFanSpeed3, 22},
      {"ReadVoltage1 of 0xFF (x8)", Monitor->ReadVoltage1, 2040},
      {"ReadVoltage2 of 0xFF (x16)", Monitor->ReadVoltage2, 4080},
      {"ReadVoltage3 of 0xFF (x1976/47)", Monitor->ReadVoltage3, 10720},
      {"ReadVoltage4 of 0xFF (x88)", Monitor->ReadVoltage4, 22440},
      {"ReadVoltage5 of 0xFF (x2456/47)", Monitor->ReadVoltage5, 13325},
      {"ReadVoltage6 of 0xFF (x8)", Monitor->ReadVoltage6, 2040},
      {"ReadVoltage7 of 0xFF (x16)", Monitor->ReadVoltage7, 4080},
  };
  for (const READING &Reading : Readings) {
    // The fill pattern exposes a reader that stores nothing, or stores fewer than eight bytes and
    // leaves part of the pattern in the upper half.
    UINT64 Value = 0x5A5A5A5A5A5A5A5AULL;
    EFI_STATUS Status = Reading.Read(Monitor, &Value);
    // The status is checked only after a correct value, so one broken reader gives one FAIL line
    // and not two.
    if (TestCheckEq(Reading.Name, Value, Reading.Want)) {
      TestCheckEq("  and returns EFI_SUCCESS", Status, EFI_SUCCESS);
    }
  }
  // With no device behind the ports there is no effect to read back, so the two writers are judged
  // by their status alone.
  TestCheckEq("WriteTemperatureLimit returns EFI_SUCCESS",
              Monitor->WriteTemperatureLimit(Monitor, 0x46), EFI_SUCCESS);
  TestCheckEq("ProgramFanControl returns EFI_SUCCESS",
              Monitor->ProgramFanControl(Monitor, 0x20, 0x08, 0x30, 0x40), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------
// A fake SMBus host controller with the two regulators behind it: 0x28 with
// registers 0..2, 0x46 with register 0. Every transfer is logged.

struct TRANSFER {
  UINTN Address;
  UINTN Command;
  EFI_SMBUS_OPERATION Operation;
  BOOLEAN Pec;
  UINTN Length;
  UINT8 Byte; // the byte read or written
};

// State shared by the fake controller and both regulator tests. The tests seed the registers and
// WriteStatus, FakeExecute changes registers and log, and CheckTransfers empties the log between
// steps.
struct FAKE_SMBUS {
  UINT8 Up62[3];
  UINT8 Isl6;
  TRANSFER Log[16];
  UINTN Count;
  EFI_STATUS WriteStatus; // what writes report
} mBus;

// Maps a bus address and command to the byte that stands for that register. Anything else, such as
// address 0x28 with command 3, gives null, which FakeExecute reports as a device error.
UINT8 *Register(UINTN Address, UINTN Command) {
  if (Address == 0x28 && Command < 3) {
    return &mBus.Up62[Command];
  }
  if (Address == 0x46 && Command == 0) {
    return &mBus.Isl6;
  }
  return nullptr;
}

// Stands in for the controller's Execute call. It takes single-byte reads and writes, and a
// refused request returns before the log, so a driver that sends a wrong one is noticed by a
// missing entry as well as by the error.
EFI_STATUS EFIAPI FakeExecute(const EFI_SMBUS_HC_PROTOCOL *, EFI_SMBUS_DEVICE_ADDRESS Slave,
                              EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                              BOOLEAN PecCheck, UINTN *Length, VOID *Buffer) {
  UINT8 *Target = Register(Slave.SmbusDeviceAddress, Command);
  UINT8 *Byte = (UINT8 *)Buffer;
  if (Target == nullptr || Length == nullptr || *Length != 1 || Byte == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  if (Operation == EfiSmbusReadByte) {
    *Byte = *Target;
  } else if (Operation == EfiSmbusWriteByte) {
    *Target = *Byte;
  } else {
    return EFI_UNSUPPORTED;
  }
  // When all 16 slots are taken, transfers still work but are no longer logged, and Count stays at
  // 16.
  if (mBus.Count < sizeof(mBus.Log) / sizeof(mBus.Log[0])) {
    mBus.Log[mBus.Count++] = {Slave.SmbusDeviceAddress, Command, Operation, PecCheck, *Length,
                              *Byte};
  }
  // A write has already stored its byte and been logged by now, even when WriteStatus is an error.
  // That lets a test check both what was sent and how the driver passes the failure on.
  return Operation == EfiSmbusWriteByte ? mBus.WriteStatus : EFI_SUCCESS;
}

// Only Execute is filled in; the drivers under test must not call the other three slots.
EFI_SMBUS_HC_PROTOCOL mSmbusHc = {FakeExecute, nullptr, nullptr, nullptr};

// Compares the transfer log with Want and clears it.
VOID CheckTransfers(const char *Name, const TRANSFER *Want, UINTN WantCount) {
  // The counts are compared first, so the loop never reads log entries that were not written in
  // this step. Pec and Length are held to FALSE and 1 directly; those fields of Want are not
  // looked at.
  BOOLEAN Same = mBus.Count == WantCount;
  for (UINTN Index = 0; Same && Index < WantCount; Index++) {
    const TRANSFER &Got = mBus.Log[Index];
    Same = Got.Address == Want[Index].Address && Got.Command == Want[Index].Command &&
           Got.Operation == Want[Index].Operation && Got.Pec == FALSE && Got.Length == 1 &&
           Got.Byte == Want[Index].Byte;
  }
  if (!TestCheck(Name, Same)) {
    for (UINTN Index = 0; Index < mBus.Count; Index++) {
      TestPrint("  transfer address ");
      TestPrintHex(mBus.Log[Index].Address);
      TestPrint(" command ");
      TestPrintHex(mBus.Log[Index].Command);
      TestPrint(mBus.Log[Index].Operation == EfiSmbusReadByte ? " read " : " write ");
      TestPrintHex(mBus.Log[Index].Byte);
      TestPrint(mBus.Log[Index].Pec ? " pec\n" : "\n");
    }
  }
  // Cleared after a failure too, so that one wrong step does not spoil the next comparison.
  mBus.Count = 0;
}

// The SmbusHc pointer the instance record keeps directly behind the interface.
EFI_SMBUS_HC_PROTOCOL *KeptSmbusHc(const VOID *Interface, UINTN InterfaceSize) {
  // Reads the driver's private record by position: the pointer is expected right after the
  // InterfaceSize bytes of the interface. A field put between them in the driver would break this
  // check.
  return *(EFI_SMBUS_HC_PROTOCOL *const *)((const UINT8 *)Interface + InterfaceSize);
}

VOID TestRegulatorUp62() {
  EFI_HANDLE Image = nullptr;
  if (!Load("RegulatorUp62Dxe", u"RegulatorUp62Dxe.efi", &Image)) {
    return;
  }
  UP62_REGULATOR_PROTOCOL *Up62 = (UP62_REGULATOR_PROTOCOL *)InstalledInterface(Image, &mUp62Guid);
  if (Up62 == nullptr) {
    return;
  }
  // Read as one little-endian number, 'u' 0x75, 'p' 0x70, '6' 0x36 and '2' 0x32 make 0x32367075.
  // Comparing all 64 bits also requires the four bytes after them to be zero.
  TestCheckEq("signature \"up62\" precedes the interface", *((const UINT64 *)Up62 - 1),
              0x32367075U);
  TestCheckEq("Revision", Up62->Revision, FW_INTERFACE_REVISION);
  TestCheck("SmbusHc behind the interface is the located controller",
            KeptSmbusHc(Up62, sizeof(*Up62)) == &mSmbusHc);
  TestCheck("the entry point made no transfer", mBus.Count == 0);

  // Seeds with two different nibbles, so that a setter that changes the wrong half or the wrong
  // register gives another byte.
  mBus.Up62[1] = 0x25;
  mBus.Up62[2] = 0x3C;
  // The low nibble of the argument, 0xA, moves to the high half, and the 5 of 0x25 stays: 0xA5.
  // The 1 in 0x1A must be ignored.
  TestCheckEq("SetRegister1HighNibble returns the write status",
              Up62->SetRegister1HighNibble(Up62, 0x1A), EFI_SUCCESS);
  const TRANSFER High[] = {{0x28, 1, EfiSmbusReadByte, 0, 1, 0x25},
                           {0x28, 1, EfiSmbusWriteByte, 0, 1, 0xA5}};
  CheckTransfers("SetRegister1HighNibble(0x1A) on 0x25: read 1, write 0xA5", High, 2);

  // Continues from the 0xA5 the previous call stored: the low nibble becomes 3, the A stays, and
  // the F of the argument is dropped.
  Up62->SetRegister1LowNibble(Up62, 0xF3);
  const TRANSFER Low[] = {{0x28, 1, EfiSmbusReadByte, 0, 1, 0xA5},
                          {0x28, 1, EfiSmbusWriteByte, 0, 1, 0xA3}};
  CheckTransfers("SetRegister1LowNibble(0xF3) on 0xA5: read 1, write 0xA3", Low, 2);

  // From here writes report failure while reads still succeed, so the status under test can only
  // come from the write half of the read-modify-write.
  mBus.WriteStatus = EFI_DEVICE_ERROR;
  TestCheckEq("SetRegister2LowNibble returns a failed write's status",
              Up62->SetRegister2LowNibble(Up62, 0x07), EFI_DEVICE_ERROR);
  // Put back before the next test, because mBus is shared and the other regulator expects its
  // write to succeed.
  mBus.WriteStatus = EFI_SUCCESS;
  const TRANSFER Reg2[] = {{0x28, 2, EfiSmbusReadByte, 0, 1, 0x3C},
                           {0x28, 2, EfiSmbusWriteByte, 0, 1, 0x37}};
  CheckTransfers("SetRegister2LowNibble(0x07) on 0x3C: register 2 only, write 0x37", Reg2, 2);
}

VOID TestRegulatorIsl6() {
  EFI_HANDLE Image = nullptr;
  if (!Load("RegulatorIsl6Dxe", u"RegulatorIsl6Dxe.efi", &Image)) {
    return;
  }
  ISL6_REGULATOR_PROTOCOL *Isl6 = (ISL6_REGULATOR_PROTOCOL *)InstalledInterface(Image, &mIsl6Guid);
  if (Isl6 == nullptr) {
    return;
  }
  // The same layout as for the other regulator: 'i' 0x69, 's' 0x73, 'l' 0x6C and '6' 0x36 in
  // little-endian order, then four zero bytes.
  TestCheckEq("signature \"isl6\" precedes the interface", *((const UINT64 *)Isl6 - 1),
              0x366C7369U);
  TestCheckEq("Revision", Isl6->Revision, FW_INTERFACE_REVISION);
  TestCheck("SmbusHc behind the interface is the located controller",
            KeptSmbusHc(Isl6, sizeof(*Isl6)) == &mSmbusHc);

  mBus.Isl6 = 0x9C;
  // All ones, so a driver that stored just the low byte would leave 0xFFFFFFFFFFFFFF9C and fail
  // the comparison.
  UINT64 Value = ~0ULL;
  TestCheckEq("ReadRegister0 returns EFI_SUCCESS", Isl6->ReadRegister0(Isl6, &Value), EFI_SUCCESS);
  TestCheckEq("ReadRegister0 zero-extends the byte", Value, 0x9C);
  TestCheckEq("WriteRegister0 returns EFI_SUCCESS", Isl6->WriteRegister0(Isl6, 0x5E), EFI_SUCCESS);
  // The log is not cleared between the two calls above, so one comparison covers both transfers
  // and their order.
  const TRANSFER Want[] = {{0x46, 0, EfiSmbusReadByte, 0, 1, 0x9C},
                           {0x46, 0, EfiSmbusWriteByte, 0, 1, 0x5E}};
  CheckTransfers("address 0x46 command 0: one read, one write of 0x5E", Want, 2);
}

// ---------------------------------------------------------------------------
// StorageModeDxe. QEMU gives root port 0:1C.4 an AHCI controller (SATA, class
// 0x0106) at function 0 and a MegaRAID (RAID, class 0x0104) at function 1.

struct SCRIPT_ENTRY {
  UINT16 Table;
  UINT16 OpCode;
  UINT32 Width;
  UINT64 Address;
  UINTN Count;
  UINT32 Value;
};

// Room for the two sets of 20 entries that the storage test provokes, with eight to spare.
struct RECORDING_BOOT_SCRIPT {
  SCRIPT_ENTRY Entries[48];
  UINTN Count;
} mScript;

EFI_STATUS EFIAPI RecordWrite(EFI_BOOT_SCRIPT_SAVE_PROTOCOL *, UINT16 Table, UINT16 OpCode, ...) {
  __builtin_va_list Args;
  // The protocol's last fixed argument is a UINT16, which C++ calls undefined for
  // va_start; the Microsoft x64 convention gives every argument its own 8-byte slot,
  // so the variable arguments start at the next slot all the same.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
  __builtin_va_start(Args, OpCode);
#pragma clang diagnostic pop
  // An entry with another opcode keeps zeros in the remaining fields. It is still recorded, so it
  // upsets the expected count and contents instead of passing unseen.
  SCRIPT_ENTRY Entry = {Table, OpCode, 0, 0, 0, 0};
  if (OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
    // The arguments must be fetched in exactly this order and with these types, since va_arg has
    // no way to notice a mismatch.
    Entry.Width = __builtin_va_arg(Args, UINT32); // an enum: the low half of its slot
    Entry.Address = __builtin_va_arg(Args, UINT64);
    Entry.Count = __builtin_va_arg(Args, UINTN);
    const UINT8 *Buffer = __builtin_va_arg(Args, const UINT8 *);
    // The protocol keeps a copy of the value, as wide as the entry.
    UINT32 Value = 0;
    // Width is a code, not a size: 0 stands for one byte, 1 for two, and the 2 used for the
    // registers below for four.
    UINTN Bytes = Entry.Width == EfiBootScriptWidthUint8 ? 1 : Entry.Width == 1 ? 2 : 4;
    for (UINTN Index = 0; Index < Bytes; Index++) {
      // Joins the bytes lowest first: 0x06 followed by 0x01 gives 0x0106.
      Value |= (UINT32)Buffer[Index] << (8 * Index);
    }
    Entry.Value = Value;
  }
  __builtin_va_end(Args);
  if (mScript.Count < sizeof(mScript.Entries) / sizeof(mScript.Entries[0])) {
    mScript.Entries[mScript.Count] = Entry;
  }
  // Counts past the end of the array too, so a driver that records too much shows its true number
  // in the failed check.
  mScript.Count++;
  return EFI_SUCCESS;
}

EFI_BOOT_SCRIPT_SAVE_PROTOCOL mBootScript = {RecordWrite, nullptr};

// Reads one element of configuration space. Value starts at zero because a one- or two-byte read
// fills just the low bytes.
UINT32 PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Pci, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
               UINT64 Address) {
  UINT32 Value = 0;
  Pci->Pci.Read(Pci, Width, Address, 1, &Value);
  return Value;
}

// The entries of one present function: its nine registers with their current
// values, then the 0xA1 write to 0x41 (both functions here are RAID or SATA).
VOID CheckFunctionEntries(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Pci, UINT8 Bus, UINT8 Function,
                          UINTN First) {
  // Register offsets with their width codes, in the order the driver has to record them: eight
  // four-byte registers, then a single byte at 0xDF.
  static const struct {
    UINT8 Register;
    UINT32 Width;
  } Saved[] = {{0x10, 2}, {0x14, 2}, {0x18, 2}, {0x1C, 2}, {0x20, 2},
               {0x24, 2}, {0x3C, 2}, {0x40, 2}, {0xDF, 0}};
  BOOLEAN Same = TRUE;
  // Ten entries belong to a function, so First is 0 for function 0 and 10 for function 1. The
  // caller must have made sure that they are all recorded.
  for (UINTN Index = 0; Index < 10; Index++) {
    const SCRIPT_ENTRY &Entry = mScript.Entries[First + Index];
    // The bus goes in bits 24 and up, the function in bits 8 and up, and the register in the low
    // byte; the device number is 0. Bus 1, function 1, register 0x3C gives 0x0100013C.
    UINT64 Address = ((UINT64)Bus << 24) | ((UINT64)Function << 8);
    UINT32 Width = 0;
    UINT32 Want = 0xA1;
    if (Index < 9) {
      Address |= Saved[Index].Register;
      Width = Saved[Index].Width;
      // Read from the device now, after the event, so the comparison holds only while these
      // registers keep the values the driver saw.
      Want = PciRead(Pci, (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH)Width, Address);
    } else {
      Address |= 0x41;
    }
    BOOLEAN Match = Entry.Table == EFI_ACPI_S3_RESUME_SCRIPT_TABLE &&
                    Entry.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE &&
                    Entry.Width == Width && Entry.Address == Address && Entry.Count == 1 &&
                    Entry.Value == Want;
    if (!Match) {
      TestPrint("  entry ");
      TestPrintDec(First + Index);
      TestPrint(": address ");
      TestPrintHex(Entry.Address);
      TestPrint(" width ");
      TestPrintDec(Entry.Width);
      TestPrint(" value ");
      TestPrintHex(Entry.Value);
      TestPrint(", want ");
      TestPrintHex(Address);
      TestPrint(" width ");
      TestPrintDec(Width);
      TestPrint(" value ");
      TestPrintHex(Want);
      TestPrint("\n");
    }
    // Keeps an earlier mismatch in force while the loop goes on, so all wrong entries are printed
    // before the single check.
    Same = Same && Match;
  }
  TestCheck(Function == 0 ? "function 0 (SATA): nine registers as read, then 0xA1 to 0x41"
                          : "function 1 (RAID): nine registers as read, then 0xA1 to 0x41",
            Same);
}

VOID TestStorageMode() {
  EFI_HANDLE Image = nullptr;
  if (!Load("StorageModeDxe", u"StorageModeDxe.efi", &Image)) {
    return;
  }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Pci = nullptr;
  TestBootServices()->LocateProtocol(&mPciRootBridgeIoGuid, nullptr, (VOID **)&Pci);
  // The address means bus 0, device 0x1C, function 4, register 0x19, where a PCI bridge holds its
  // secondary bus number. Both storage functions are looked for on that bus.
  UINT8 Bus = (UINT8)PciRead(Pci, EfiPciWidthUint8, 0x001C0419);
  TestCheck("root port 0:1C.4 has a secondary bus", Bus != 0 && Bus != 0xFF);
  // The two bytes at 0x0A are the sub-class and, above it, the base class, so SATA reads as 0x0106
  // and RAID as 0x0104.
  TestCheckEq("function 0 presents SATA", PciRead(Pci, EfiPciWidthUint16, ((UINT64)Bus << 24) | 0x0A),
              0x0106);
  TestCheckEq("function 1 presents RAID",
              PciRead(Pci, EfiPciWidthUint16, ((UINT64)Bus << 24) | 0x10A), 0x0104);
  // Loading the driver must not record anything yet; the saving belongs to the event signalled
  // next.
  TestCheckEq("nothing is recorded before ready-to-boot", mScript.Count, 0);

  TestSignalReadyToBoot();
  // The entry checks index slots 0 to 19, so they run only when exactly that many were recorded.
  if (TestCheckEq("ready-to-boot records 20 entries", mScript.Count, 20)) {
    CheckFunctionEntries(Pci, Bus, 0, 0);
    CheckFunctionEntries(Pci, Bus, 1, 10);
  }
  // The first set is left in place, so the count has to go from 20 to 40, which still fits the
  // array.
  TestSignalReadyToBoot();
  TestCheckEq("a second ready-to-boot appends another full set", mScript.Count, 40);
}

} // namespace

extern "C" EFI_STATUS EFIAPI TestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Comes before any check, because printing needs the system table it stores.
  TestInit(ImageHandle, SystemTable);
  VOID *Existing = nullptr;
  // The fakes must be the first (only) instances, or the drivers would find others.
  TestCheck("the machine has no SMBus host controller of its own",
            EFI_ERROR(TestBootServices()->LocateProtocol(&mSmbusHcGuid, nullptr, &Existing)));
  TestCheck("the machine has no boot-script-save protocol of its own",
            EFI_ERROR(TestBootServices()->LocateProtocol(&mBootScriptSaveGuid, nullptr, &Existing)));
  // Installed before any driver is loaded: the regulator tests expect the drivers to have kept a
  // pointer to this controller by the time their entry points return.
  TestInstallOnNewHandle(&mSmbusHcGuid, &mSmbusHc);
  TestInstallOnNewHandle(&mBootScriptSaveGuid, &mBootScript);

  TestHwMonitor();
  TestRegulatorUp62();
  TestRegulatorIsl6();
  TestStorageMode();
  // Ends the run inside the emulator and does not return, which is why no status follows.
  TestFinish();
}
