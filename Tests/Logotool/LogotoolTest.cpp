// logotool on logos written for each case: the video mode it checks against, a
// logical screen far larger than any mode, and what later passes do after a cut-off
// image. The tool runs with its memory bounded to 1 GiB, so a buffer sized from the
// logical screen alone shows as a crash, not as a slow test.
#include "Tests/Support/GifWriter.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace giftest;

namespace {

struct Result {
  int Status; // exit status, or 128 + signal
  std::string Output;
};

class LogotoolTest : public testing::Test {
protected:
  LogotoolTest()
      // The process id keeps runs from two checkouts at once apart.
      : Dir(std::filesystem::path(testing::TempDir()) /
            ("logotool-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
  }
  ~LogotoolTest() override { std::filesystem::remove_all(Dir); }

  std::string Write(const std::string &Name, const std::vector<uint8_t> &Bytes) {
    std::string Path = (Dir / Name).string();
    std::ofstream(Path, std::ios::binary).write((const char *)Bytes.data(), (std::streamsize)Bytes.size());
    return Path;
  }

  Result Run(const std::string &Arguments) {
#ifdef FW_SANITIZED
    // The sanitizer's allocator needs its address space; it bounds one allocation.
    std::string Bound = "ASAN_OPTIONS=max_allocation_size_mb=1024:allocator_may_return_null=0:"
                        "exitcode=99 exec ";
#else
    std::string Bound = "ulimit -v 1048576 && exec ";
#endif
    std::string Command = Bound + FW_LOGOTOOL + " " + Arguments + " 2>&1";
    FILE *Pipe = popen(Command.c_str(), "r");
    EXPECT_NE(Pipe, nullptr);
    Result R{-1, ""};
    if (Pipe == nullptr) {
      return R;
    }
    char Chunk[4096];
    size_t Got;
    while ((Got = fread(Chunk, 1, sizeof Chunk, Pipe)) > 0) {
      R.Output.append(Chunk, Got);
    }
    int Raw = pclose(Pipe);
    R.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : 128 + WTERMSIG(Raw);
    return R;
  }

  std::filesystem::path Dir;
};

// Three delayed frames, the first image small: only the logical screen is large.
std::vector<uint8_t> Logo(uint16_t Width, uint16_t Height) {
  GifWriter Gif(Width, Height, Palette(4));
  for (uint8_t Frame = 1; Frame <= 3; Frame++) {
    Gif.GraphicControl(10).Image(Solid(0, 0, 10, 10, Frame));
  }
  return Gif.Trailer().Bytes();
}

TEST_F(LogotoolTest, VideoModeDecidesWhetherTheLogoFits) {
  const struct {
    uint16_t Width, Height;
    const char *Mode; // nullptr: the default, 800 x 600
    int Status;
    const char *Says;
  } Cases[] = {
      {700, 500, nullptr, 0, "fits at (100, 100) on 800 x 600: yes"},
      {701, 500, nullptr, 1, "fits at (100, 100) on 800 x 600: NO"},
      {750, 500, nullptr, 1, "fits at (100, 100) on 800 x 600: NO"},
      {750, 500, "1024x768", 0, "fits at (100, 100) on 1024 x 768: yes"},
      {924, 668, "1024x768", 0, "fits at (100, 100) on 1024 x 768: yes"},
      {925, 668, "1024x768", 1, "fits at (100, 100) on 1024 x 768: NO"},
      {200, 100, "640x480", 1, "smaller than the 800 x 600 area"},
  };
  for (const auto &C : Cases) {
    std::string Path = Write("logo.gif", Logo(C.Width, C.Height));
    std::string Mode = C.Mode ? std::string(" --mode ") + C.Mode : "";
    SCOPED_TRACE(std::to_string(C.Width) + " x " + std::to_string(C.Height) + Mode);
    Result R = Run("check " + Path + Mode);
    EXPECT_EQ(R.Status, C.Status) << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
    EXPECT_EQ(Run("frames " + Path + " --out " + (Dir / "frames").string() + Mode).Status,
              C.Status);
  }
}

// 65535 x 65534 would take a 16 GiB buffer: the verdict comes from the header alone.
TEST_F(LogotoolTest, HugeLogicalScreenGetsItsVerdictWithoutItsBuffer) {
  std::string Path = Write("huge.gif", Logo(65535, 65534));
  Result Check = Run("check " + Path);
  EXPECT_EQ(Check.Status, 1) << Check.Output;
  EXPECT_NE(Check.Output.find("logical screen: 65535 x 65534"), std::string::npos);
  EXPECT_NE(Check.Output.find("verdict: the driver would NOT show this logo"), std::string::npos);
  Result Frames = Run("frames " + Path + " --out " + (Dir / "frames").string());
  EXPECT_EQ(Frames.Status, 1) << Frames.Output;
  EXPECT_FALSE(std::filesystem::exists(Dir / "frames" / "frame-0001.png"));
}

// The decoder keeps "input ran out" across passes: after a cut-off image every later
// pass refuses its images and the screen keeps what the first pass drew.
TEST_F(LogotoolTest, LaterPassesAfterACutOffImageDrawNothingNew) {
  GifWriter Gif(200, 100, Palette(4));
  for (uint8_t Frame = 1; Frame <= 3; Frame++) {
    Gif.GraphicControl(10).Image(Solid(0, 0, 200, 100, Frame));
  }
  std::vector<uint8_t> Bytes = Gif.Trailer().Bytes();
  Bytes.resize(Bytes.size() - 20); // inside the third image's data
  Result R = Run("check " + Write("cut.gif", Bytes));
  EXPECT_EQ(R.Status, 0) << R.Output;
  EXPECT_NE(R.Output.find("frames in one pass: 3"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("later passes: 1 frame(s) each; nothing new is drawn"), std::string::npos)
      << R.Output;

  Result Whole = Run("check " + Write("whole.gif", Gif.Bytes()));
  EXPECT_NE(Whole.Output.find("later passes: the same as the first"), std::string::npos)
      << Whole.Output;
}

TEST_F(LogotoolTest, MalformedModeIsAUsageError) {
  std::string Path = Write("logo.gif", Logo(200, 100));
  for (const char *Mode : {"0x600", "800x0", "800", "x600", "800x600x2", "800x-1", "99999999999x600",
                           ""}) {
    EXPECT_EQ(Run("check " + Path + " --mode " + Mode).Status, 2) << Mode;
  }
  EXPECT_EQ(Run("check " + Path + " --mode 800x600 --mode 800x600").Status, 2);
}

} // namespace
