// SPI flash part and the chipset's SPI host controller (software sequencing).
//
// The part is a real byte array that answers serial-flash opcodes: identification
// (0x90 manufacturer/device and 0x9F JEDEC give different bytes, as real parts do),
// write enable/disable, read, read status, page program and the erase opcodes it
// knows, each with the size that opcode erases on that part. An erase or program
// leaves the part busy for a few status reads; a busy part ignores everything but
// read status. The part is also mapped at the top of 4 GiB, as the processor sees
// the boot flash, so a 2 MiB part puts flash offset 0 at 0xFFE00000.
//
// The controller runs one cycle per write of the "go" bit at 0x91 on the part behind
// it: opcode from the menu slot, address phase and direction from the opcode type,
// the optional prefix opcode and status polling of atomic cycles.
#pragma once

#include "Simulator/Core/Board.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

// What a flash part answers.
struct SpiFlashPart {
  std::string Name;
  std::array<uint8_t, 2> ManufacturerDeviceId; // opcode 0x90: manufacturer, device
  std::array<uint8_t, 3> JedecId;              // opcode 0x9F: manufacturer, type, capacity
  std::map<uint8_t, uint32_t> EraseSizes;      // erase opcode -> bytes it erases (aligned)
  uint32_t Size = 2u << 20;                    // a power of two
};

// One part for each maker the firmware's probe table knows, and one it does not.
enum class FlashMaker { St, Spansion, Pmc, Sst, Macronix, Winbond, Unknown };
SpiFlashPart KnownFlashPart(FlashMaker Maker);

// One command the part received, in order.
struct SpiFlashCommand {
  uint8_t Opcode;
  std::optional<uint32_t> Address; // as the part decoded it (offset in the part)
  bool Ignored = false;            // busy, write-protected or not an opcode it knows
};

class SpiFlash : public MmioDevice {
public:
  static constexpr uint8_t StatusBusy = 0x01;
  static constexpr uint8_t StatusWriteEnabled = 0x02;

  explicit SpiFlash(SpiFlashPart Part);

  // One transaction: Opcode, the address phase if any, then the data phase: bytes
  // clocked in (Data filled) or out (Data sent).
  void Transfer(uint8_t Opcode, std::optional<uint32_t> Address, std::span<uint8_t> Data,
                bool DataOut);

  // Memory window: reads give the array, writes do nothing (flash is not RAM).
  uint64_t MmioRead(uint64_t Address, unsigned Width) override;
  void MmioWrite(uint64_t, unsigned, uint64_t) override {}
  // Where the window starts: the part ends at 4 GiB.
  uint64_t WindowBase() const { return (1ull << 32) - PartInfo.Size; }

  const SpiFlashPart &Part() const { return PartInfo; }
  std::vector<uint8_t> &Bytes() { return Array; }
  // The next Times erases that reach these bytes leave them as they are (a worn or
  // locked block); by default every erase.
  void RefuseErase(uint32_t Offset, uint32_t Length, unsigned Times = ~0u);
  // How many status reads an erase or program stays busy for.
  void SetBusyReads(unsigned Reads) { BusyReadsAfterWrite = Reads; }
  uint8_t Status() const;
  const std::vector<SpiFlashCommand> &Commands() const { return Log; }
  std::vector<SpiFlashCommand> CommandsWith(uint8_t Opcode) const;

private:
  uint32_t Offset(uint32_t Address) const { return Address & (PartInfo.Size - 1); }
  struct Refusal {
    uint32_t Offset, Length;
    unsigned Times;
  };
  void Erase(uint32_t First, uint32_t Length);

  SpiFlashPart PartInfo;
  std::vector<uint8_t> Array;
  std::vector<Refusal> Refusals;
  bool WriteEnabled = false;
  unsigned BusyReads = 0;
  unsigned BusyReadsAfterWrite = 2;
  std::vector<SpiFlashCommand> Log;
};

class SpiHostController : public MmioDevice {
public:
  static constexpr uint64_t Base = 0xFED1F800;
  static constexpr uint64_t Size = 0x100;
  // Register offsets and bits, as the chipset lays them out.
  static constexpr unsigned FlashAddress = 0x08; // 32 bits, the low 24 reach the part
  static constexpr unsigned Data0 = 0x10;        // 64 bytes
  static constexpr unsigned DataBytes = 64;
  static constexpr unsigned SwStatus = 0x90;
  static constexpr uint8_t CycleDone = 0x04;     // write 1 to clear
  static constexpr uint8_t CycleError = 0x08;    // write 1 to clear
  static constexpr unsigned SwControl = 0x91;    // 24 bits: 0x91..0x93
  static constexpr uint8_t CycleGo = 0x02;       // in the byte at 0x91; reads back 0
  static constexpr unsigned PrefixOpcodes = 0x94;
  static constexpr unsigned OpcodeTypes = 0x96;
  static constexpr unsigned OpcodeMenu = 0x98;

  SpiHostController(Board &B, SpiFlash &Flash);

  uint64_t MmioRead(uint64_t Address, unsigned Width) override;
  void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) override;

  // Register contents, for tests and the scenario.
  uint8_t Register8(unsigned Offset) const { return Regs[Offset % Size]; }
  uint16_t Register16(unsigned Offset) const;
  std::array<uint8_t, 8> Menu() const;
  // Registers as after a platform reset (prefix opcodes included).
  void PowerOn();
  // The platform's prefix opcodes (prefix 0 in the low byte); power-on content is
  // 0x5006: write enable, then enable status write.
  void SetPrefixOpcodes(uint16_t Value);
  // A controller that runs its cycles but never sets the cycle-done bit.
  void SetDoneNeverComes(bool On) { DoneNeverComes = On; }
  // The cycle-done bit of a cycle shows only on the Polls-th read of the status
  // register after it (1: at once, as by default), as a slow part makes a waiting
  // loop go round.
  void SetDoneAfterPolls(unsigned Polls) { DoneAfterPolls = Polls; }
  unsigned Cycles() const { return CycleCount; }

private:
  void RunCycle();

  SpiFlash &Flash;
  std::array<uint8_t, Size> Regs{};
  bool DoneNeverComes = false;
  unsigned DoneAfterPolls = 1;
  unsigned PollsUntilDone = 0; // status reads before the running cycle's done shows
  unsigned CycleCount = 0;
};

} // namespace sim
