// A voltage regulator on the SMBus: a few byte registers reached by read-byte and
// write-byte with the register number as the command byte. A command past the last
// register is not acknowledged. Any transfer can be made to fail, as a device that
// does not acknowledge or a transfer lost on the bus.
#pragma once

#include "Simulator/Core/Board.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class SmbusRegulator : public SmbusDevice {
public:
  // The regulators of this board.
  static constexpr uint8_t Up62Address = 0x28; // registers 0..2
  static constexpr uint8_t Isl6Address = 0x46; // register 0

  SmbusRegulator(Board &B, uint8_t Address, unsigned RegisterCount);

  bool ReadByte(uint8_t Command, uint8_t &Value) override;
  bool WriteByte(uint8_t Command, uint8_t Value) override;

  uint8_t Address() const { return Address_; }
  unsigned RegisterCount() const { return (unsigned)Registers.size(); }
  // The register as the device holds it (tests and scenarios set and inspect it).
  uint8_t &Register(uint8_t Command) { return Registers.at(Command); }

  // Every transfer for which When returns true fails and leaves the device as it was;
  // null makes every transfer succeed again.
  using FailurePredicate = std::function<bool(Direction Dir, uint8_t Command)>;
  void FailWhen(FailurePredicate When) { Failing = std::move(When); }
  void FailReads() {
    FailWhen([](Direction Dir, uint8_t) { return Dir == Direction::Read; });
  }
  void FailWrites() {
    FailWhen([](Direction Dir, uint8_t) { return Dir == Direction::Write; });
  }

private:
  bool Accepts(Direction Dir, uint8_t Command) const;

  uint8_t Address_;
  std::vector<uint8_t> Registers;
  FailurePredicate Failing;
};

} // namespace sim
