// The shipping images against the host build: for each scenario the two boots must
// give the same hardware trace line for line, the same report (apart from the image
// kind and the instruction counts) and the same frames. Any difference is a fault in
// one of the two builds; the failure names the first differing access.
#include "Simulator/BoardSim/Scenario.h"
#include "Simulator/BoardSim/Simulation.h"
#include "Simulator/Emulator/EfiRunner.h"
#include "Tests/Support/GifWriter.h"

#include "Descriptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

using boardsim::Scenario;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct BootResult {
  std::vector<std::string> Trace;
  json Report;
  std::map<std::string, std::string> Files; // frame PNGs and the screenshot, by name
};

BootResult BootOnce(const Scenario &S, bool Efi, const std::string &Name) {
  boardsim::Options O;
  O.Echo = false;
  O.WriteTrace = false;
  O.EfiImages = Efi;
  // The corpus logos decode many large frames in one call (Muybridge's: 36 million
  // instructions), far past the default budget the shipping logo needs.
  O.InstructionBudget = 100000000;
  O.OutDir = (fs::path(::testing::TempDir()) / ("emu-diff-" + Name + (Efi ? "-efi" : "-host"))).string();
  fs::remove_all(O.OutDir);
  BootResult R;
  {
    boardsim::Simulation Sim(S, O);
    EXPECT_EQ(Sim.Run(), 0);
    std::istringstream Lines(Sim.GetBoard().GetTrace().ToJsonLines());
    for (std::string Line; std::getline(Lines, Line);) {
      R.Trace.push_back(Line);
    }
    R.Report = Sim.Report();
  }
  for (const auto &Entry : fs::directory_iterator(O.OutDir)) {
    if (Entry.path().extension() == ".png") {
      std::ifstream In(Entry.path(), std::ios::binary);
      R.Files[Entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
  }
  fs::remove_all(O.OutDir);
  if (Efi) {
    // A boot that quietly ran host images, or skipped one, would have no count for it.
    std::map<std::string, uint64_t> PerImage;
    for (const json &Row : R.Report.value("instructionCounts", json::array())) {
      std::string Image = Row.value("image", "");
      PerImage[Image.substr(0, Image.find('('))] += Row.value("instructions", uint64_t(0));
    }
    // Every module the dispatcher started (all thirteen unless a dependency is missing).
    std::set<std::string> Waiting;
    for (const json &Row : R.Report.value("notDispatched", json::array())) {
      Waiting.insert(Row.value("module", ""));
    }
    for (const fwdesc::Module &M : fwdesc::BuiltInBoard().Modules) {
      if (Waiting.count(M.Name) == 0) {
        EXPECT_NE(PerImage[M.Name], 0u) << M.Name << " executed no instruction on the emulated processor";
      }
    }
    if (Name == "Default") {
      EXPECT_TRUE(Waiting.empty()) << "the default boot dispatches all thirteen modules";
    }
  } else {
    EXPECT_FALSE(R.Report.contains("instructionCounts"));
  }
  R.Report.erase("booted");
  R.Report.erase("images");
  R.Report.erase("instructionCounts");
  R.Report.erase("flashImage");
  return R;
}

// A logo whose first frame covers only part of the logical screen and whose second
// frame has no image data at all: the pixels the decoder never writes are shown too.
std::string PartlyDrawnLogo() {
  giftest::ImageSpec Small;
  Small.Left = 2;
  Small.Top = 1;
  Small.Width = 3;
  Small.Height = 2;
  Small.Indices = {1, 2, 3, 3, 2, 1};
  giftest::ImageSpec Empty;
  Empty.Width = 8;
  Empty.Height = 4;
  Empty.RawData = std::vector<uint8_t>{2, 0};
  giftest::GifWriter Gif(8, 4, giftest::Palette(4));
  Gif.GraphicControl(10).Image(Small).GraphicControl(10).Image(Empty).Trailer();
  std::string Path = (fs::path(::testing::TempDir()) / "emu-diff-partly-drawn.gif").string();
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Gif.Bytes().data()), (std::streamsize)Gif.Size());
  return Path;
}

// One pass of a logo of the GIF corpus.
std::function<void(Scenario &)> CorpusLogo(const std::string &File) {
  return [File](Scenario &S) {
    S.LogoFile = std::string(FW_GIF_CORPUS_DIR) + "/" + File;
    S.MaxPasses = 1;
  };
}

// Image data from LZW codes (code, width in bits) packed as an encoder would, in one
// sub-block padded with zeros to Length bytes, then the sub-blocks After and the
// terminator.
std::vector<uint8_t> LzwData(uint8_t MinimumSize, const std::vector<std::pair<unsigned, unsigned>> &Codes,
                             size_t Length = 0, const std::vector<uint8_t> &After = {}) {
  std::vector<uint8_t> Packed;
  unsigned Bits = 0;
  for (auto [Code, Width] : Codes) {
    for (unsigned Bit = 0; Bit < Width; Bit++, Bits++) {
      if (Bits % 8 == 0) {
        Packed.push_back(0);
      }
      Packed.back() |= (uint8_t)(((Code >> Bit) & 1) << (Bits % 8));
    }
  }
  Packed.resize(std::max(Packed.size(), Length));
  std::vector<uint8_t> Data = {MinimumSize, (uint8_t)Packed.size()};
  Data.insert(Data.end(), Packed.begin(), Packed.end());
  Data.insert(Data.end(), After.begin(), After.end());
  Data.push_back(0);
  return Data;
}

// Codes an encoder would not write (minimum size 2: clear 4, end 5, the table from
// 6): a first code above the table, so the next codes take the unclean table's path,
// one the code being defined, one a string of the table; then the end code early in
// a long sub-block and more data after it. The last frame ends the stream: a minimum
// code size past 9, or a clear with nothing after it.
std::string HandCodedLzwLogo(bool BadCodeSize) {
  auto Frame = [](std::vector<uint8_t> Data) {
    giftest::ImageSpec Image;
    Image.Width = 4;
    Image.Height = 2;
    Image.RawData = std::move(Data);
    return Image;
  };
  giftest::GifWriter Gif(4, 2, giftest::Palette(4));
  Gif.GraphicControl(10).Image(
      Frame(LzwData(2, {{4, 3}, {7, 3}, {1, 3}, {7, 3}, {6, 4}, {5, 4}}, 200, {2, 0xAA, 0xBB})));
  Gif.GraphicControl(10).Image(Frame(BadCodeSize ? std::vector<uint8_t>{12, 1, 0, 0} : LzwData(2, {{4, 3}, {4, 3}})));
  Gif.Trailer();
  std::string Path = (fs::path(::testing::TempDir()) /
                      (std::string("emu-diff-hand-coded-lzw-") + (BadCodeSize ? "size" : "clear") + ".gif"))
                         .string();
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Gif.Bytes().data()), (std::streamsize)Gif.Size());
  return Path;
}

struct Variant {
  const char *Name;
  std::function<void(Scenario &)> Change;
  // Variants about other phases show one pass of the logo (the key comes at the first
  // poll): the animation is compared in full by the default boot and the logo variants.
  bool FullAnimation = false;
};

// The default boot and the variants the boardsim integration tests use, and the
// fault variants whose paths only the images' error handling takes.
const Variant kVariants[] = {
    {"Default", [](Scenario &) {}, true},
    {"NoRootBridge", [](Scenario &S) { S.Platform.PciRootBridge = false; }},
    {"RtcLossWithSmallEraseBlocks",
     [](Scenario &S) {
       S.RtcPowerLost = true;
       S.Flash.Part = "st";
     }},
    {"ThermalGuardOffBySetup", [](Scenario &S) { S.Setup.ThermalGuardSelect = 6; }},
    {"AnimationOffBySetup", [](Scenario &S) { S.Setup.AnimatedLogoEnable = 0; }},
    {"AnimationOffByPlatform", [](Scenario &S) { S.Platform.AnimationEnableWord = 0; }},
    {"StorageModeTwo", [](Scenario &S) { S.Setup.StorageControllerMode = 2; }},
    {"NoSmbus", [](Scenario &S) { S.Platform.Smbus = false; }},
    {"NoKeyEver",
     [](Scenario &S) {
       S.KeyAfterPolls = std::nullopt;
       S.MaxPasses = 2;
     },
     true},
    {"SmbusFailsAndBootModeFails",
     [](Scenario &S) {
       S.Faults.SmbusFails = true;
       S.Faults.GetBootModeFails = true;
     }},
    {"FlashBlockRefusesAndNoSetup",
     [](Scenario &S) {
       S.RtcPowerLost = true;
       S.Flash.FailingBlocks = {3};
       S.Setup.Present = false;
     }},
    {"PartlyDrawnLogo",
     [](Scenario &S) {
       S.LogoFile = PartlyDrawnLogo();
       S.MaxPasses = 2;
     },
     true},
    {"NoHardwareMonitorAndPoolFails",
     [](Scenario &S) {
       S.HardwareMonitor.Present = false;
       S.Faults.FailAllocationNumber = 3;
       S.Faults.SetupGrowsOnRetry = 8;
     }},
    // Paths the variants above leave to these: the last flash probe and the fallback
    // for a part no probe knows, fan control's fixed-duty start, and a "Setup" that
    // outgrows the retry's buffer while every allocation succeeds.
    {"RtcLossOnSpansionFlash",
     [](Scenario &S) {
       S.RtcPowerLost = true;
       S.Flash.Part = "spansion";
     }},
    {"RtcLossOnUnknownFlash",
     [](Scenario &S) {
       S.RtcPowerLost = true;
       S.Flash.Part = "unknown";
     }},
    {"FanControlFixedDutyAndSetupOutgrowsRetry",
     [](Scenario &S) {
       S.FanControl[0] = 0x23;
       S.Faults.SetupGrowsOnRetry = 8;
     }},
    {"SleepStatesWithoutAWakeSetting", [](Scenario &S) { S.SleepStates = {0, 2}; }},
    {"HandCodedLzwLogoEndingInAClear",
     [](Scenario &S) {
       S.LogoFile = HandCodedLzwLogo(false);
       S.MaxPasses = 1;
     },
     true},
    {"HandCodedLzwLogoEndingInABadCodeSize",
     [](Scenario &S) {
       S.LogoFile = HandCodedLzwLogo(true);
       S.MaxPasses = 1;
     },
     true},
    // Logos from the public corpus that take the decoder where the built-in logo does
    // not: long strings, a code past the table, local palettes, a cut-off image, an
    // empty palette.
    {"CorpusLogoMuybridge", CorpusLogo("wuffs_gifplayer-muybridge.gif")},
    {"CorpusLogoTooMuchBadLzw", CorpusLogo("wuffs_artificial-gif_pixel-data-too-much-bad-lzw.gif")},
    {"CorpusLogoAnimatedRedBlue", CorpusLogo("wuffs_animated-red-blue.gif")},
    {"CorpusLogoTruncatedInterlaced", CorpusLogo("wuffs_hippopotamus.interlaced.truncated.gif")},
    {"CorpusLogoEmptyPalette", CorpusLogo("wuffs_artificial-gif_empty-palette.gif")},
};

class EfiDifferential : public ::testing::TestWithParam<Variant> {};

TEST_P(EfiDifferential, ShippingImagesBootLikeTheHostImages) {
  if (!fs::exists(emu::EfiRunner::ImagePath("HwMonitorDxe"))) {
    GTEST_SKIP() << "no UEFI images in this build (set FW_EFI_IMAGE_DIR)";
  }
  Scenario S;
  if (!GetParam().FullAnimation) {
    S.KeyAfterPolls = 1;
  }
  GetParam().Change(S);
  if (!S.LogoFile.empty() && !fs::exists(S.LogoFile)) {
    GTEST_SKIP() << "no " << S.LogoFile;
  }
  BootResult Host = BootOnce(S, false, GetParam().Name);
  BootResult Efi = BootOnce(S, true, GetParam().Name);
  ASSERT_FALSE(Efi.Report.contains("imageFaults")) << Efi.Report["imageFaults"].dump(2);

  size_t Common = std::min(Host.Trace.size(), Efi.Trace.size());
  for (size_t Index = 0; Index < Common; Index++) {
    ASSERT_EQ(Host.Trace[Index], Efi.Trace[Index])
        << "first differing access, line " << Index + 1 << " (host, then emulated)";
  }
  ASSERT_EQ(Host.Trace.size(), Efi.Trace.size())
      << "one trace goes on after the other ends; next access: "
      << (Host.Trace.size() > Common ? "host " + Host.Trace[Common] : "emulated " + Efi.Trace[Common]);

  for (auto It = Host.Report.begin(); It != Host.Report.end(); ++It) {
    EXPECT_EQ(It.value(), Efi.Report.value(It.key(), json())) << "report field " << It.key();
  }
  EXPECT_EQ(Host.Report.size(), Efi.Report.size());

  ASSERT_EQ(Host.Files.size(), Efi.Files.size());
  for (const auto &[Name, Bytes] : Host.Files) {
    EXPECT_TRUE(Efi.Files.count(Name) != 0 && Efi.Files.at(Name) == Bytes) << Name << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EfiDifferential, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &Info) { return Info.param.Name; });

} // namespace
