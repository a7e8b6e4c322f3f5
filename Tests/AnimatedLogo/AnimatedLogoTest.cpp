// AnimatedLogoDxe on the simulated board: the load-time decision, the play loop with
// its screen copies, key test and platform calls, and every way a run stops.
#include "AnimatedLogoDxe/AnimatedLogoDxe.h"
#include "Include/SetupConfiguration.h"
#include "Library/Support/Support.h"
#include "Simulator/Devices/AnimationDevices.h"
#include "Tests/Gif/GifHarness.h"
#include "Tests/Support/GifWriter.h"
#include "Tests/Support/SimFixture.h"

#include <cstring>

using namespace simtest;
using namespace giftest;

namespace {

const EFI_GUID kLogoFile = ANIMATED_LOGO_FILE_GUID_VALUE;
const EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT_VALUE;
const EFI_GUID kAnimationPlatform = ANIMATION_PLATFORM_PROTOCOL_GUID_VALUE;

// Low and High are the two bytes of the little-endian word at 0x60, so (1, 1) makes 0x0101. A
// record needs at least 0x62 bytes to hold both; the default of 126 does.
std::vector<uint8_t> EnabledSetup(uint8_t Low = 1, uint8_t High = 0, size_t Size = 126) {
  return SetupRecord(Size, {{0x60, Low}, {0x61, High}});
}

// Three images, each after a graphic control extension with a delay.
std::vector<uint8_t> Animation(uint16_t Width = 200, uint16_t Height = 100) {
  // Each frame fills the whole logical screen with one palette index, 1, 2 or 3, so a test can
  // match a copy to its frame by comparing one pixel with Palette(4)[Frame].
  GifWriter Gif(Width, Height, Palette(4));
  for (uint8_t Frame = 1; Frame <= 3; Frame++) {
    Gif.GraphicControl(10).Image(Solid(0, 0, Width, Height, Frame));
  }
  return Gif.Trailer().Bytes();
}

// One image with no graphic control extension, so a pass has a single frame and no later one to
// notify about.
std::vector<uint8_t> Still() {
  GifWriter Gif(200, 100, Palette(4));
  return Gif.Image(Solid(0, 0, 200, 100, 2)).Trailer().Bytes();
}

// Shared fixture: the simulated devices attach to the Core of SimFixture, and the constructor
// prepares the Setup record that the driver reads when it loads. Tests then either call Play for a
// whole run, or do its steps by hand when they need another volume layout or a failure injected
// between load and signal.
class AnimatedLogoBench : public SimFixture {
protected:
  explicit AnimatedLogoBench(uint32_t ModeWidth = 800, uint32_t ModeHeight = 600,
                             bool WithSetup = true)
      : Gop(Core, ModeWidth, ModeHeight) {
    // The decoder state and gAnimationPlatform are globals that outlive a fixture, so without
    // these resets a test would start with what the one before it left.
    ResetDecoder();
    gAnimationPlatform = nullptr;
    AttachStaticImage("AnimatedLogoDxe");
    // With WithSetup false no record is stored at all, which is a different case from a record
    // whose word is not 1.
    if (WithSetup) {
      SetSetup(EnabledSetup());
    }
  }
  // Loads the driver as if for the first time.
  EFI_STATUS Reload() {
    // The global keeps its value from the previous load in the same process, so a test that loads
    // the driver several times has to clear it in between.
    gSystemTable = nullptr;
    return Load();
  }
  EFI_STATUS Load() { return AnimatedLogoEntry(ImageHandle, Core.SystemTable()); }
  // Loads the driver with a logo in one volume and signals ready-to-boot; the key
  // arrives on the poll after the given number.
  void Play(const std::vector<uint8_t> &Logo, std::optional<unsigned> KeyAfter) {
    Volume.AddFile(kLogoFile, {{EFI_SECTION_RAW, Logo}});
    // The number given is also the number of passes a healthy run makes: with 3, polls one to
    // three find no key and each is followed by a pass, and the fourth poll ends the run.
    Core.KeyAfterPolls(KeyAfter);
    // A failed ASSERT returns from Play only, not from the test that called it, so the checks
    // after Play still run.
    ASSERT_EQ(Load(), EFI_SUCCESS);
    // Taken after the load and before the signal, so that what the driver keeps from loading is
    // not mistaken for a leak of the run.
    Baseline = Core.LiveAllocations();
    Core.SignalReadyToBoot();
  }
  // Filters the recorded calls down to buffer-to-screen copies and returns them by value; a result
  // taken before a further run does not grow with it.
  std::vector<sim::GraphicsOutput::BltCall> Copies() const {
    std::vector<sim::GraphicsOutput::BltCall> Out;
    for (const auto &Call : Gop.Blts()) {
      if (Call.Operation == EfiBltBufferToVideo) {
        Out.push_back(Call);
      }
    }
    return Out;
  }
  // Counts every recorded call that is not a buffer-to-screen copy. Refused calls are recorded
  // too, so a clear counted here need not have succeeded.
  size_t Clears() const { return Gop.Blts().size() - Copies().size(); }

  sim::AnimationPlatform Platform{Core};
  sim::ConsoleControl Console{Core};
  // Built from the constructor's mode size. Members are constructed in the order of declaration,
  // after the base class, so Core already exists when each device takes it.
  sim::GraphicsOutput Gop;
  sim::FirmwareVolume Volume{Core, "Fv0"};
  size_t Baseline = 0;
};

class AnimatedLogoTest : public AnimatedLogoBench {};
// A mode too small for the driver's first clear, which the graphics output then refuses.
class SmallVideoModeTest : public AnimatedLogoBench {
protected:
  SmallVideoModeTest() : AnimatedLogoBench(640, 480) {}
};
class NoSetupTest : public AnimatedLogoBench {
protected:
  NoSetupTest() : AnimatedLogoBench(800, 600, false) {}
};

// --- load time --------------------------------------------------------------------

TEST_F(AnimatedLogoTest, SetupWordDecidesBeforeAnythingElse) {
  struct Case {
    std::vector<uint8_t> Record;
    bool Registered;
  };
  // The whole word must equal 1: 0x0101 is refused although its low byte is 1, and so is 2. For
  // the length, 0x62 is the smallest record that passes, 0x61 ends one byte short, and a longer
  // one of 200 is accepted.
  const Case Cases[] = {{EnabledSetup(1, 0), true},
                        {EnabledSetup(1, 1), false}, // word 0x0101
                        {EnabledSetup(2, 0), false},
                        {EnabledSetup(0, 0), false},
                        {EnabledSetup(1, 0, 0x62), true},
                        {EnabledSetup(1, 0, 0x61), false}, // too short to hold the word
                        {EnabledSetup(1, 0, 200), true}};
  for (const Case &C : Cases) {
    SetSetup(C.Record);
    // Both counters run on through all cases of the loop, so each case compares against the values
    // from just before its own load.
    size_t Events = Core.EventsInGroup(kReadyToBoot);
    size_t Lookups = Core.CallsTo("LocateProtocol").size();
    EXPECT_EQ(Reload(), EFI_SUCCESS);
    EXPECT_EQ(Core.EventsInGroup(kReadyToBoot) - Events, C.Registered ? 1u : 0u)
        << C.Record.size();
    // An unchanged lookup count must go together with no registration: a load that the Setup word
    // turns down has to stop before it looks for any protocol.
    EXPECT_EQ(Core.CallsTo("LocateProtocol").size() == Lookups, !C.Registered);
  }
}

TEST_F(NoSetupTest, MissingSetupReturnsTheReadStatus) {
  EXPECT_EQ(Load(), EFI_NOT_FOUND);
  EXPECT_EQ(Core.EventsInGroup(kReadyToBoot), 0u);
  EXPECT_EQ(Core.LiveAllocations(), 0u);
  EXPECT_TRUE(Core.PoolErrors().empty());
}

TEST_F(AnimatedLogoTest, NoMemoryForTheSetupCopy) {
  // Fails the first allocation from here on, which during the load is the buffer for the Setup
  // record.
  Core.FailAllocation(1);
  EXPECT_EQ(Load(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Core.EventsInGroup(kReadyToBoot), 0u);
}

TEST_F(AnimatedLogoTest, MissingPlatformProtocolReturnsItsStatus) {
  Core.HideProtocol(kAnimationPlatform);
  EXPECT_EQ(Load(), EFI_NOT_FOUND);
  EXPECT_EQ(Core.EventsInGroup(kReadyToBoot), 0u);
  EXPECT_EQ(Core.LiveAllocations(), 0u); // the image is unloaded: its Setup copy goes too
  EXPECT_TRUE(Core.PoolErrors().empty());
}

TEST_F(AnimatedLogoTest, EnableWordZeroOrUnwrittenRegistersNothing) {
  for (auto [Word, Failure] : {std::pair<uint16_t, std::optional<EFI_STATUS>>{0, std::nullopt},
                               {7, EFI_DEVICE_ERROR}}) {
    // The second case pairs a nonzero word with a failing call, so a driver that looked at the
    // word and ignored the status would register and be caught.
    Platform.SetEnable(Word, Failure);
    EXPECT_EQ(Reload(), EFI_SUCCESS);
    EXPECT_EQ(Core.EventsInGroup(kReadyToBoot), 0u);
  }
  // One call per load shows that both loads got as far as the enable query, so the missing events
  // are not due to an earlier exit.
  EXPECT_EQ(Platform.CountOf("GetAnimationEnable"), 2u);
}

// --- the play loop ----------------------------------------------------------------

TEST_F(AnimatedLogoTest, AnimationShowsEachFrameAndNotifiesAfterAllButTheFirst) {
  Play(Animation(), 1); // one pass, then the key
  // The local variable hides the method of the same name from its own initializer onwards, hence
  // the explicit this.
  auto Copies = this->Copies();
  ASSERT_EQ(Copies.size(), 3u);
  for (const auto &Copy : Copies) {
    EXPECT_EQ(Copy.DestinationX, 100u);
    EXPECT_EQ(Copy.DestinationY, 100u);
    EXPECT_EQ(Copy.Width, 200u);
    EXPECT_EQ(Copy.Height, 100u);
    // Delta is the length of a buffer row in bytes: 200 pixels of 4 bytes each.
    EXPECT_EQ(Copy.Delta, 800u);
  }
  // Three frames in the one pass, less the first, give two prepare and notify pairs.
  EXPECT_EQ(Platform.CountOf("FrameNotifyPrepare"), 2u);
  EXPECT_EQ(Platform.CountOf("FrameNotify"), 2u);
  for (const auto &Call : Platform.Calls()) {
    if (Call.Member == "FrameNotifyPrepare") {
      EXPECT_EQ(Call.Arguments, std::vector<UINTN>{0x500});
    } else if (Call.Member == "FrameNotify") {
      EXPECT_EQ(Call.Arguments, (std::vector<UINTN>{1, 0, 0}));
    }
  }
  // One clear comes before the first frame and one when the run ends.
  EXPECT_EQ(Clears(), 2u);
  EXPECT_EQ(Console.ModesSet(), std::vector{EfiConsoleControlScreenGraphics});
  EXPECT_EQ(Core.LiveAllocations(), Baseline) << "Image and Pixels are freed";
  EXPECT_TRUE(Core.PoolErrors().empty());
  EXPECT_EQ(Gop.Pixel(150, 150), 0u) << "the area is cleared at the end";
}

TEST_F(AnimatedLogoTest, FramesReachTheScreen) {
  std::vector<std::vector<uint32_t>> Seen;
  // The pixels must be sampled during the run, because the closing clear wipes them before Play
  // returns. The three points are the logo's first pixel, its last one at (100 + 199, 100 + 99),
  // and the one diagonally beyond it, which must stay black.
  Gop.AfterBlt = [&](const sim::GraphicsOutput &G, const sim::GraphicsOutput::BltCall &Call) {
    if (Call.Operation == EfiBltBufferToVideo) {
      Seen.push_back({G.Pixel(100, 100), G.Pixel(299, 199), G.Pixel(300, 200)});
    }
  };
  Play(Animation(), 1);
  ASSERT_EQ(Seen.size(), 3u);
  for (uint8_t Frame = 1; Frame <= 3; Frame++) {
    Rgb C = Palette(4)[Frame];
    EXPECT_EQ(Seen[Frame - 1], (std::vector<uint32_t>{PixelWord(C.R, C.G, C.B),
                                                      PixelWord(C.R, C.G, C.B), 0u}));
  }
}

TEST_F(AnimatedLogoTest, PreparingFailureSkipsTheNotify) {
  Platform.FailPrepare(EFI_NOT_READY);
  Play(Animation(), 1);
  // The prepare call is still made for both later frames, so one failure does not stop the
  // attempts for the next frame.
  EXPECT_EQ(Platform.CountOf("FrameNotifyPrepare"), 2u);
  EXPECT_EQ(Platform.CountOf("FrameNotify"), 0u);
}

TEST_F(AnimatedLogoTest, StillLogoIsCopiedOncePerPassWithoutNotifies) {
  Play(Still(), 3);
  EXPECT_EQ(Copies().size(), 3u);
  EXPECT_EQ(Platform.CountOf("FrameNotify") + Platform.CountOf("FrameNotifyPrepare"), 0u);
  // Three polls without a key, each followed by one copy, and a fourth that finds it.
  EXPECT_EQ(Core.KeyPolls(), 4u);
}

TEST_F(AnimatedLogoTest, KeyAlreadyWaitingShowsNoFrame) {
  Play(Animation(), 0);
  EXPECT_TRUE(Copies().empty());
  EXPECT_EQ(Clears(), 2u);
  // The logo is read before the first key test, so even a run that shows nothing has read the file
  // and must free it again.
  EXPECT_EQ(Volume.Reads().size(), 1u);
  EXPECT_EQ(Core.LiveAllocations(), Baseline);
}

TEST_F(AnimatedLogoTest, FirstVolumeHoldingTheFileWins) {
  sim::FirmwareVolume Second(Core, "Fv1");
  Second.AddFile(kLogoFile, {{EFI_SECTION_RAW, Animation(40, 30)}});
  Play(Animation(), 1);
  // The two logos differ in size, so the width tells which volume was used: 200 is from the
  // fixture's Fv0, 40 from the second.
  EXPECT_EQ(Copies().front().Width, 200u);
  EXPECT_TRUE(Second.Reads().empty());
}

TEST_F(AnimatedLogoTest, VolumeWithoutTheFileIsPassedOver) {
  sim::FirmwareVolume Second(Core, "Fv1");
  // The first raw section, after a section of another type.
  Second.AddFile(kLogoFile, {{0x10, {1, 2, 3}}, {EFI_SECTION_RAW, Animation(40, 30)}});
  const EFI_GUID OtherFile = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Volume.AddFile(OtherFile, {{EFI_SECTION_RAW, Animation()}});
  // The steps of Play are done by hand here, since Play would put the logo file into the first
  // volume.
  Core.KeyAfterPolls(1);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Core.SignalReadyToBoot();
  ASSERT_FALSE(Copies().empty());
  EXPECT_EQ(Copies().front().Width, 40u);
  // The first read went to the fixture's volume and failed there, so the logo came from the second
  // only after the first had been asked.
  EXPECT_EQ(Volume.Reads().at(0).Status, EFI_NOT_FOUND);
}

TEST_F(SmallVideoModeTest, FirstClearIsRefusedAndTheRunStops) {
  Play(Animation(), 0);
  ASSERT_EQ(Gop.Blts().size(), 1u);
  // The refused call is still recorded, with its status. The run gives up on it before reading the
  // logo or testing for a key.
  EXPECT_EQ(Gop.Blts()[0].Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Volume.Reads().empty());
  EXPECT_EQ(Core.KeyPolls(), 0u);
}

// A logical screen the mode cannot take at (100, 100) is refused before its buffer is
// allocated: the first copy would fail anyway, so the screen is left as that failed
// copy would leave it (cleared once), and only the image is freed.
struct FitCase {
  // The logo is placed at (100, 100), so it is shown only if its width is at most ModeWidth - 100
  // and its height at most ModeHeight - 100.
  uint32_t ModeWidth, ModeHeight;
  uint16_t LogoWidth, LogoHeight;
  bool Shown;
};

class ModeFitTest : public AnimatedLogoBench, public testing::WithParamInterface<FitCase> {
protected:
  // GetParam is static and GoogleTest sets the parameter before it constructs the test, so it can
  // be read while the base classes are still being built.
  ModeFitTest() : AnimatedLogoBench(GetParam().ModeWidth, GetParam().ModeHeight) {}
};

TEST_P(ModeFitTest, LogoLargerThanTheModeIsRefusedBeforeItsBufferIsAllocated) {
  const FitCase &C = GetParam();
  // A small first image: only the logical screen is large.
  GifWriter Gif(C.LogoWidth, C.LogoHeight, Palette(4));
  std::vector<uint8_t> Logo = Gif.GraphicControl(10).Image(Solid(0, 0, 10, 10, 1)).Trailer().Bytes();
  Volume.AddFile(kLogoFile, {{EFI_SECTION_RAW, Logo}});
  Core.KeyAfterPolls(1);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // Counted after the load, so the difference below covers only the allocations of the run.
  size_t Allocations = Core.CallsTo("AllocatePool").size();
  Baseline = Core.LiveAllocations();
  Core.SignalReadyToBoot();
  // Two handle buffers and the image; the pixels come only with a logo that fits.
  EXPECT_EQ(Core.CallsTo("AllocatePool").size() - Allocations, C.Shown ? 4u : 3u);
  EXPECT_EQ(Core.LiveAllocations(), Baseline);
  EXPECT_TRUE(Core.PoolErrors().empty());
  if (C.Shown) {
    ASSERT_EQ(Copies().size(), 1u);
    EXPECT_EQ(Copies()[0].Status, EFI_SUCCESS);
    EXPECT_EQ(Copies()[0].Width, C.LogoWidth);
    EXPECT_EQ(Clears(), 2u);
  } else {
    EXPECT_TRUE(Copies().empty());
    EXPECT_EQ(Clears(), 1u);
    // The key would come on the second poll, so a single poll shows that the run ended by itself.
    // The one clear means that the closing clear is left out on this path.
    EXPECT_EQ(Core.KeyPolls(), 1u);
  }
}

// In 800x600 the limit is 700x500, and one pixel more in either direction is refused. The last
// case would need 65535 * 65534 * 4 bytes, about 17 GB, which does not fit in 32 bits, so
// arithmetic that wraps around could take it for a small logo.
INSTANTIATE_TEST_SUITE_P(Modes, ModeFitTest,
                         testing::Values(FitCase{800, 600, 700, 500, true}, // fits exactly
                                         FitCase{800, 600, 701, 500, false},
                                         FitCase{800, 600, 700, 501, false},
                                         FitCase{800, 600, 800, 600, false},
                                         FitCase{1024, 768, 750, 500, true},
                                         FitCase{800, 600, 65535, 65534, false}),
                         [](const testing::TestParamInfo<FitCase> &Info) {
                           const FitCase &C = Info.param;
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs each name to be unique, as in Mode800x600Logo700x500.
                           return "Mode" + std::to_string(C.ModeWidth) + "x" +
                                  std::to_string(C.ModeHeight) + "Logo" +
                                  std::to_string(C.LogoWidth) + "x" + std::to_string(C.LogoHeight);
                         });

TEST_F(AnimatedLogoTest, NoConsoleControlTouchesNothing) {
  static const EFI_GUID ConsoleGuid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID_VALUE;
  Core.HideProtocol(ConsoleGuid);
  // A key is already waiting, so if the run did start it would end at its first poll and the
  // checks below would fail instead of the test hanging.
  Play(Animation(), 0);
  EXPECT_TRUE(Gop.Blts().empty());
  EXPECT_EQ(Core.KeyPolls(), 0u);
}

TEST_F(AnimatedLogoTest, RefusedGraphicsModeTouchesNothing) {
  Console.FailSetMode(EFI_DEVICE_ERROR);
  Play(Animation(), 0);
  EXPECT_TRUE(Gop.Blts().empty());
  EXPECT_TRUE(Volume.Reads().empty());
}

TEST_F(AnimatedLogoTest, NoGraphicsOutputTouchesNothing) {
  static const EFI_GUID GopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID_VALUE;
  Core.HideProtocol(GopGuid);
  Play(Animation(), 0);
  EXPECT_TRUE(Gop.Blts().empty());
  EXPECT_TRUE(Volume.Reads().empty());
}

TEST_F(AnimatedLogoTest, MissingLogoStopsAfterTheClear) {
  Core.KeyAfterPolls(0);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Baseline = Core.LiveAllocations();
  Core.SignalReadyToBoot();
  // Only the opening clear happens; without a logo the run stops before the key test and makes no
  // closing clear.
  EXPECT_EQ(Gop.Blts().size(), 1u);
  EXPECT_EQ(Core.KeyPolls(), 0u);
  EXPECT_EQ(Core.LiveAllocations(), Baseline);
}

// --- failures inside a run ----------------------------------------------------------

TEST_F(AnimatedLogoTest, CutOffImageEndsThePassAndTheKeyTestComesRound) {
  std::vector<uint8_t> Logo = Animation();
  Logo.resize(Logo.size() - 200); // inside the third image
  Play(Logo, 3);
  // A pass that breaks off in its third image does not end the run: the loop returns to the key
  // test and starts the next pass, until the fourth poll finds the key.
  EXPECT_EQ(Core.KeyPolls(), 4u) << "three passes, then the key";
  EXPECT_EQ(Core.LiveAllocations(), Baseline);
  EXPECT_EQ(Clears(), 2u);
}

// Every new pool block is filled with a pattern first, as memory a pool hands out
// again still holds what its last owner wrote.
class PoisonedPool {
public:
  // Replaces the pool allocator in the boot services table for as long as the object lives. Only
  // one may exist at a time: a second would store Allocate itself in Real, and the next allocation
  // would call itself without end.
  explicit PoisonedPool(sim::DxeCore &Core) : Services(Core.BootServices()) {
    Real = Services->AllocatePool;
    Services->AllocatePool = Allocate;
  }
  ~PoisonedPool() { Services->AllocatePool = Real; }
  PoisonedPool(const PoisonedPool &) = delete;
  PoisonedPool &operator=(const PoisonedPool &) = delete;

private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    EFI_STATUS Status = Real(Type, Size, Buffer);
    // A failed call may leave the buffer pointer unset, so only a successful block is filled. Four
    // bytes of 0xA5 read as a nonzero pixel, which cannot pass for black.
    if (!EFI_ERROR(Status)) {
      std::memset(*Buffer, 0xA5, Size);
    }
    return Status;
  }
  // Static because the services table holds a plain function pointer, which leaves Allocate no
  // object to find the saved pointer through.
  static inline EFI_ALLOCATE_POOL Real = nullptr;
  EFI_BOOT_SERVICES *Services;
};

// The first decode call of a pass failing does not skip the second: a stray byte
// before the first image stays taken, and the second call draws the image behind it.
TEST_F(AnimatedLogoTest, FailedFirstDecodeIsFollowedByTheSecondBeforeTheCopy) {
  std::vector<uint32_t> Seen;
  Gop.AfterBlt = [&](const sim::GraphicsOutput &G, const sim::GraphicsOutput::BltCall &Call) {
    if (Call.Operation == EfiBltBufferToVideo) {
      Seen.push_back(G.Pixel(150, 150));
    }
  };
  // Must be in place before Play, so that the pixel buffer allocated during the run starts out
  // filled with the pattern.
  PoisonedPool Poison(Core);
  GifWriter Gif(200, 100, Palette(4));
  Play(Gif.Raw({0x00}).Image(Solid(0, 0, 200, 100, 2)).Trailer().Bytes(), 2);
  Rgb C = Palette(4)[2];
  // The parentheses select the constructor taking a count and a value, two equal pixels; braces
  // would build the list of 2 and the pixel word.
  EXPECT_EQ(Seen, std::vector<uint32_t>(2, PixelWord(C.R, C.G, C.B))) << "one copy per pass";
  EXPECT_EQ(Platform.CountOf("FrameNotify") + Platform.CountOf("FrameNotifyPrepare"), 0u);
}

// What the first frame leaves uncovered (outside a smaller first image, under its
// transparent pixels) is black on the screen, never the pool's old content.
struct UncoveredCase {
  // Logo is a plain function pointer, to which lambdas without captures convert, so each GIF is
  // built only when its test runs.
  const char *Name;
  std::vector<uint8_t> (*Logo)();
};

class UncoveredPixelsTest : public AnimatedLogoBench,
                            public testing::WithParamInterface<UncoveredCase> {};

TEST_P(UncoveredPixelsTest, PoolContentNeverReachesTheScreen) {
  std::vector<uint32_t> Seen;
  Gop.AfterBlt = [&](const sim::GraphicsOutput &G, const sim::GraphicsOutput::BltCall &Call) {
    if (Call.Operation == EfiBltBufferToVideo) {
      // The probe lies at screen (250, 150), inside the logo area but in a spot that neither logo
      // paints.
      Seen.push_back(G.Pixel(250, 150)); // logical screen (150, 50)
    }
  };
  PoisonedPool Poison(Core);
  Play(GetParam().Logo(), 1);
  ASSERT_FALSE(Seen.empty());
  EXPECT_EQ(Seen.front(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    FirstFrames, UncoveredPixelsTest,
    testing::Values(UncoveredCase{"ImageCoversTheLeftHalf",
                                  [] {
                                    // The image covers columns 0 to 99 of the logical screen, so
                                    // column 150 lies outside it.
                                    return GifWriter(200, 100, Palette(4))
                                        .GraphicControl(10)
                                        .Image(Solid(0, 0, 100, 100, 1))
                                        .Trailer()
                                        .Bytes();
                                  }},
                    UncoveredCase{"ImageFullyTransparent",
                                  [] {
                                    // Index 3 is declared transparent and the image consists of
                                    // nothing else, so it covers the probe without painting it.
                                    return GifWriter(200, 100, Palette(4))
                                        .GraphicControl(10, 3)
                                        .Image(Solid(0, 0, 200, 100, 3))
                                        .Trailer()
                                        .Bytes();
                                  }}),
    [](const testing::TestParamInfo<UncoveredCase> &Info) { return Info.param.Name; });

TEST_F(AnimatedLogoTest, UnusableHeaderEndsTheRunAsAKeyWould) {
  std::vector<uint8_t> Logo = Animation();
  // Byte 3 is the first character of the version that follows the GIF signature, so the header is
  // no longer a valid one.
  Logo[3] = 'X';
  Play(Logo, 50); // the run must end long before the key
  EXPECT_EQ(Core.KeyPolls(), 1u);
  EXPECT_TRUE(Copies().empty());
  EXPECT_EQ(Clears(), 2u);
  EXPECT_EQ(Core.LiveAllocations(), Baseline);
}

TEST_F(AnimatedLogoTest, NoMemoryForThePixelsEndsTheRun) {
  Volume.AddFile(kLogoFile, {{EFI_SECTION_RAW, Animation()}});
  Core.KeyAfterPolls(50); // a safety net: the run must end long before
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Baseline = Core.LiveAllocations();
  // Allocations of the run: two handle buffers, the image, then the pixels.
  Core.FailAllocation(4);
  Core.SignalReadyToBoot();
  EXPECT_EQ(Core.KeyPolls(), 1u);
  EXPECT_TRUE(Copies().empty());
  // Unlike a logo too large for the mode, which leaves out the closing clear, a failed pixel
  // allocation ends the run with both clears, as a key would.
  EXPECT_EQ(Clears(), 2u);
  EXPECT_EQ(Core.LiveAllocations(), Baseline);
}

// --- the routines ---------------------------------------------------------------------

TEST_F(AnimatedLogoTest, StartDecodeSizesOnceAndRefusesASmallBuffer) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  std::vector<uint8_t> Logo = Animation(200, 100);
  // A null pointer with size 0 makes the first call allocate the buffer and report its size. The
  // second call passes the same buffer back with a false size of 16.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels = nullptr;
  UINT64 Size = 0, Height = 0, Width = 0, More = 0;
  ASSERT_EQ(GifStartDecode(Logo.data(), (UINT32)Logo.size(), &Pixels, &Size, &Height, &Width, &More),
            EFI_SUCCESS);
  EXPECT_EQ(Size, 200u * 100u * 4u);
  EXPECT_EQ(Width, 200u);
  EXPECT_EQ(Height, 100u);
  // The delay of 10 is in hundredths of a second, the unit of the GIF format, which makes 100
  // milliseconds.
  EXPECT_EQ(More, 100u);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Kept = Pixels;
  Size = 16;
  // A marker value that none of the real results equals, so a write to any of the three would
  // show.
  Width = Height = More = 77;
  EXPECT_EQ(GifStartDecode(Logo.data(), (UINT32)Logo.size(), &Pixels, &Size, &Height, &Width, &More),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 80000u);
  EXPECT_EQ(Pixels, Kept);
  EXPECT_EQ(Width + Height + More, 3u * 77u) << "nothing written";
  FreePoolAndClear((VOID **)&Pixels);
  EXPECT_EQ(Pixels, nullptr);
  FreePoolAndClear((VOID **)&Pixels); // null: nothing happens
  FreePoolAndClear(nullptr);
  EXPECT_TRUE(Core.PoolErrors().empty());
}

TEST_F(AnimatedLogoTest, FailedDecodeResultIsZeroExtended) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // The header is valid but only a stray byte follows it, so the call can size and allocate the
  // buffer and then fails to decode a frame.
  std::vector<uint8_t> Logo = GifWriter(4, 4, Palette(4)).Raw({0x00}).Bytes();
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels = nullptr;
  UINT64 Size = 0, Height = 0, Width = 0, More = 0;
  ASSERT_EQ(GifStartDecode(Logo.data(), (UINT32)Logo.size(), &Pixels, &Size, &Height, &Width, &More),
            EFI_SUCCESS);
  // The 32-bit failure code must arrive in the 64-bit result with its upper half zero; sign
  // extension would give sixteen F digits. The call itself still returns success, so a caller has
  // to look at this value too.
  EXPECT_EQ(More, 0xFFFFFFFFull);
  FreePoolAndClear((VOID **)&Pixels);
}

TEST_F(AnimatedLogoTest, KeyPressedReadsConIn) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  Core.KeyAfterPolls(1);
  EXPECT_FALSE(KeyPressed());
  EXPECT_TRUE(KeyPressed());
  EXPECT_FALSE(KeyPressed()) << "the keystroke was consumed";
  // With no console input device the test must report no key instead of using a missing protocol.
  Core.RemoveConIn();
  EXPECT_FALSE(KeyPressed());
}

TEST_F(AnimatedLogoTest, LoadedImagePlaysOnTheBoard) {
  Volume.AddFile(kLogoFile, {{EFI_SECTION_RAW, Animation()}});
  Core.KeyAfterPolls(2);
  // Goes through the image loader and the entry point's name instead of calling the linked-in
  // function, so the driver runs as a loaded image.
  ASSERT_EQ(Core.LoadAndStart("AnimatedLogoDxe", sim::ImageLoader::ImagePath("AnimatedLogoDxe"),
                              "AnimatedLogoEntry"),
            EFI_SUCCESS);
  Core.SignalReadyToBoot();
  EXPECT_EQ(Copies().size(), 6u);
  // Two passes of three frames give six copies and four notifies: the first frame of every pass
  // goes without one, not just the first of the run.
  EXPECT_EQ(Platform.CountOf("FrameNotify"), 4u);
}

} // namespace
