// Interfaces for the two SMBus voltage regulators and the GPIO output pins, offered
// to other firmware. The PPI records are the 32-bit PEI layouts when built for PEI
// (a 64-bit field is 4-byte aligned there), the protocol records the 64-bit layouts.
#pragma once

#include "../Library/FirmwareServices/PeiServices.h"

#if defined(FW_ARCH_IA32)
#pragma pack(push, 4)
#endif

// --- Regulator at SMBus address 0x28 ---------------------------------------
// F4A3D4FD-0855-4C34-9900-A5A23DDEF806
#define UP62_REGULATOR_PPI_GUID_VALUE                                                              \
  { 0xF4A3D4FD, 0x0855, 0x4C34, { 0x99, 0x00, 0xA5, 0xA2, 0x3D, 0xDE, 0xF8, 0x06 } }
// 114FBF46-710C-48E1-86D8-F5D8969269F1
#define UP62_REGULATOR_PROTOCOL_GUID_VALUE                                                         \
  { 0x114FBF46, 0x710C, 0x48E1, { 0x86, 0xD8, 0xF5, 0xD8, 0x96, 0x92, 0x69, 0xF1 } }

typedef EFI_STATUS(EFIAPI *UP62_PPI_SET)(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                                         IN UINTN Value);
typedef struct {
  UINT64 Revision;
  UP62_PPI_SET SetRegister1HighNibble;
  UP62_PPI_SET SetRegister1LowNibble;
  UP62_PPI_SET SetRegister2LowNibble;
} UP62_REGULATOR_PPI;

struct UP62_REGULATOR_PROTOCOL;
typedef EFI_STATUS(EFIAPI *UP62_PROTOCOL_SET)(IN UP62_REGULATOR_PROTOCOL *This, IN UINT8 Value);
struct UP62_REGULATOR_PROTOCOL {
  UINT64 Revision;
  UP62_PROTOCOL_SET SetRegister1HighNibble;
  UP62_PROTOCOL_SET SetRegister1LowNibble;
  UP62_PROTOCOL_SET SetRegister2LowNibble;
};

// --- Regulator at SMBus address 0x46 ---------------------------------------
// EFB5422A-9714-440C-B5D6-6FDC88E43FCE
#define ISL6_REGULATOR_PPI_GUID_VALUE                                                              \
  { 0xEFB5422A, 0x9714, 0x440C, { 0xB5, 0xD6, 0x6F, 0xDC, 0x88, 0xE4, 0x3F, 0xCE } }
// 1A03233B-8979-47DD-BD3F-12086D0D22E2
#define ISL6_REGULATOR_PROTOCOL_GUID_VALUE                                                         \
  { 0x1A03233B, 0x8979, 0x47DD, { 0xBD, 0x3F, 0x12, 0x08, 0x6D, 0x0D, 0x22, 0xE2 } }

typedef EFI_STATUS(EFIAPI *ISL6_PPI_WRITE)(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                                           IN UINTN Value);
typedef struct {
  UINT64 Revision;
  ISL6_PPI_WRITE WriteRegister0;
} ISL6_REGULATOR_PPI;

struct ISL6_REGULATOR_PROTOCOL;
typedef EFI_STATUS(EFIAPI *ISL6_PROTOCOL_READ)(IN ISL6_REGULATOR_PROTOCOL *This, OUT UINT64 *Value);
typedef EFI_STATUS(EFIAPI *ISL6_PROTOCOL_WRITE)(IN ISL6_REGULATOR_PROTOCOL *This, IN UINT8 Value);
struct ISL6_REGULATOR_PROTOCOL {
  UINT64 Revision;
  ISL6_PROTOCOL_READ ReadRegister0;
  ISL6_PROTOCOL_WRITE WriteRegister0;
};

// --- GPIO output pins ------------------------------------------------------
// 3C7D7ED9-11F7-47E2-966E-C7A126BBA7D4
#define GPIO_OUTPUT_PPI_GUID_VALUE                                                                 \
  { 0x3C7D7ED9, 0x11F7, 0x47E2, { 0x96, 0x6E, 0xC7, 0xA1, 0x26, 0xBB, 0xA7, 0xD4 } }

typedef EFI_STATUS(EFIAPI *GPIO_OUTPUT_SET)(IN VOID *Unused, IN CONST EFI_PEI_SERVICES **PeiServices,
                                            IN UINTN Value);
typedef struct {
  UINT64 Revision;
  GPIO_OUTPUT_SET SetGpioBits2And3;
  GPIO_OUTPUT_SET SetGpioBit4;
} GPIO_OUTPUT_PPI;

#if defined(FW_ARCH_IA32)
static_assert(sizeof(UP62_REGULATOR_PPI) == 20, "UP62 PPI is 20 bytes in PEI");
static_assert(FW_OFFSET_OF(UP62_REGULATOR_PPI, SetRegister1HighNibble) == 8, "first slot at 8");
static_assert(FW_OFFSET_OF(UP62_REGULATOR_PPI, SetRegister2LowNibble) == 16, "third slot at 16");
static_assert(sizeof(ISL6_REGULATOR_PPI) == 12, "ISL6 PPI is 12 bytes in PEI");
static_assert(FW_OFFSET_OF(ISL6_REGULATOR_PPI, WriteRegister0) == 8, "first slot at 8");
static_assert(sizeof(GPIO_OUTPUT_PPI) == 16, "GPIO PPI is 16 bytes in PEI");
static_assert(FW_OFFSET_OF(GPIO_OUTPUT_PPI, SetGpioBits2And3) == 8, "first slot at 8");
static_assert(FW_OFFSET_OF(GPIO_OUTPUT_PPI, SetGpioBit4) == 12, "second slot at 12");
#pragma pack(pop)
#else
static_assert(sizeof(UP62_REGULATOR_PPI) == 32, "UP62 PPI, 64-bit layout");
static_assert(sizeof(UP62_REGULATOR_PROTOCOL) == 32, "UP62 protocol, 64-bit layout");
static_assert(FW_OFFSET_OF(UP62_REGULATOR_PROTOCOL, SetRegister2LowNibble) == 24, "third slot");
static_assert(sizeof(ISL6_REGULATOR_PPI) == 16, "ISL6 PPI, 64-bit layout");
static_assert(sizeof(ISL6_REGULATOR_PROTOCOL) == 24, "ISL6 protocol, 64-bit layout");
static_assert(sizeof(GPIO_OUTPUT_PPI) == 24, "GPIO PPI, 64-bit layout");
#endif
