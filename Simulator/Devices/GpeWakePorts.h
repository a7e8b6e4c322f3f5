// The two bytes of the chipset's general-purpose event block that hold the wake
// event of the sleep-state wake control: a status byte whose bits are cleared by
// writing 1 (a pending event stays pending until software acknowledges it), and a
// plain read/write enable byte.
#pragma once

#include "Simulator/Core/Board.h"

#include <cstdint>

namespace sim {

class GpeWakePorts : public IoDevice {
public:
  static constexpr uint16_t StatusPort = 0x421;
  static constexpr uint16_t EnablePort = 0x429;

  explicit GpeWakePorts(Board &B) {
    B.MapIo(StatusPort, 1, this);
    B.MapIo(EnablePort, 1, this);
  }

  uint32_t IoRead(uint16_t Port, unsigned Width) override;
  void IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  uint8_t Status = 0;
  uint8_t Enable = 0;
};

} // namespace sim
