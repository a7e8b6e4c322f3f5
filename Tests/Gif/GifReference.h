// giflib as the reference decoder: its images composited the way the boot logo
// decoder composites them (each image drawn over the buffer with its own table and
// the transparency of the graphic control extension just before it; no disposal, no
// waiting), giving the screen expected after each pause of the animation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace giftest {

struct ReferenceFrames {
  uint32_t Width = 0, Height = 0;
  // The screen at every pause (a graphic control extension with a delay) and, last,
  // after the final image. Pixels as Blue | Green << 8 | Red << 16.
  std::vector<std::vector<uint32_t>> Screens;
  size_t Images = 0;
  bool ImagesInsideScreen = true; // no image reaches past the logical screen
};

// nullopt when giflib does not decode the file. Start is the screen's first content.
std::optional<ReferenceFrames> GiflibFrames(const std::vector<uint8_t> &Gif, uint32_t Start);

std::vector<uint8_t> ReadFile(const std::string &Path);

} // namespace giftest
