// The graphic-control delays of a GIF's images, for the report's frame player.
#pragma once

#include <cstdint>
#include <vector>

namespace boardsim {

// One entry per image in the file, in order: the delay (ms) of the graphic control
// extension before it, 0 when there is none. A malformed file gives the images found
// before the damage; every read is checked against the buffer's end.
std::vector<uint32_t> GifImageDelaysMs(const std::vector<uint8_t> &Gif);

} // namespace boardsim
