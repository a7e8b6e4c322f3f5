#include "LogoDelays.h"

#include <cstddef>

namespace boardsim {

using std::size_t;

std::vector<uint32_t> GifImageDelaysMs(const std::vector<uint8_t> &Gif) {
  std::vector<uint32_t> Delays;
  size_t At = 13;
  if (Gif.size() < At) {
    return Delays;
  }
  auto TableBytes = [](uint8_t Packed) { return (Packed & 0x80) ? 3u << ((Packed & 7) + 1) : 0u; };
  At += TableBytes(Gif[10]);
  // Data sub-blocks end at a zero length byte; false when the file ends first.
  auto SkipSubBlocks = [&]() {
    while (At < Gif.size()) {
      uint8_t Length = Gif[At++];
      if (Length == 0) {
        return true;
      }
      At += Length;
    }
    return false;
  };
  uint32_t Pending = 0;
  while (At < Gif.size()) {
    uint8_t Introducer = Gif[At++];
    if (Introducer == 0x21) {
      if (At + 1 >= Gif.size()) {
        break;
      }
      uint8_t Label = Gif[At++];
      if (Label == 0xF9 && At + 4 < Gif.size() && Gif[At] >= 4) {
        Pending = 10u * (uint32_t)(Gif[At + 2] | (Gif[At + 3] << 8));
      }
      if (!SkipSubBlocks()) {
        break;
      }
    } else if (Introducer == 0x2C) {
      if (At + 9 > Gif.size()) {
        break;
      }
      At += 8;
      At += 1 + TableBytes(Gif[At]) + 1; // packed byte, local table, LZW minimum code size
      Delays.push_back(Pending);
      Pending = 0;
      if (!SkipSubBlocks()) {
        break;
      }
    } else {
      break; // trailer or damage
    }
  }
  return Delays;
}

} // namespace boardsim
