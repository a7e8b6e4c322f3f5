/*
 * Answers SMBus byte transfers from a register array, after one shared check has decided whether
 * the transfer succeeds.
 */
#include "SmbusRegulator.h"

namespace sim {

SmbusRegulator::SmbusRegulator(Board &B, uint8_t Address, unsigned RegisterCount)
    : Address_(Address), Registers(RegisterCount, 0) {
  B.MapSmbus(Address, this);
}

bool SmbusRegulator::Accepts(Direction Dir, uint8_t Command) const {
  // The range test comes first, so the failure predicate is asked only about commands that name a
  // register.
  return Command < Registers.size() && !(Failing && Failing(Dir, Command));
}

bool SmbusRegulator::ReadByte(uint8_t Command, uint8_t &Value) {
  if (!Accepts(Direction::Read, Command)) {
    return false;
  }
  Value = Registers[Command];
  return true;
}

bool SmbusRegulator::WriteByte(uint8_t Command, uint8_t Value) {
  if (!Accepts(Direction::Write, Command)) {
    return false;
  }
  Registers[Command] = Value;
  return true;
}

} // namespace sim
