// The other DXE drivers' protocols that our 64-bit modules call, from the published
// UEFI, PI and framework layouts. Only the slots we call are typed; the others are
// kept so that every typed slot sits at its published offset.
#pragma once

#include "PeiServices.h"
#include "SystemTable.h"

// ---------------------------------------------------------------------------
// PCI root bridge I/O, 2F707EBB-4A1A-11D4-9A38-0090273FC14D
#define EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE                                                 \
  { 0x2F707EBB, 0x4A1A, 0x11D4, { 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } }

// Describes the interfaces that other drivers publish under GUIDs, as structs of function pointers
// a module can call directly. The usual path is to hand a GUID value to LocateProtocol or
// HandleProtocol, treat the returned pointer as the matching struct, and call a member with that
// same pointer as This. Nothing here runs or holds state. The contract is purely binary, so slot
// order, argument types and enum values must match what the producing driver was built with. The
// static_assert lines stop the build when a checked slot moves.
typedef enum {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthMaximum = 0x7FFFFFFF
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH;

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;
// Count is a number of items of the given Width, not of bytes: EfiPciWidthUint32 with Count 2
// moves 8 bytes, so Buffer must hold that much. For the Pci pair, Address is a value built as
// FW_PCI_ADDRESS does, not a memory address.
typedef EFI_STATUS(EFIAPI *EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM)(
    IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
    IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer);

typedef struct {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
} EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS;

// Mem, Io and Pci are embedded pairs, not pointers, so each takes two slots. That puts Pci at
// 0x38: three pointers (0x18), then two 16-byte pairs. Turning a pair into a pointer would shift
// whatever follows it.
struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  VOID *PollMem;
  VOID *PollIo;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  VOID *GetAttributes;
  VOID *SetAttributes;
  VOID *Configuration;
  UINT32 SegmentNumber;
};
static_assert(FW_OFFSET_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Pci) == 0x38, "Pci.Read slot");

// ---------------------------------------------------------------------------
// SMBus host controller, E49D33ED-513D-4634-B698-6F55AA751C1B
#define EFI_SMBUS_HC_PROTOCOL_GUID_VALUE                                                           \
  { 0xE49D33ED, 0x513D, 0x4634, { 0xB6, 0x98, 0x6F, 0x55, 0xAA, 0x75, 0x1C, 0x1B } }

struct EFI_SMBUS_HC_PROTOCOL;
// SlaveAddress goes by value as one UINTN-sized argument. Length is a pointer because it works
// both ways: the caller gives the size of Buffer and reads back the size used. Unlike the PEI
// PPI's Execute, there is no PeiServices argument in front of This.
typedef EFI_STATUS(EFIAPI *EFI_SMBUS_HC_EXECUTE_OPERATION)(
    IN CONST EFI_SMBUS_HC_PROTOCOL *This, IN EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
    IN EFI_SMBUS_DEVICE_COMMAND Command, IN EFI_SMBUS_OPERATION Operation, IN BOOLEAN PecCheck,
    IN OUT UINTN *Length, IN OUT VOID *Buffer);

struct EFI_SMBUS_HC_PROTOCOL {
  EFI_SMBUS_HC_EXECUTE_OPERATION Execute;
  VOID *ArpDevice;
  VOID *GetArpMap;
  VOID *Notify;
};

// ---------------------------------------------------------------------------
// Framework boot script save, 470E1529-B79E-4E32-A0FE-6A156D29F9B2. Write takes
// opcode-specific trailing arguments; for a PCI configuration write (opcode 0x04)
// they are Width, UINT64 Address, UINTN Count, VOID *Buffer.
#define EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID_VALUE                                                   \
  { 0x470E1529, 0xB79E, 0x4E32, { 0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2 } }

#define EFI_ACPI_S3_RESUME_SCRIPT_TABLE 0x00
#define EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE 0x04

// Numbered like the PCI widths, so value n means an item of 1 << n bytes (EfiBootScriptWidthUint32
// is 2, giving 4 bytes). The large last value keeps the enum 32 bits wide even if the compiler is
// told to use short enums.
typedef enum {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthMaximum = 0x7FFFFFFF
} EFI_BOOT_SCRIPT_WIDTH;

struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL;
// The arguments after OpCode are variadic, so the compiler neither checks them nor converts them
// to the expected type. Cast them at the call: a plain int given for the UINT64 Address or the
// UINTN Count leaves the upper half of its 64-bit slot undefined.
typedef EFI_STATUS(EFIAPI *EFI_BOOT_SCRIPT_WRITE)(IN EFI_BOOT_SCRIPT_SAVE_PROTOCOL *This,
                                                  IN UINT16 TableName, IN UINT16 OpCode, ...);

struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL {
  EFI_BOOT_SCRIPT_WRITE Write;
  VOID *CloseTable;
};

// ---------------------------------------------------------------------------
// Loaded image, 5B1B31A1-9562-11D2-8E3F-00A0C969723B
#define EFI_LOADED_IMAGE_PROTOCOL_GUID_VALUE                                                       \
  { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }

// Device path, 09576E91-6D3F-11D2-8E39-00A0C969723B
#define EFI_DEVICE_PATH_PROTOCOL_GUID_VALUE                                                        \
  { 0x09576E91, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }

// Header of one node in a packed chain. Length counts the whole node, header included, low byte
// first, and is a byte pair because nodes may start at odd addresses. For {0x14, 0x00} it is 0x14
// | (0x00 << 8) = 20: a 4-byte header and 16 bytes of payload, the next node being 20 bytes on. A
// walker must reject a length below 4, or it would stop advancing.
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header");

// A walk ends at type 0x7F with subtype 0xFF. Subtype 0x01 closes just one instance of a
// multi-instance path, and more nodes follow it, so testing the type alone can stop too early.
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
// This is a node type, while the next two are subtypes that count only under it. The type and the
// file path subtype are both 0x04, so mixing them up still compiles and may even seem to work.
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06

// DeviceHandle and FilePath together tell where the image came from: the handle names the device
// or firmware volume, and the path names the file on it. Revision is followed by 4 bytes of
// padding in the 64-bit layout, which is why ParentHandle sits at 8 and DeviceHandle at 0x18.
typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
static_assert(FW_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18, "DeviceHandle");
static_assert(FW_OFFSET_OF(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20, "FilePath");

// ---------------------------------------------------------------------------
// Framework SMM base, 1390954D-DA95-4227-9328-7282C217DAA8
#define EFI_SMM_BASE_PROTOCOL_GUID_VALUE                                                           \
  { 0x1390954D, 0xDA95, 0x4227, { 0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8 } }

// An incomplete type: code can store and pass a pointer to it, but reading through it or taking
// its size will not compile.
struct EFI_SMM_SYSTEM_TABLE; // opaque here: only its location is kept
struct EFI_SMM_BASE_PROTOCOL;

// OPTIONAL is an empty marker, not a default argument, so a call still supplies all six arguments,
// with NULL or 0 where one is not used.
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_HANDLER)(IN EFI_SMM_BASE_PROTOCOL *This,
                                                     IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                     IN VOID *SourceBuffer OPTIONAL,
                                                     IN UINTN SourceSize,
                                                     OUT EFI_HANDLE *ImageHandle,
                                                     IN BOOLEAN LegacyIA32Binary OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE)(IN EFI_SMM_BASE_PROTOCOL *This,
                                                IN EFI_HANDLE ImageHandle,
                                                IN OUT VOID *CommunicationBuffer,
                                                IN OUT UINTN *SourceSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT)(IN EFI_SMM_BASE_PROTOCOL *This,
                                               OUT BOOLEAN *InSmm);
// Smst is the address of the caller's pointer. Call InSmm first: the table it yields is meant for
// use inside SMM, and a driver's entry point can run both outside and inside it.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION)(IN EFI_SMM_BASE_PROTOCOL *This,
                                                      IN OUT EFI_SMM_SYSTEM_TABLE **Smst);

struct EFI_SMM_BASE_PROTOCOL {
  EFI_SMM_REGISTER_HANDLER Register;
  VOID *UnRegister;
  EFI_SMM_COMMUNICATE Communicate;
  VOID *RegisterCallback;
  EFI_SMM_INSIDE_OUT InSmm;
  VOID *SmmAllocatePool;
  VOID *SmmFreePool;
  EFI_SMM_GET_SMST_LOCATION GetSmstLocation;
};
static_assert(FW_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, InSmm) == 0x20, "InSmm slot");
static_assert(FW_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 0x38, "GetSmstLocation");

// Framework periodic-timer SMI dispatch, 9CCA03FC-4C9E-4A19-9B06-ED7B479BDE55
#define EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL_GUID_VALUE                                        \
  { 0x9CCA03FC, 0x4C9E, 0x4A19, { 0x9B, 0x06, 0xED, 0x7B, 0x47, 0x9B, 0xDE, 0x55 } }

// With 100 ns units, one second is 10,000,000 and 64 ms is 640,000. Period is how often the
// handler should run, while SmiTickInterval picks the hardware tick that drives it, so the tick
// should be one the chipset offers and no longer than the period.
typedef struct {
  UINT64 Period;          // 100 ns units
  UINT64 SmiTickInterval; // 100 ns units
  UINT64 ElapsedTime;     // 100 ns units, filled in by the dispatcher
} EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT;
static_assert(sizeof(EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT) == 24, "periodic context");

struct EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL;
typedef VOID(EFIAPI *EFI_SMM_PERIODIC_TIMER_DISPATCH)(
    IN EFI_HANDLE DispatchHandle, IN EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT *DispatchContext);
typedef EFI_STATUS(EFIAPI *EFI_SMM_PERIODIC_TIMER_REGISTER)(
    IN EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL *This,
    IN EFI_SMM_PERIODIC_TIMER_DISPATCH DispatchFunction,
    IN EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT *DispatchContext, OUT EFI_HANDLE *DispatchHandle);
// Walks the supported ticks from longest to shortest. Start with *SmiTickInterval set to NULL,
// pass the returned pointer back in for the next shorter one, and stop when it comes back NULL.
// The double pointer is what carries this position between calls.
typedef EFI_STATUS(EFIAPI *EFI_SMM_PERIODIC_TIMER_INTERVAL)(
    IN EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL *This, IN OUT UINT64 **SmiTickInterval);

struct EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL {
  EFI_SMM_PERIODIC_TIMER_REGISTER Register;
  VOID *UnRegister;
  EFI_SMM_PERIODIC_TIMER_INTERVAL GetNextShorterInterval;
};

// Framework sleep-state SMI dispatch, 14FC52BE-01DC-426C-91AE-A23C3E220AE8
#define EFI_SMM_SX_DISPATCH_PROTOCOL_GUID_VALUE                                                    \
  { 0x14FC52BE, 0x01DC, 0x426C, { 0x91, 0xAE, 0xA2, 0x3C, 0x3E, 0x22, 0x0A, 0xE8 } }

// The values match the state numbers, so SxS3 is 3. There is no large last enumerator here to
// force the width, so the 8-byte assertion on the context is what catches a build with short
// enums, where the pair would shrink to 2 bytes.
typedef enum { SxS0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType } EFI_SLEEP_TYPE;
typedef enum { SxEntry, SxExit, EfiMaximumPhase } EFI_SLEEP_PHASE;

typedef struct {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
} EFI_SMM_SX_DISPATCH_CONTEXT;
static_assert(sizeof(EFI_SMM_SX_DISPATCH_CONTEXT) == 8, "Sx context");

struct EFI_SMM_SX_DISPATCH_PROTOCOL;
typedef VOID(EFIAPI *EFI_SMM_SX_DISPATCH)(IN EFI_HANDLE DispatchHandle,
                                          IN EFI_SMM_SX_DISPATCH_CONTEXT *DispatchContext);
// DispatchContext selects the event: Type SxS3 with Phase SxEntry asks for a call on the way into
// S3. One registration covers one such pair, so a handler for S3 and S5 has to register twice.
typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_REGISTER)(IN EFI_SMM_SX_DISPATCH_PROTOCOL *This,
                                                IN EFI_SMM_SX_DISPATCH DispatchFunction,
                                                IN EFI_SMM_SX_DISPATCH_CONTEXT *DispatchContext,
                                                OUT EFI_HANDLE *DispatchHandle);

struct EFI_SMM_SX_DISPATCH_PROTOCOL {
  EFI_SMM_SX_REGISTER Register;
  VOID *UnRegister;
};

// ---------------------------------------------------------------------------
// Graphics output, 9042A9DE-23DC-4A38-96FB-7ADED080516A
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID_VALUE                                                    \
  { 0x9042A9DE, 0x23DC, 0x4A38, { 0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A } }

// Blue comes first in memory. Read as a little-endian 32-bit number, red 0x12, green 0x34 and blue
// 0x56 make 0x00123456.
typedef struct {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
} EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "BLT pixel");

typedef enum {
  EfiBltVideoFill,
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax
} EFI_GRAPHICS_OUTPUT_BLT_OPERATION;

// Meaningful just for PixelBitMask; with the other formats the layout of a pixel follows from
// PixelFormat itself.
typedef struct {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
} EFI_PIXEL_BITMASK;

// PixelBltOnly means there is no linear frame buffer to write to, so drawing must go through Blt.
// Check for it before using FrameBufferBase.
typedef enum {
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  PixelBltOnly,
  PixelFormatMax
} EFI_GRAPHICS_PIXEL_FORMAT;

// PixelsPerScanLine can exceed HorizontalResolution, so use it for row addressing. With 4-byte
// pixels, 1366 visible and 1376 per line, row 1 starts at 1376 * 4 = 5504, not 5464.
typedef struct {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  UINT32 PixelsPerScanLine;
} EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// Mode numbers run from 0 to MaxMode - 1. Info and the frame buffer fields describe the current
// mode, so read them again after SetMode.
typedef struct {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
} EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(
    IN EFI_GRAPHICS_OUTPUT_PROTOCOL *This, IN UINT32 ModeNumber, OUT UINTN *SizeOfInfo,
    OUT EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(
    IN EFI_GRAPHICS_OUTPUT_PROTOCOL *This, IN UINT32 ModeNumber);
// Coordinates, Width and Height are in pixels, but Delta is the length of one BltBuffer row in
// bytes. Zero means rows of exactly Width pixels. To copy a part of a 100-pixel-wide buffer, pass
// 400. EfiBltVideoFill reads just the first pixel of BltBuffer as the fill colour.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(
    IN EFI_GRAPHICS_OUTPUT_PROTOCOL *This, IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer OPTIONAL,
    IN EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, IN UINTN SourceX, IN UINTN SourceY,
    IN UINTN DestinationX, IN UINTN DestinationY, IN UINTN Width, IN UINTN Height,
    IN UINTN Delta OPTIONAL);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

// Framework console control, F42F7782-012E-4C12-9956-49F94304F721
#define EFI_CONSOLE_CONTROL_PROTOCOL_GUID_VALUE                                                    \
  { 0xF42F7782, 0x012E, 0x4C12, { 0x99, 0x56, 0x49, 0xF9, 0x43, 0x04, 0xF7, 0x21 } }

// A boot logo needs Graphics; in Text mode the console may draw over the same screen.
typedef enum {
  EfiConsoleControlScreenText,
  EfiConsoleControlScreenGraphics,
  EfiConsoleControlScreenMaxValue
} EFI_CONSOLE_CONTROL_SCREEN_MODE;

struct EFI_CONSOLE_CONTROL_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_CONSOLE_CONTROL_PROTOCOL_GET_MODE)(
    IN EFI_CONSOLE_CONTROL_PROTOCOL *This, OUT EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode,
    OUT BOOLEAN *GopUgaExists OPTIONAL, OUT BOOLEAN *StdInLocked OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_CONSOLE_CONTROL_PROTOCOL_SET_MODE)(
    IN EFI_CONSOLE_CONTROL_PROTOCOL *This, IN EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);

struct EFI_CONSOLE_CONTROL_PROTOCOL {
  EFI_CONSOLE_CONTROL_PROTOCOL_GET_MODE GetMode;
  EFI_CONSOLE_CONTROL_PROTOCOL_SET_MODE SetMode;
  VOID *LockStdIn;
};

// Firmware volume (PI), 220E73B6-6BDB-4413-8405-B974B108619A
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_VALUE                                                   \
  { 0x220E73B6, 0x6BDB, 0x4413, { 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A } }

// PeiServices.h declares the same alias. C++ accepts the repeat as long as both name the same
// type, so change the two together.
typedef UINT8 EFI_SECTION_TYPE;
#define EFI_SECTION_RAW ((EFI_SECTION_TYPE)0x19)

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
// If *Buffer is NULL on entry, the callee allocates pool memory and the caller must release it
// with FreePool. Otherwise *BufferSize must hold the capacity of the caller's buffer. An
// uninitialised pointer would therefore be taken as a buffer to write into. SectionInstance counts
// from 0.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                IN CONST EFI_GUID *NameGuid,
                                                IN EFI_SECTION_TYPE SectionType,
                                                IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                                IN OUT UINTN *BufferSize,
                                                OUT UINT32 *AuthenticationStatus);

// KeySize and ParentHandle are data in the middle of the function slots. KeySize at 0x30 is 4
// bytes plus 4 of padding, which keeps ParentHandle at 0x38 in the 64-bit layout.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  VOID *ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  VOID *WriteFile;
  VOID *GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};
static_assert(FW_OFFSET_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 0x18, "ReadSection");
