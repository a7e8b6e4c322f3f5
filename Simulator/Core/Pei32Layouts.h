// The records a 32-bit PEI image shares with the core, as that image lays them out:
// every pointer is 4 bytes and a 64-bit field is 4-byte aligned. The host reads and
// writes these in guest memory (the emulator's services table and PPI views, the PPIs
// a PEI image installs); nothing here is a host pointer.
#pragma once

#include "Library/FirmwareServices/Uefi.h"

#include <cstdint>

namespace sim::pei32 {

// A guest address or function pointer of a 32-bit image.
typedef uint32_t Ptr32;

// The table header fills the first 0x18 bytes, so slot n, counted from 0, lies at 0x18 + 4n:
// LocatePpi is slot 2, at 0x20. Inserting, removing or swapping a slot moves what an image reaches
// through a fixed offset.
struct Services {
  EFI_TABLE_HEADER Hdr;
  Ptr32 InstallPpi;
  Ptr32 ReInstallPpi;
  Ptr32 LocatePpi;
  Ptr32 NotifyPpi;
  Ptr32 GetBootMode;
  Ptr32 SetBootMode;
  Ptr32 GetHobList;
  Ptr32 CreateHob;
  Ptr32 FfsFindNextVolume;
  Ptr32 FfsFindNextFile;
  Ptr32 FfsFindSectionData;
  Ptr32 InstallPeiMemory;
  Ptr32 AllocatePages;
  Ptr32 AllocatePool;
  Ptr32 CopyMem;
  Ptr32 SetMem;
  Ptr32 ReportStatusCode;
  Ptr32 ResetSystem;
  Ptr32 CpuIo;
  // Holds the guest address of a PciCfgPpi record, not of a function: an image follows this
  // pointer first and then calls through Read or Write.
  Ptr32 PciCfg;
  // This service and the next take no services-table pointer as their first argument, as CopyMem
  // and SetMem do not.
  Ptr32 FfsFindFileByName;
  Ptr32 FfsGetFileInfo;
};
// Every slot at its published 32-bit offset: an image calls through the offset.
static_assert(FW_OFFSET_OF(Services, InstallPpi) == 0x18, "InstallPpi slot");
static_assert(FW_OFFSET_OF(Services, ReInstallPpi) == 0x1C, "ReInstallPpi slot");
static_assert(FW_OFFSET_OF(Services, LocatePpi) == 0x20, "LocatePpi slot");
static_assert(FW_OFFSET_OF(Services, NotifyPpi) == 0x24, "NotifyPpi slot");
static_assert(FW_OFFSET_OF(Services, GetBootMode) == 0x28, "GetBootMode slot");
static_assert(FW_OFFSET_OF(Services, SetBootMode) == 0x2C, "SetBootMode slot");
static_assert(FW_OFFSET_OF(Services, GetHobList) == 0x30, "GetHobList slot");
static_assert(FW_OFFSET_OF(Services, CreateHob) == 0x34, "CreateHob slot");
static_assert(FW_OFFSET_OF(Services, FfsFindNextVolume) == 0x38, "FfsFindNextVolume slot");
static_assert(FW_OFFSET_OF(Services, FfsFindNextFile) == 0x3C, "FfsFindNextFile slot");
static_assert(FW_OFFSET_OF(Services, FfsFindSectionData) == 0x40, "FfsFindSectionData slot");
static_assert(FW_OFFSET_OF(Services, InstallPeiMemory) == 0x44, "InstallPeiMemory slot");
static_assert(FW_OFFSET_OF(Services, AllocatePages) == 0x48, "AllocatePages slot");
static_assert(FW_OFFSET_OF(Services, AllocatePool) == 0x4C, "AllocatePool slot");
static_assert(FW_OFFSET_OF(Services, CopyMem) == 0x50, "CopyMem slot");
static_assert(FW_OFFSET_OF(Services, SetMem) == 0x54, "SetMem slot");
static_assert(FW_OFFSET_OF(Services, ReportStatusCode) == 0x58, "ReportStatusCode slot");
static_assert(FW_OFFSET_OF(Services, ResetSystem) == 0x5C, "ResetSystem slot");
static_assert(FW_OFFSET_OF(Services, CpuIo) == 0x60, "CpuIo slot");
static_assert(FW_OFFSET_OF(Services, PciCfg) == 0x64, "PciCfg slot");
static_assert(FW_OFFSET_OF(Services, FfsFindFileByName) == 0x68, "FfsFindFileByName slot");
static_assert(FW_OFFSET_OF(Services, FfsGetFileInfo) == 0x6C, "FfsGetFileInfo slot");
// 22 slots of 4 bytes after the header: 0x18 + 0x58 = 0x70. That is a multiple of 8, so the
// header's 64-bit signature brings no tail padding.
static_assert(sizeof(Services) == 0x70, "services table up to FfsGetFileInfo");

// Has the same shape as PpiDescriptor; the bits in Flags tell the two apart. Records lie back to
// back in a list, so the size is also the step to the next entry: entry 2 starts 24 bytes in.
struct NotifyDescriptor {
  uint32_t Flags;
  // The address of the GUID, not the GUID itself: comparing it takes a second read from guest
  // memory.
  Ptr32 Guid;
  Ptr32 Notify;
};
static_assert(sizeof(NotifyDescriptor) == 12, "notify descriptor");

struct FvFileInfo {
  EFI_GUID FileName;
  uint8_t FileType;
  // Spells out the gap before the 4-byte attributes: 16 bytes of GUID and 1 of type end at 17, and
  // 3 more reach 20.
  uint8_t Padding[3];
  uint32_t FileAttributes;
  // The core reports the file's contents here, past its FFS header, and BufferSize leaves that
  // header out too.
  Ptr32 Buffer;
  uint32_t BufferSize;
};
static_assert(FW_OFFSET_OF(FvFileInfo, FileAttributes) == 20 && FW_OFFSET_OF(FvFileInfo, Buffer) == 24 &&
                  FW_OFFSET_OF(FvFileInfo, BufferSize) == 28 && sizeof(FvFileInfo) == 32,
              "file information");

// One entry of a PPI list, which runs until an entry whose Flags carry the terminate bit. With
// 8-byte pointers the host's own descriptor is larger, so it cannot be laid over a guest list.
struct PpiDescriptor {
  uint32_t Flags;
  Ptr32 Guid;
  // Guest address of the interface record, for example a PciCfgPpi; it is what a lookup of the
  // GUID hands back.
  Ptr32 Ppi;
};
static_assert(FW_OFFSET_OF(PpiDescriptor, Guid) == 4 && FW_OFFSET_OF(PpiDescriptor, Ppi) == 8, "descriptor");
static_assert(sizeof(PpiDescriptor) == 12, "PPI descriptor");

struct PciCfgPpi {
  Ptr32 Read;
  Ptr32 Write;
  Ptr32 Modify;
};
static_assert(FW_OFFSET_OF(PciCfgPpi, Write) == 4 && FW_OFFSET_OF(PciCfgPpi, Modify) == 8, "PciCfg");
static_assert(sizeof(PciCfgPpi) == 12, "PciCfg PPI");

struct ReadOnlyVariablePpi {
  Ptr32 PeiGetVariable;
  Ptr32 PeiGetNextVariableName;
};
static_assert(FW_OFFSET_OF(ReadOnlyVariablePpi, PeiGetNextVariableName) == 4, "variable PPI");
static_assert(sizeof(ReadOnlyVariablePpi) == 8, "variable PPI");

struct SmbusPpi {
  Ptr32 Execute;
  Ptr32 ArpDevice;
  Ptr32 GetArpMap;
  Ptr32 Notify;
};
// With ArpDevice at 4 and Notify at 12, GetArpMap can only lie at 8.
static_assert(FW_OFFSET_OF(SmbusPpi, ArpDevice) == 4 && FW_OFFSET_OF(SmbusPpi, Notify) == 12, "SMBus PPI");
static_assert(sizeof(SmbusPpi) == 16, "SMBus PPI");

// The board's own PPIs as the PEI modules install them: a 64-bit revision, 4-byte
// aligned, then the functions.
#pragma pack(push, 4)
struct Up62RegulatorPpi {
  // Takes 8 bytes, so the first function slot is at 8 and not at 0 as in the PPIs above.
  uint64_t Revision;
  Ptr32 SetRegister1HighNibble;
  Ptr32 SetRegister1LowNibble;
  Ptr32 SetRegister2LowNibble;
};
struct Isl6RegulatorPpi {
  uint64_t Revision;
  Ptr32 WriteRegister0;
};
struct GpioOutputPpi {
  uint64_t Revision;
  Ptr32 SetGpioBits2And3;
  Ptr32 SetGpioBit4;
};
#pragma pack(pop)
static_assert(FW_OFFSET_OF(Up62RegulatorPpi, SetRegister1HighNibble) == 8 &&
                  FW_OFFSET_OF(Up62RegulatorPpi, SetRegister1LowNibble) == 12 &&
                  FW_OFFSET_OF(Up62RegulatorPpi, SetRegister2LowNibble) == 16,
              "UP62 PPI slots");
// 8 + 3 * 4 = 20. Without the 4-byte packing, a host that aligns uint64_t to 8 would round this up
// to 24.
static_assert(sizeof(Up62RegulatorPpi) == 20, "UP62 PPI");
static_assert(FW_OFFSET_OF(Isl6RegulatorPpi, WriteRegister0) == 8, "ISL6 PPI slot");
// 8 + 4 = 12, which also depends on the packing; 8-byte alignment would make it 16.
static_assert(sizeof(Isl6RegulatorPpi) == 12, "ISL6 PPI");
static_assert(FW_OFFSET_OF(GpioOutputPpi, SetGpioBits2And3) == 8 && FW_OFFSET_OF(GpioOutputPpi, SetGpioBit4) == 12,
              "GPIO PPI slots");
// 8 + 2 * 4 = 16 is a multiple of 8 already, so here the packing changes only the record's
// alignment, not its size.
static_assert(sizeof(GpioOutputPpi) == 16, "GPIO PPI");

} // namespace sim::pei32
