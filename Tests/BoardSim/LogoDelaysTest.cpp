// The frame player's delays, read from the logo's graphic control extensions.
#include "Simulator/BoardSim/LogoDelays.h"
#include "Tests/Support/GifWriter.h"

#include <gtest/gtest.h>

namespace {

// The player's delays come from the logo's own blocks; a damaged logo gives the images
// before the damage and is never read past its end (every cut length runs under ASan).
TEST(LogoDelays, OnePerImageAndNothingReadPastTheEnd) {
  giftest::GifWriter Gif(8, 4, {{0, 0, 0}, {255, 255, 255}});
  giftest::ImageSpec Frame;
  Frame.Width = 8;
  Frame.Height = 4;
  Frame.Indices.assign(32, 1);
  Frame.LocalTable = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {1, 1, 1}};
  Gif.Application("NETSCAPE2.0", {1, 0, 0}).GraphicControl(7).Image(Frame).Image(Frame);
  Gif.GraphicControl(25, 0).Image(Frame).Trailer();
  EXPECT_EQ(boardsim::GifImageDelaysMs(Gif.Bytes()), (std::vector<uint32_t>{70, 0, 250}));
  for (size_t Length = 0; Length < Gif.Size(); Length++) {
    std::vector<uint8_t> Cut = Gif.Truncated(Length);
    EXPECT_LE(boardsim::GifImageDelaysMs(Cut).size(), 3u) << Length;
  }
}

} // namespace
