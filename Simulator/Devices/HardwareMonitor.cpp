/*
 * Keeps a selected index that the data port then reads or writes through, with held bits applied
 * on reads only.
 */
#include "HardwareMonitor.h"

namespace sim {

uint32_t HardwareMonitor::IoRead(uint16_t Port, unsigned) {
  return Port == IndexPort ? CurrentIndex : ReadBack(CurrentIndex);
}

void HardwareMonitor::IoWrite(uint16_t Port, unsigned, uint32_t Value) {
  if (Port == IndexPort) {
    CurrentIndex = (uint8_t)Value;
  } else {
    Registers[CurrentIndex] = (uint8_t)Value;
  }
}

} // namespace sim
