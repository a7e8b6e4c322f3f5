// SPI flash identification and block erase through the chipset's SPI host
// controller, software-sequencing registers. Runs from flash without memory: no
// buffers, only the controller's registers, a few locals and bounded busy waits.
#pragma once

#include "../Library/FirmwareServices/Uefi.h"

// Register block of the SPI host controller, memory-mapped; every register is
// accessed with exactly the width given here.
#define SPI_HOST_BASE 0xFED1F800U
#define SPI_FLASH_ADDRESS 0x08 // 32-bit write: address of the next cycle
#define SPI_DATA0 0x10         // 8- or 16-bit read: first byte received is the low byte
#define SPI_SW_STATUS 0x90     // 8-bit
#define   SPI_SW_STATUS_CYCLE_DONE 0x04U // write 1 to clear
#define SPI_SW_CONTROL 0x91    // 16-bit write covering 0x91 and 0x92; 0x93 is never written
#define   SPI_CONTROL_READ_BYTE 0x4012U    // slot 1, one data byte
#define   SPI_CONTROL_READ_ID 0x4142U      // slot 4, two data bytes
#define   SPI_CONTROL_WRITE_ENABLE 0x0066U // atomic: prefix 0, slot 6, poll until not busy
#define   SPI_CONTROL_ERASE 0x0026U        // atomic: prefix 0, slot 2, poll until not busy
#define SPI_PREFIX_OPCODES 0x94 // never written: the atomic cycles use prefix 0 as found
#define SPI_OPCODE_TYPES 0x96   // 16-bit write
#define   SPI_OPCODE_TYPES_VALUE 0x543BU // slots 0, 2 write+address; 1 read+address;
                                         // 3, 4 read; 5, 6, 7 write
#define SPI_OPCODE_MENU 0x98 // eight 8-bit slots, 0x98 to 0x9F
#define   SPI_MENU_SLOTS 8
#define   SPI_MENU_ERASE_SLOT 2

// The identification cycle has no address phase; the register still gets a value.
#define SPI_ID_CYCLE_ADDRESS 0xFFFFFFF0U
// Settling time after an identification read: 100 rounds of two writes to an unused
// port, about 1 us each on this chipset.
#define SPI_ID_DELAY_PORT 0xEB
#define SPI_ID_DELAY_ROUNDS 100
// A controller that never reports "done" must not hang the boot: 65535 status reads.
#define SPI_CYCLE_POLL_LIMIT 0xFFFFU
#define SPI_ERASE_TRIES 5
#define SPI_ERASE_AREA_SIZE 0x10000U
#define SPI_ERASED_BYTE 0xFF

// One part a probe recognises by its identification word (the first byte the part
// returned in the low byte). EraseOpcode 0 keeps the menu's slot 2 as programmed; no
// erase opcode is 0.
typedef struct {
  UINT16 IdentificationWord;
  UINT8 EraseOpcode;
  UINT8 Reserved;
  UINT32 BlockSize;
} SPI_PART_ROW;
static_assert(sizeof(SPI_PART_ROW) == 8, "SPI_PART_ROW layout");
static_assert(FW_OFFSET_OF(SPI_PART_ROW, EraseOpcode) == 2, "SPI_PART_ROW layout");
static_assert(FW_OFFSET_OF(SPI_PART_ROW, BlockSize) == 4, "SPI_PART_ROW layout");

// One probe: the menu it programs and the parts it knows.
typedef struct {
  CONST UINT8 *Menu; // SPI_MENU_SLOTS opcodes, slot 0 first
  CONST SPI_PART_ROW *Rows;
  UINT32 RowCount;
} SPI_PROBE;
static_assert(FW_OFFSET_OF(SPI_PROBE, Rows) == sizeof(VOID *), "SPI_PROBE layout");
static_assert(FW_OFFSET_OF(SPI_PROBE, RowCount) == 2 * sizeof(VOID *), "SPI_PROBE layout");
static_assert(sizeof(SPI_PROBE) == 3 * sizeof(VOID *), "SPI_PROBE layout");

// Memory address of the controller's register block; never changed.
extern CONST UINT32 gSpiRegisterBase;

// The three opcode menus, slot 0 first.
extern CONST UINT8 mSpiMenuA[SPI_MENU_SLOTS];
extern CONST UINT8 mSpiMenuB[SPI_MENU_SLOTS];
extern CONST UINT8 mSpiMenuC[SPI_MENU_SLOTS];

// Erases SPI_ERASE_AREA_SIZE bytes from Base, block by block; gives up (silently)
// when one block still reads back unerased after SPI_ERASE_TRIES tries. Base must be
// aligned to the area size: an erase opcode may erase up to 64 KiB around its
// address, and nothing outside the area may go. Otherwise nothing is touched.
VOID SpiFlashErase(IN UINT32 Base);

// Identifies the part with the four probes in order; stores the erase block size
// (256 or 4096) and leaves the matching probe's menu, or menu C, in the controller.
VOID SpiFlashIdentify(OUT UINT32 *BlockSize);

// The probes. Each programs its menu and the opcode types, reads the identification
// word and, on a match, adjusts slot 2 as its row says, stores the block size and
// returns TRUE. On no match the menu stays programmed and BlockSize is untouched.
BOOLEAN SpiProbeStSpansionPmc(OUT UINT32 *BlockSize); // menu C, opcode 0x9F
BOOLEAN SpiProbeSstMacronix(OUT UINT32 *BlockSize);   // menu A, opcode 0x90
BOOLEAN SpiProbeWinbond(OUT UINT32 *BlockSize);       // menu B, opcode 0x90
BOOLEAN SpiProbeSpansion(OUT UINT32 *BlockSize);      // menu C, opcode 0x9F

// Runs slot 4 (identification) with two data bytes; returns data register 0.
UINT16 SpiReadId(VOID);
// Runs slot 1 (read) at Address with one data byte; returns it.
UINT8 SpiReadByte(IN UINT32 Address);
// Polls the cycle-done bit (at most SPI_CYCLE_POLL_LIMIT reads), then clears it.
VOID SpiWaitCycleDone(VOID);
