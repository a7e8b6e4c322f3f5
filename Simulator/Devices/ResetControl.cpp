#include "ResetControl.h"

namespace sim {

void ResetControl::IoWrite(uint16_t, unsigned, uint32_t Written) {
  uint8_t Byte = (uint8_t)Written;
  if ((Byte & CpuReset) == 0) {
    Value = Byte & (SystemReset | FullReset); // selects the kind of the next reset
    return;
  }
  Done.push_back(Byte);
  Value = 0;
  for (const auto &Hook : Hooks) {
    Hook();
  }
  throw BoardReset();
}

} // namespace sim
