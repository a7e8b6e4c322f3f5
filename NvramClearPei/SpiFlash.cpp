// SPI flash identification and block erase; see SpiFlash.h.
#include "SpiFlash.h"

#include "../Library/Primitives/Primitives.h"

CONST UINT32 gSpiRegisterBase = SPI_HOST_BASE;

// Slots: 0 page program, 1 read, 2 erase, 3 read status, 4 identification,
// 5 write status, 6 write enable, 7 enable status write (menu A only).
CONST UINT8 mSpiMenuA[SPI_MENU_SLOTS] = {0x02, 0x03, 0x20, 0x05, 0x90, 0x01, 0x06, 0x50};
CONST UINT8 mSpiMenuB[SPI_MENU_SLOTS] = {0x02, 0x03, 0x20, 0x05, 0x90, 0x01, 0x06, 0x00};
CONST UINT8 mSpiMenuC[SPI_MENU_SLOTS] = {0x02, 0x03, 0xD8, 0x05, 0x9F, 0x01, 0x06, 0x00};

namespace {

// Parts identified by their JEDEC identification (opcode 0x9F, menu C): one whose
// 256-byte page erase is 0xDB, one that keeps 0xD8, and one (behind continuation
// code 0x7F) whose 4 KiB sector erase is 0xD7.
CONST SPI_PART_ROW mStSpansionPmcRows[] = {
    {0x8020, 0xDB, 0, 256},
    {0x0201, 0x00, 0, 4096},
    {0x9D7F, 0xD7, 0, 4096},
};
// Parts identified by manufacturer and device (opcode 0x90, menus A and B); all
// erase 4 KiB with the menu's 0x20.
CONST SPI_PART_ROW mSstMacronixRows[] = {
    {0x44BF, 0x00, 0, 4096}, {0x80BF, 0x00, 0, 4096}, {0x41BF, 0x00, 0, 4096},
    {0x12C2, 0x00, 0, 4096}, {0x13C2, 0x00, 0, 4096}, {0x15C2, 0x00, 0, 4096},
};
CONST SPI_PART_ROW mWinbondRows[] = {
    {0x13EF, 0x00, 0, 4096},
};
CONST SPI_PART_ROW mSpansionRows[] = {
    {0x0201, 0x00, 0, 4096},
};

#define SPI_ROWS(Rows) Rows, (UINT32)(sizeof(Rows) / sizeof((Rows)[0]))

CONST SPI_PROBE mStSpansionPmcProbe = {mSpiMenuC, SPI_ROWS(mStSpansionPmcRows)};
CONST SPI_PROBE mSstMacronixProbe = {mSpiMenuA, SPI_ROWS(mSstMacronixRows)};
CONST SPI_PROBE mWinbondProbe = {mSpiMenuB, SPI_ROWS(mWinbondRows)};
CONST SPI_PROBE mSpansionProbe = {mSpiMenuC, SPI_ROWS(mSpansionRows)};

// Identification tries these in order; the first match ends it.
typedef BOOLEAN (*SPI_PROBE_FUNCTION)(OUT UINT32 *BlockSize);
CONST SPI_PROBE_FUNCTION mSpiProbeOrder[] = {SpiProbeStSpansionPmc, SpiProbeSstMacronix,
                                             SpiProbeWinbond, SpiProbeSpansion};

// Registers are reached through the primitives at their exact widths; the address
// is 32-bit on the board, widened only to form the pointer.
volatile UINT8 *SpiRegister8(UINT32 Offset) {
  return (volatile UINT8 *)(UINTN)(gSpiRegisterBase + Offset);
}
volatile UINT16 *SpiRegister16(UINT32 Offset) {
  return (volatile UINT16 *)(UINTN)(gSpiRegisterBase + Offset);
}
volatile UINT32 *SpiRegister32(UINT32 Offset) {
  return (volatile UINT32 *)(UINTN)(gSpiRegisterBase + Offset);
}

VOID SpiStartCycle(UINT16 Control) {
  MmioWrite16(SpiRegister16(SPI_SW_CONTROL), Control);
  SpiWaitCycleDone();
}

BOOLEAN SpiRunProbe(CONST SPI_PROBE &Probe, OUT UINT32 *BlockSize) {
  if (BlockSize == nullptr) {
    return FALSE;
  }
  for (UINT32 Slot = 0; Slot < SPI_MENU_SLOTS; Slot++) {
    MmioWrite8(SpiRegister8(SPI_OPCODE_MENU + Slot), Probe.Menu[Slot]);
  }
  MmioWrite16(SpiRegister16(SPI_OPCODE_TYPES), SPI_OPCODE_TYPES_VALUE);

  UINT16 Id = SpiReadId();
  for (UINT32 Index = 0; Index < Probe.RowCount; Index++) {
    CONST SPI_PART_ROW &Row = Probe.Rows[Index];
    if (Row.IdentificationWord != Id) {
      continue;
    }
    if (Row.EraseOpcode != 0) {
      MmioWrite8(SpiRegister8(SPI_OPCODE_MENU + SPI_MENU_ERASE_SLOT), Row.EraseOpcode);
    }
    *BlockSize = Row.BlockSize;
    return TRUE;
  }
  return FALSE;
}

} // namespace

VOID SpiWaitCycleDone(VOID) {
  for (UINT16 Reads = 0;;) {
    if ((MmioRead8(SpiRegister8(SPI_SW_STATUS)) & SPI_SW_STATUS_CYCLE_DONE) != 0) {
      break;
    }
    Reads++;
    if (Reads >= SPI_CYCLE_POLL_LIMIT) {
      break;
    }
  }
  // Cleared whether or not it came, so a late "done" cannot end the next wait early.
  MmioWrite8(SpiRegister8(SPI_SW_STATUS), SPI_SW_STATUS_CYCLE_DONE);
}

UINT8 SpiReadByte(IN UINT32 Address) {
  MmioWrite32(SpiRegister32(SPI_FLASH_ADDRESS), Address);
  SpiStartCycle(SPI_CONTROL_READ_BYTE);
  return MmioRead8(SpiRegister8(SPI_DATA0));
}

UINT16 SpiReadId(VOID) {
  MmioWrite32(SpiRegister32(SPI_FLASH_ADDRESS), SPI_ID_CYCLE_ADDRESS);
  SpiStartCycle(SPI_CONTROL_READ_ID);
  for (UINT32 Round = 0; Round < SPI_ID_DELAY_ROUNDS; Round++) {
    PortOut8(SPI_ID_DELAY_PORT, 0xFF);
    PortOut8(SPI_ID_DELAY_PORT, 0xFF);
  }
  return MmioRead16(SpiRegister16(SPI_DATA0));
}

BOOLEAN SpiProbeStSpansionPmc(OUT UINT32 *BlockSize) {
  return SpiRunProbe(mStSpansionPmcProbe, BlockSize);
}
BOOLEAN SpiProbeSstMacronix(OUT UINT32 *BlockSize) {
  return SpiRunProbe(mSstMacronixProbe, BlockSize);
}
BOOLEAN SpiProbeWinbond(OUT UINT32 *BlockSize) { return SpiRunProbe(mWinbondProbe, BlockSize); }
BOOLEAN SpiProbeSpansion(OUT UINT32 *BlockSize) { return SpiRunProbe(mSpansionProbe, BlockSize); }

VOID SpiFlashIdentify(OUT UINT32 *BlockSize) {
  if (BlockSize == nullptr) {
    return;
  }
  for (UINT32 Index = 0; Index < sizeof(mSpiProbeOrder) / sizeof(mSpiProbeOrder[0]); Index++) {
    if (mSpiProbeOrder[Index](BlockSize)) {
      return;
    }
  }
  // Unknown part: the last probe left menu C, whose 0xD8 every part here knows.
  *BlockSize = 4096;
}

VOID SpiFlashErase(IN UINT32 Base) {
  if ((Base & (SPI_ERASE_AREA_SIZE - 1)) != 0) {
    return;
  }
  UINT32 BlockSize = 0;
  SpiFlashIdentify(&BlockSize);
  if (BlockSize == 0) {
    return;
  }
  UINT32 BlockCount = SPI_ERASE_AREA_SIZE / BlockSize;

  for (UINT32 Index = 0; Index < BlockCount; Index++) {
    UINT32 BlockAddress = Base + Index * BlockSize;
    for (UINT32 Tries = 1;; Tries++) {
      // Write enable has no address phase: the address goes in only after it.
      SpiStartCycle(SPI_CONTROL_WRITE_ENABLE);
      MmioWrite32(SpiRegister32(SPI_FLASH_ADDRESS), BlockAddress);
      SpiStartCycle(SPI_CONTROL_ERASE);
      // Read back from the block just erased: a byte elsewhere says nothing about it.
      if (SpiReadByte(BlockAddress) == SPI_ERASED_BYTE) {
        break;
      }
      if (Tries >= SPI_ERASE_TRIES) {
        return; // this block and the ones after it stay as they are
      }
    }
  }
}
