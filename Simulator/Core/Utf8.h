// Text that goes into a report is UTF-8 whatever bytes it came from: an image's section
// or file name, a flash image's user-interface name, a path on the command line.
#pragma once

#include <string>

namespace sim {

// Text with every byte that does not begin a well-formed UTF-8 sequence (a stray
// continuation byte, an overlong form, a surrogate, a truncated sequence) replaced by
// U+FFFD; valid text comes back unchanged.
inline std::string ValidUtf8(const std::string &Text) {
  std::string Out;
  Out.reserve(Text.size());
  const auto *Bytes = reinterpret_cast<const unsigned char *>(Text.data());
  const size_t Size = Text.size();
  for (size_t At = 0; At < Size;) {
    unsigned char Lead = Bytes[At];
    size_t Length = Lead < 0x80 ? 1 : Lead >= 0xC2 && Lead <= 0xDF ? 2 : Lead >= 0xE0 && Lead <= 0xEF ? 3
                                    : Lead >= 0xF0 && Lead <= 0xF4                                   ? 4
                                                                                                     : 0;
    // The second byte's range is narrower after E0, ED, F0 and F4.
    unsigned char Low = Lead == 0xE0 ? 0xA0 : Lead == 0xF0 ? 0x90 : 0x80;
    unsigned char High = Lead == 0xED ? 0x9F : Lead == 0xF4 ? 0x8F : 0xBF;
    bool Valid = Length != 0 && At + Length <= Size;
    for (size_t Next = 1; Valid && Next < Length; Next++) {
      unsigned char Byte = Bytes[At + Next];
      Valid = Next == 1 ? Byte >= Low && Byte <= High : Byte >= 0x80 && Byte <= 0xBF;
    }
    if (Valid) {
      Out.append(Text, At, Length);
      At += Length;
    } else {
      Out += "\xEF\xBF\xBD";
      At++;
    }
  }
  return Out;
}

} // namespace sim
