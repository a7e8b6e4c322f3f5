/*
 * Serves two byte-wide registers, treating a port other than the status one as the enable byte.
 */
#include "GpeWakePorts.h"

namespace sim {

uint32_t GpeWakePorts::IoRead(uint16_t Port, unsigned Width) {
  (void)Width;
  return Port == StatusPort ? Status : Enable;
}

void GpeWakePorts::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  (void)Width;
  if (Port == StatusPort) {
    Status &= (uint8_t)~Value;
  } else {
    Enable = (uint8_t)Value;
  }
}

} // namespace sim
