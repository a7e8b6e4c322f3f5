/*
 * Simulates a serial flash part and the SPI host controller that drives it. A register write with
 * the go bit set runs one cycle: the controller gathers opcode, address and data from its
 * registers and hands them to the part, which answers, changes its array or ignores the command,
 * and logs it either way. Programs and erases need a write enable beforehand and leave the part
 * busy for a set number of status reads. The memory window reads the same array without going
 * through commands.
 */
#include "SpiFlash.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Serial-flash opcodes the part model knows besides its erase opcodes.
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kManufacturerDeviceId = 0x90;
constexpr uint8_t kJedecId = 0x9F;

// An atomic cycle polls the part until it is idle; a part model that stayed busy
// for ever is a scenario bug, not something the firmware could see.
constexpr unsigned kAtomicPollLimit = 1u << 20;

// Contents before the first boot: nothing erased, so an erase is always visible.
uint8_t InitialByte(uint32_t Offset) { return (uint8_t)(Offset % 251); }

} // namespace

// Each entry gives the name, the reply to 0x90, the reply to 0x9F, and a map from erase opcode to
// block size in bytes.
SpiFlashPart KnownFlashPart(FlashMaker Maker) {
  switch (Maker) {
  case FlashMaker::St: // 256-byte page erase 0xDB besides 4 KiB and 64 KiB
    return {"St", {0x20, 0x13}, {0x20, 0x80, 0x14}, {{0xDB, 256}, {0x20, 4096}, {0xD8, 65536}}};
  case FlashMaker::Spansion: // 64 KiB sectors only
    return {"Spansion", {0x01, 0x13}, {0x01, 0x02, 0x14}, {{0xD8, 65536}}};
  case FlashMaker::Pmc: // JEDEC identification behind continuation code 0x7F
    return {"Pmc", {0x9D, 0x13}, {0x7F, 0x9D, 0x13}, {{0xD7, 4096}, {0xD8, 65536}}};
  case FlashMaker::Sst:
    return {"Sst", {0xBF, 0x41}, {0xBF, 0x25, 0x41}, {{0x20, 4096}, {0x52, 32768}, {0xD8, 65536}}};
  case FlashMaker::Macronix:
    return {"Macronix", {0xC2, 0x13}, {0xC2, 0x20, 0x14}, {{0x20, 4096}, {0xD8, 65536}}};
  case FlashMaker::Winbond:
    return {"Winbond", {0xEF, 0x13}, {0xEF, 0x30, 0x14}, {{0x20, 4096}, {0x52, 32768}, {0xD8, 65536}}};
  case FlashMaker::Unknown: // no answer to 0x90; a maker no probe lists under 0x9F
    return {"Unknown", {0xFF, 0xFF}, {0x62, 0x06, 0x14}, {{0x20, 4096}, {0xD8, 65536}}};
  }
  throw std::invalid_argument("unknown flash maker");
}

SpiFlash::SpiFlash(SpiFlashPart Part) : PartInfo(std::move(Part)), Array(PartInfo.Size) {
  if (PartInfo.Size == 0 || (PartInfo.Size & (PartInfo.Size - 1)) != 0) {
    throw std::invalid_argument("flash size must be a power of two");
  }
  for (uint32_t Offset = 0; Offset < PartInfo.Size; Offset++) {
    // The remainder stays within 0 to 250, so no byte starts out as the erased value 0xFF.
    Array[Offset] = InitialByte(Offset);
  }
}

uint8_t SpiFlash::Status() const {
  return (BusyReads > 0 ? StatusBusy : 0) | (WriteEnabled ? StatusWriteEnabled : 0);
}

void SpiFlash::RefuseErase(uint32_t Offset, uint32_t Length, unsigned Times) {
  Refusals.push_back({Offset, Length, Times});
}

void SpiFlash::Erase(uint32_t First, uint32_t Length) {
  std::vector<const Refusal *> Active;
  for (Refusal &R : Refusals) {
    bool Overlaps = R.Offset < First + Length && First < R.Offset + R.Length;
    if (Overlaps && R.Times > 0) {
      // An erase that touches a refusal uses up one of its times, even if only part of the block
      // is covered.
      R.Times--;
      Active.push_back(&R);
    }
  }
  for (uint32_t Index = 0; Index < Length; Index++) {
    uint32_t At = First + Index;
    bool Kept = std::any_of(Active.begin(), Active.end(), [&](const Refusal *R) {
      // The first test keeps the unsigned subtraction from wrapping for addresses below the
      // refused range.
      return At >= R->Offset && At - R->Offset < R->Length;
    });
    if (!Kept) {
      // Only the refused bytes keep their value; the rest of the block is still erased.
      Array[Offset(At)] = 0xFF;
    }
  }
}

std::vector<SpiFlashCommand> SpiFlash::CommandsWith(uint8_t Opcode) const {
  std::vector<SpiFlashCommand> Out;
  // Ignored commands are included, since the log holds them too.
  std::copy_if(Log.begin(), Log.end(), std::back_inserter(Out),
               [&](const SpiFlashCommand &C) { return C.Opcode == Opcode; });
  return Out;
}

void SpiFlash::Transfer(uint8_t Opcode, std::optional<uint32_t> Address, std::span<uint8_t> Data,
                        bool DataOut) {
  SpiFlashCommand Command{Opcode, Address ? std::optional(Offset(*Address)) : std::nullopt};
  // Whatever the part does not drive reads as the bus floating high.
  if (!DataOut) {
    std::fill(Data.begin(), Data.end(), 0xFF);
  }
  auto Reply = [&](std::span<const uint8_t> Bytes) {
    for (size_t Index = 0; !DataOut && Index < Data.size(); Index++) {
      // A short reply repeats to fill the data: 0x20, 0x13 read as four bytes gives 0x20, 0x13,
      // 0x20, 0x13.
      Data[Index] = Bytes[Index % Bytes.size()];
    }
  };
  auto StartWrite = [&] {
    // Write enable lasts for one program or erase, so the next one needs its own 0x06.
    WriteEnabled = false;
    BusyReads = BusyReadsAfterWrite;
  };

  // While busy, the part serves status reads only; other commands are logged as ignored and change
  // nothing.
  if (BusyReads > 0 && Opcode != kReadStatus) {
    Command.Ignored = true;
  } else if (Opcode == kReadStatus) {
    // The status is taken before the count drops, so a count of 2 gives two busy reads and an idle
    // third.
    uint8_t Value = Status();
    Reply({&Value, 1});
    if (BusyReads > 0) {
      BusyReads--;
    }
  } else if (Opcode == kWriteEnable) {
    WriteEnabled = true;
  } else if (Opcode == kWriteDisable) {
    WriteEnabled = false;
  } else if (Opcode == kManufacturerDeviceId) {
    Reply(PartInfo.ManufacturerDeviceId);
  } else if (Opcode == kJedecId) {
    Reply(PartInfo.JedecId);
  } else if (Opcode == kRead && Command.Address) {
    for (size_t Index = 0; !DataOut && Index < Data.size(); Index++) {
      Data[Index] = Array[Offset(*Command.Address + (uint32_t)Index)];
    }
  } else if (Opcode == kPageProgram && Command.Address && DataOut && WriteEnabled) {
    for (size_t Index = 0; Index < Data.size(); Index++) {
      // Programming 0x3C over 0xF0 leaves 0x30; only an erase brings bits back to 1.
      Array[Offset(*Command.Address + (uint32_t)Index)] &= Data[Index]; // programs 1s to 0s
    }
    StartWrite();
  } else if (auto Size = PartInfo.EraseSizes.find(Opcode);
             Size != PartInfo.EraseSizes.end() && Command.Address && WriteEnabled) {
    // The address is rounded down to its block, which relies on power-of-two sizes: 0x12345 with
    // 4096 erases from 0x12000.
    Erase(*Command.Address & ~(Size->second - 1), Size->second);
    StartWrite();
  } else {
    // Programs and erases without write enable or an address also end here.
    Command.Ignored = true;
  }
  Log.push_back(Command);
}

uint64_t SpiFlash::MmioRead(uint64_t Address, unsigned Width) {
  uint64_t Value = 0;
  for (unsigned Index = 0; Index < Width; Index++) {
    // Reading the array directly neither counts down the busy state nor adds to the log.
    Value |= (uint64_t)Array[Offset((uint32_t)(Address - WindowBase() + Index))] << (8 * Index);
  }
  return Value;
}

SpiHostController::SpiHostController(Board &B, SpiFlash &Flash) : Flash(Flash) {
  B.MapMmio(Base, Size, this);
  PowerOn();
}

void SpiHostController::PowerOn() {
  Regs.fill(0);
  // This must follow the fill, which would zero it; the low byte puts 0x06, write enable, in
  // prefix slot 0.
  SetPrefixOpcodes(0x5006);
}

void SpiHostController::SetPrefixOpcodes(uint16_t Value) {
  Regs[PrefixOpcodes] = (uint8_t)Value;
  Regs[PrefixOpcodes + 1] = (uint8_t)(Value >> 8);
}

uint16_t SpiHostController::Register16(unsigned Offset) const {
  return (uint16_t)(Regs[Offset % Size] | Regs[(Offset + 1) % Size] << 8);
}

std::array<uint8_t, 8> SpiHostController::Menu() const {
  std::array<uint8_t, 8> Out{};
  std::copy_n(Regs.begin() + OpcodeMenu, Out.size(), Out.begin());
  return Out;
}

uint64_t SpiHostController::MmioRead(uint64_t Address, unsigned Width) {
  uint64_t Offset = Address - Base;
  // Only reads that cover the status byte count as polls. With a count of 3, the third such read
  // sets the done bit and already returns it.
  if (PollsUntilDone != 0 && Offset <= SwStatus && SwStatus < Offset + Width &&
      --PollsUntilDone == 0) {
    Regs[SwStatus] |= CycleDone;
  }
  uint64_t Value = 0;
  for (unsigned Index = 0; Index < Width; Index++) {
    Value |= (uint64_t)Regs[(Address - Base + Index) % Size] << (8 * Index);
  }
  return Value;
}

void SpiHostController::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  bool Go = false;
  for (unsigned Index = 0; Index < Width; Index++) {
    unsigned Offset = (unsigned)((Address - Base + Index) % Size);
    uint8_t Byte = (uint8_t)(Value >> (8 * Index));
    if (Offset == SwStatus) {
      Regs[Offset] &= (uint8_t)~(Byte & (CycleDone | CycleError)); // write 1 to clear
    } else {
      Regs[Offset] = Byte;
      Go |= Offset == SwControl && (Byte & CycleGo) != 0;
    }
  }
  // The cycle waits until all bytes of the write are stored, so a wide write that includes the go
  // bit runs with its complete values.
  if (Go) {
    RunCycle();
    Regs[SwControl] &= (uint8_t)~CycleGo;
  }
}

void SpiHostController::RunCycle() {
  CycleCount++;
  // A control value of 0x4314, for example, means atomic, prefix 0, menu slot 1 and a data phase
  // of four bytes.
  uint16_t Control = Register16(SwControl);
  bool Atomic = (Control & 0x0004) != 0;
  unsigned Prefix = (Control >> 3) & 1;
  unsigned Slot = (Control >> 4) & 7;
  unsigned Count = ((Control >> 8) & 0x3F) + 1;
  bool DataPhase = (Control & 0x4000) != 0;

  uint8_t Opcode = Regs[OpcodeMenu + Slot];
  // Each slot has two type bits: the upper one says the command takes an address, the lower one
  // that data goes to the part.
  unsigned Type = (Register16(OpcodeTypes) >> (2 * Slot)) & 3;
  std::optional<uint32_t> Address;
  if ((Type & 2) != 0) {
    uint32_t Faddr = (uint32_t)MmioRead(Base + FlashAddress, 4);
    Address = Faddr & 0x00FFFFFF;
  }
  bool DataOut = (Type & 1) != 0;

  if (Atomic) {
    // The prefix goes out as a command of its own first, so a write enable is in force when the
    // main opcode arrives.
    Flash.Transfer(Regs[PrefixOpcodes + Prefix], std::nullopt, {}, true);
  }
  std::span<uint8_t> Data;
  if (DataPhase) {
    // The span covers the data registers themselves, so bytes read from the part land where
    // software picks them up.
    Data = std::span<uint8_t>(Regs.data() + Data0, std::min(Count, DataBytes));
  }
  Flash.Transfer(Opcode, Address, Data, DataOut);
  if (Atomic) {
    for (unsigned Polls = 0; Polls < kAtomicPollLimit; Polls++) {
      uint8_t Status = 0;
      // Each poll counts the part's busy state down by one, and these status reads appear in the
      // log as well.
      Flash.Transfer(kReadStatus, std::nullopt, {&Status, 1}, false);
      if ((Status & SpiFlash::StatusBusy) == 0) {
        break;
      }
    }
  }
  // Drops any countdown left by an earlier cycle, so it cannot mark this one done.
  PollsUntilDone = 0;
  // The flash command has already taken effect here; only the done bit is withheld.
  if (DoneNeverComes) {
    return;
  }
  // Values 0 and 1 look the same to software, since the first status read shows the cycle done
  // either way.
  if (DoneAfterPolls <= 1) {
    Regs[SwStatus] |= CycleDone;
  } else {
    PollsUntilDone = DoneAfterPolls;
  }
}

} // namespace sim
