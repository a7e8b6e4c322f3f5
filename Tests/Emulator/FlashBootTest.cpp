// The shipping images booted from a flash image, as the board boots: the PEI core runs
// each PEIM in place at its flash address, the DXE core loads each driver out of the
// volume, both in the order the dependency expressions allow. Each test packs its own
// flash image from this build's images and descriptions, changed where the test says.
#include "Simulator/BoardSim/Scenario.h"
#include "Simulator/BoardSim/Simulation.h"
#include "Simulator/Core/Utf8.h"
#include "Simulator/Emulator/EfiRunner.h"
#include "Tools/Descriptions/Descriptions.h"
#include "Tools/fvpack/FvPack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

extern const unsigned char kDefaultLogo[];
extern const std::size_t kDefaultLogoSize;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using Edit = std::function<void(const fwdesc::Module &, fvpack::FileInput &)>;

Bytes ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The board's flash image as the build packs it (fvpack's own file list: each module
// with its dependency section in the board's order, PEIMs rebased for where they lie,
// then the logo). Change lets a test pack one module's file differently.
Bytes BoardFlash(const Edit &Change = {}) {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  std::vector<fvpack::FileInput> Files = fvpack::BoardFiles(
      Desc, [](const std::string &Name) { return ReadFile(emu::EfiRunner::ImagePath(Name)); },
      Bytes(kDefaultLogo, kDefaultLogo + kDefaultLogoSize));
  for (size_t Index = 0; Change && Index < Desc.Modules.size(); Index++) {
    Change(Desc.Modules[Index], Files[Index]);
  }
  return fvpack::BuildFlash(Files, Desc).Flash;
}

std::string WriteFlash(const std::string &Name, const Bytes &Flash) {
  std::string Path = (fs::path(::testing::TempDir()) / (Name + ".flash")).string();
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Flash.data()), (std::streamsize)Flash.size());
  return Path;
}

struct Booted {
  json Report;
  std::string Text;
};

// ImageFaults: the boot is expected to stop an image (the run still exits 0).
Booted Boot(const boardsim::Scenario &S, const std::string &Flash, bool ImageFaults = false) {
  boardsim::Options O;
  O.Echo = false;
  O.WriteFiles = false;
  O.EfiImages = true;
  O.FlashImage = Flash;
  O.AcceptImageFaults = ImageFaults;
  boardsim::Simulation Sim(S, O);
  EXPECT_EQ(Sim.Run(), 0);
  return Booted{Sim.Report(), Sim.Text()};
}

// Module -> whether its entry point ran (and how) in a phase.
std::map<std::string, std::string> Ran(const json &Report, const std::string &Phase) {
  std::map<std::string, std::string> Out;
  for (const json &M : Report["modules"]) {
    if (M["phase"] == Phase) {
      Out[M["module"]] = M["ran"].get<bool>() ? M["statusName"].get<std::string>() : "not run";
    }
  }
  return Out;
}

// (EfiDifferentialTest holds the build's flash image to the host images' traces.)
TEST(FlashBoot, DispatchesTheVolumeInItsFileOrderAndNamesTheImage) {
  Booted Efi = Boot(boardsim::Scenario{}, WriteFlash("board", BoardFlash()));
  EXPECT_TRUE(Efi.Report["notDispatched"].empty()) << Efi.Report["notDispatched"].dump();
  EXPECT_TRUE(Efi.Report["flashImage"]["problems"].empty()) << Efi.Report["flashImage"].dump();
  EXPECT_FALSE(Efi.Report.contains("imageFaults")) << Efi.Report["imageFaults"].dump();
  // Every dependency holds when its turn comes: the order is the volume's.
  std::vector<std::string> Order;
  for (const json &M : Efi.Report["modules"]) {
    if (M["phase"] == "pei" || M["phase"] == "dxe") {
      Order.push_back(M["module"]);
      EXPECT_EQ(M["statusName"], "EFI_SUCCESS") << M.dump();
    }
  }
  std::vector<std::string> Listed;
  for (const fwdesc::Module &M : fwdesc::BuiltInBoard().Modules) {
    Listed.push_back(M.Name);
  }
  EXPECT_EQ(Order, Listed);
  // What booted is the first line of the text and the report's heading.
  std::string Booted = "the flash image " + Efi.Report["flashImage"]["file"].get<std::string>() + " on the";
  EXPECT_EQ(Efi.Text.rfind("Booted " + Booted, 0), 0u) << Efi.Text.substr(0, 400);
  EXPECT_EQ(Efi.Report["booted"].get<std::string>().rfind(Booted, 0), 0u) << Efi.Report["booted"];
}

TEST(FlashBoot, APeimPackedWithoutRebasingStopsWithAFaultNamingItAndItsAddress) {
  // Both packed as linked, at base 0: GpioOutputPei has fixups (its PPI descriptor's
  // address among them), LpcDecodePei has none; the core refuses both, as their image
  // base is not where they lie.
  Bytes Flash = BoardFlash([](const fwdesc::Module &M, fvpack::FileInput &F) {
    if (M.Name == "GpioOutputPei" || M.Name == "LpcDecodePei") {
      F.ExecuteInPlace = false;
    }
  });
  Booted B = Boot(boardsim::Scenario{}, WriteFlash("no-rebase", Flash), true);
  ASSERT_TRUE(B.Report.contains("imageFaults"));
  std::string Fault;
  for (const json &Line : B.Report["imageFaults"]) {
    if (Line.get<std::string>().rfind("GpioOutputPei at 0xFFF", 0) == 0) {
      Fault = Line;
    }
  }
  EXPECT_NE(Fault.find("not rebased"), std::string::npos) << B.Report["imageFaults"].dump();
  EXPECT_NE(Fault.find("a fixup at 0xFFF"), std::string::npos) << Fault;
  EXPECT_EQ(B.Report["imageFaults"].size(), 4u) << "both once per PEI dispatch: the boot and the S3 resume";
  bool LpcRefused = false;
  for (const json &Line : B.Report["imageFaults"]) {
    LpcRefused = LpcRefused || (Line.get<std::string>().rfind("LpcDecodePei at 0xFFF", 0) == 0 &&
                                Line.get<std::string>().find("it has no base relocations") != std::string::npos);
  }
  EXPECT_TRUE(LpcRefused) << B.Report["imageFaults"].dump();
  std::map<std::string, std::string> Pei = Ran(B.Report, "pei");
  EXPECT_EQ(Pei["GpioOutputPei"], "not run");
  EXPECT_EQ(Pei["LpcDecodePei"], "not run");
  for (const char *Other : {"NvramClearPei", "StorageInitPei", "RegulatorUp62Pei", "RegulatorIsl6Pei"}) {
    EXPECT_EQ(Pei[Other], "EFI_SUCCESS") << Other;
  }
  EXPECT_EQ(Ran(B.Report, "dxe").size(), 7u) << "the boot goes on";
}

// A PEIM file holding an x64 image is refused by the PEI core with one line naming its
// machine type; the core never copies, relocates or runs it, and the boot goes on.
TEST(FlashBoot, AnX64PeimIsRefused) {
  Bytes Flash = BoardFlash([](const fwdesc::Module &M, fvpack::FileInput &F) {
    if (M.Name == "GpioOutputPei") {
      for (auto &[Type, Data] : F.Sections) {
        if (Type == fvpack::pi::kSectionPe32) {
          Data = ReadFile(emu::EfiRunner::ImagePath("HwMonitorDxe"));
        }
      }
      F.ExecuteInPlace = false;
    }
  });
  Booted B = Boot(boardsim::Scenario{}, WriteFlash("x64-peim", Flash));
  std::string Note;
  for (const json &M : B.Report["modules"]) {
    if (M["module"] == "GpioOutputPei" && M["phase"] == "pei") {
      EXPECT_FALSE(M["ran"].get<bool>());
      Note = M["note"];
    }
  }
  EXPECT_NE(Note.find("machine type 0x8664 (x64), not IA32; a PEIM is not started"), std::string::npos) << Note;
  EXPECT_FALSE(B.Report.contains("imageFaults")) << "refused before anything ran";
  EXPECT_EQ(Ran(B.Report, "pei")["LpcDecodePei"], "EFI_SUCCESS");
}

// An image fault shows in the exit status, and a fault line that carries bytes which
// are not UTF-8 (here a PEIM's section name) still leaves a whole report.json and
// report.html, the bytes replaced by U+FFFD.
TEST(FlashBoot, AnImageFaultSetsTheExitStatusAndTheReportIsWrittenWhateverBytesItNames) {
  Bytes Flash = BoardFlash([](const fwdesc::Module &M, fvpack::FileInput &F) {
    for (auto &[Type, Image] : F.Sections) {
      if (M.Name != "GpioOutputPei" || Type != 0x10) { // its PE32 section
        continue;
      }
      uint32_t Pe = 0;
      uint16_t OptionalSize = 0;
      std::memcpy(&Pe, &Image[0x3C], 4);
      std::memcpy(&OptionalSize, &Image[Pe + 20], 2);
      size_t Header = Pe + 24 + OptionalSize; // the first section's
      std::memcpy(&Image[Header], "\xFF\xFEtext\xC3", 7);
      uint32_t Raw = 0;
      std::memcpy(&Raw, &Image[Header + 16], 4);
      uint32_t Virtual = Raw + 0x10; // more memory than bytes: refused in place, naming the section
      std::memcpy(&Image[Header + 8], &Virtual, 4);
      F.ExecuteInPlace = false; // fvpack would refuse to rebase it
    }
  });
  fs::path Out = fs::path(::testing::TempDir()) / "non-utf8-report";
  fs::remove_all(Out);
  boardsim::Options O;
  O.Echo = false;
  O.OutDir = Out.string();
  O.EfiImages = true;
  O.FlashImage = WriteFlash("non-utf8", Flash);
  boardsim::Simulation Sim(boardsim::Scenario{}, O);
  EXPECT_EQ(Sim.Run(), boardsim::kImageFaultExit);

  std::ifstream Json(Out / "report.json");
  json Report = json::parse(Json, nullptr, false);
  ASSERT_FALSE(Report.is_discarded());
  ASSERT_TRUE(Report.contains("imageFaults"));
  std::string Line = Report["imageFaults"][0];
  EXPECT_EQ(Line.rfind("GpioOutputPei at 0xFFF", 0), 0u) << Line;
  EXPECT_NE(Line.find("section \xEF\xBF\xBD\xEF\xBF\xBDtext\xEF\xBF\xBD needs zero-filled memory"), std::string::npos)
      << Line;
  std::ifstream HtmlFile(Out / "report.html");
  std::string Html((std::istreambuf_iterator<char>(HtmlFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(Html.find("\xEF\xBF\xBD\xEF\xBF\xBDtext\xEF\xBF\xBD needs"), std::string::npos);
  EXPECT_EQ(sim::ValidUtf8(Html), Html);
}

TEST(FlashBoot, AModuleWhoseDependencyGuidChangedIsNotDispatchedAndTheRestBoot) {
  struct Case {
    const char *Module, *Phase;
    unsigned Expected; // entry points of the phase that still run
  };
  const Case Cases[] = {{"StorageInitPei", "pei", 5}, {"RegulatorUp62Dxe", "dxe", 6}};
  for (const Case &C : Cases) {
    std::string Changed;
    Bytes Flash = BoardFlash([&](const fwdesc::Module &M, fvpack::FileInput &F) {
      if (M.Name == C.Module) {
        Bytes &Depex = F.Sections.back().second;
        ASSERT_EQ(Depex[0], fwdesc::depex::Push);
        Depex[1] ^= 0xFF; // the first GUID's first byte
        fwdesc::Guid Guid;
        std::copy(Depex.begin() + 1, Depex.begin() + 17, Guid.begin());
        Changed = fwdesc::FormatGuid(Guid);
      }
    });
    Booted B = Boot(boardsim::Scenario{}, WriteFlash(std::string("depex-") + C.Module, Flash));
    // Once per dispatch of the phase: the PEIMs are dispatched again on S3 resume.
    json InPhase = json::array();
    for (const json &N : B.Report["notDispatched"]) {
      EXPECT_EQ(N["module"], C.Module) << N.dump();
      if (N["phase"] == C.Phase) {
        InPhase.push_back(N);
      }
    }
    ASSERT_EQ(InPhase.size(), 1u) << C.Module << ": " << B.Report["notDispatched"].dump();
    const json &N = InPhase[0];
    EXPECT_EQ(N["waitsFor"], json::array({Changed})) << N.dump();
    std::map<std::string, std::string> Phase = Ran(B.Report, C.Phase);
    EXPECT_EQ(Phase.count(C.Module), 0u) << C.Module;
    EXPECT_EQ(Phase.size(), C.Expected) << C.Module;
    for (const auto &[Module, Status] : Phase) {
      EXPECT_EQ(Status, "EFI_SUCCESS") << C.Module << ": " << Module;
    }
    EXPECT_NE(B.Text.find(std::string(C.Module) + ": not dispatched: waits for " + Changed), std::string::npos)
        << B.Text;
  }
}

TEST(FlashBoot, TheRtcLossBootErasesTheNvramAreaAndLeavesTheModuleVolumeAsItWas) {
  boardsim::Scenario S;
  S.RtcPowerLost = true;
  Booted B = Boot(S, WriteFlash("rtc-loss", BoardFlash()));
  ASSERT_TRUE(B.Report.contains("nvram"));
  const json &N = B.Report["nvram"];
  EXPECT_TRUE(N["allErased"].get<bool>()) << N.dump();
  // Every byte outside the NVRAM area, the module volume included, is the image's.
  EXPECT_EQ(N["bytesChangedOutside"], 0) << N.dump();
  EXPECT_EQ(B.Report["boots"], 2);
  // After the reset the PEIMs run again in place from the same volume.
  EXPECT_EQ(Ran(B.Report, "pei").size(), 6u);
  EXPECT_EQ(Ran(B.Report, "pei-rtc-loss")["NvramClearPei"], "EFI_SUCCESS");
}

// Each malformed volume with what the reference DXE core does with it (the QEMU
// volume-dispatch test runs the same kinds of volume under OVMF's): the boot follows it
// and says so in lines naming the flash offset.
TEST(FlashBoot, AMalformedVolumeIsTreatedAsThePiCoresTreatItWithOneLineEach) {
  const fwdesc::Board &Desc = fwdesc::BuiltInBoard();
  // Where a module's file lies in the flash part: the first file header with its name.
  auto FileAt = [&](const Bytes &Flash, const std::string &Module) {
    const fwdesc::Guid &Name = Desc.Find(Module)->FileGuid;
    for (size_t At = Desc.VolumeOffset; At + 16 <= Desc.VolumeOffset + Desc.VolumeSize; At += 8) {
      if (std::equal(Name.begin(), Name.end(), Flash.begin() + (std::ptrdiff_t)At)) {
        return At;
      }
    }
    ADD_FAILURE() << Module << " not found";
    return size_t(0);
  };
  auto Rename = [&](const std::string &Module, const std::string &As) {
    return [&Desc, Module, As](const fwdesc::Module &M, fvpack::FileInput &F) {
      if (M.Name == Module) {
        F.Name = Desc.Find(As)->FileGuid;
      }
    };
  };
  const Bytes GpioImage = ReadFile(emu::EfiRunner::ImagePath("GpioOutputPei"));
  struct Case {
    const char *What, *Reference;
    std::function<void(const fwdesc::Module &, fvpack::FileInput &)> Change; // while packing
    std::function<void(Bytes &)> Break;                                      // after
    const char *LineModule;                // whose file offset the first line names (null: the volume's)
    std::vector<const char *> Says;        // parts of the lines, in order
    size_t Pei, Dxe;                       // entry points run in each phase
  };
  const Case Cases[] = {
      {"bad header checksum", "PEI: the walk ends there; DXE: volume corrupted, nothing dispatched", nullptr,
       [&](Bytes &F) { F[FileAt(F, "GpioOutputPei") + 16] ^= 0x5A; }, "GpioOutputPei",
       {"bad header checksum", "the DXE phase takes none of its files", "PEI: flash offset"}, 5, 0},
      {"bad data checksum", "volume corrupted", nullptr,
       [&](Bytes &F) { F[FileAt(F, "HwMonitorDxe") + 17] ^= 0x5A; }, "HwMonitorDxe",
       {"bad data checksum", "the DXE phase takes none of its files", "PEI: flash offset"}, 6, 0},
      // HwMonitorDxe's dependency section becomes one of no known type: left without
      // one, the driver waits for the architectural protocols, which are all there.
      {"unknown section type", "the section is ignored, the driver loads",
       [](const fwdesc::Module &M, fvpack::FileInput &F) {
         if (M.Name == "HwMonitorDxe") {
           ASSERT_EQ(F.Sections[1].first, fvpack::pi::kSectionDxeDepex);
           F.Sections[1].first = 0xE5;
         }
       },
       nullptr, nullptr, {"unknown section type 0xE5; section skipped"}, 6, 7},
      {"the same name twice", "the first file's driver is loaded twice", Rename("RegulatorIsl6Dxe", "HwMonitorDxe"),
       nullptr, nullptr, {"again; a DXE core reading it by name finds the first one", "RegulatorIsl6Dxe (file"}, 6, 7},
      {"an IA32 image in a DRIVER file", "refused: unsupported machine type",
       [&](const fwdesc::Module &M, fvpack::FileInput &F) {
         if (M.Name == "HwMonitorDxe") {
           F.Sections[0].second = GpioImage;
         }
       },
       nullptr, "HwMonitorDxe", {"machine type 0x14C"}, 6, 6},
      {"a module's file turned into a freeform file", "not a module: never dispatched",
       [](const fwdesc::Module &M, fvpack::FileInput &F) {
         if (M.Name == "GpioOutputPei") {
           F.Type = fvpack::pi::kFileTypeFreeform;
         }
       },
       nullptr, nullptr, {"GpioOutputPei (file"}, 5, 7},
      {"a block map one block longer than the volume", "read by its length", nullptr,
       [&](Bytes &F) {
         Bytes V(F.begin() + (std::ptrdiff_t)Desc.VolumeOffset, F.begin() + (std::ptrdiff_t)(Desc.VolumeOffset + 0x48));
         V[0x38]++;
         fvpack::SealVolumeHeader(V);
         std::copy(V.begin(), V.end(), F.begin() + (std::ptrdiff_t)Desc.VolumeOffset);
       },
       nullptr, {"flash offset 0x100038: the block map covers"}, 6, 7},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.What) + " (reference: " + C.Reference + ")");
    Bytes Flash = BoardFlash(C.Change);
    size_t At = C.LineModule ? FileAt(Flash, C.LineModule) : Desc.VolumeOffset;
    if (C.Break) {
      C.Break(Flash);
    }
    Booted B = Boot(boardsim::Scenario{}, WriteFlash("broken", Flash));
    const json &Problems = B.Report["flashImage"]["problems"];
    ASSERT_EQ(Problems.size(), C.Says.size()) << Problems.dump();
    for (size_t Index = 0; Index < C.Says.size(); Index++) {
      EXPECT_NE(Problems[Index].get<std::string>().find(C.Says[Index]), std::string::npos) << Problems.dump();
    }
    char Offset[40];
    std::snprintf(Offset, sizeof Offset, "flash offset 0x%zX", At);
    if (C.LineModule) {
      EXPECT_EQ(Problems[0].get<std::string>().rfind(Offset, 0), 0u) << Problems.dump();
    }
    size_t Pei = 0, Dxe = 0;
    for (const json &M : B.Report["modules"]) {
      Pei += M["phase"] == "pei" && M["ran"].get<bool>();
      Dxe += M["phase"] == "dxe" && M["ran"].get<bool>();
    }
    EXPECT_EQ(Pei, C.Pei);
    EXPECT_EQ(Dxe, C.Dxe);
  }
}

} // namespace
