// fvpack's volumes and flash images from crafted inputs, read back by the test's own
// reader (VolumeReader.h).
#include "CraftedPe.h"
#include "VolumeReader.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace {

using fvpack::Bytes;
using namespace volreader;

// A PE header as the linker writes it, enough for the tool to read the section
// alignment, followed by a recognisable body.
Bytes FakeImage(std::uint16_t Magic, std::uint32_t SectionAlignment, std::size_t Size,
                std::uint8_t Seed) {
  Bytes Image(Size);
  for (std::size_t Index = 0; Index < Size; Index++) {
    // The pattern wraps modulo 256, and a different Seed shifts it, so swapped images compare
    // unequal. Header fields that the writes below don't reach keep pattern bytes, so nothing
    // should rely on them.
    Image[Index] = static_cast<std::uint8_t>(Seed + Index * 7);
  }
  Image[0] = 'M';
  Image[1] = 'Z';
  // Writes little-endian without a bounds check, so Size must reach past the last field written
  // below: 0x58 + 92 + 4 = 184 bytes for magic 0x10B, and 0x58 + 108 + 4 = 200 for 0x20B.
  auto Put = [&](std::size_t At, std::uint32_t Value, int Width) {
    for (int Index = 0; Index < Width; Index++) {
      Image[At + Index] = static_cast<std::uint8_t>(Value >> (8 * Index));
    }
  };
  // The dword at 0x3C places the PE signature at 0x40. The 20-byte COFF header follows at 0x44 and
  // the optional header at 0x58, which is where the offsets below come from.
  Put(0x3C, 0x40, 4);
  Put(0x40, 0x00004550, 4);
  Put(0x46, 0, 2);                          // no section headers
  Put(0x54, Magic == 0x20B ? 240 : 224, 2); // optional header size
  Put(0x58, Magic, 2);
  // Offset 32 serves both formats: PE32+ drops the 4-byte BaseOfData but widens ImageBase by the
  // same 4 bytes.
  Put(0x58 + 32, SectionAlignment, 4);
  // In PE32+ the four stack and heap sizes before this count are 8 bytes wide instead of 4, which
  // moves it from 92 to 92 + 16 = 108.
  Put(0x58 + (Magic == 0x20B ? 108 : 92), 0, 4); // no data directories
  return Image;
}

// Packs the four images and then the logo into one volume with default options, and parses it back
// before each test. Packing order matters: with pad files dropped, Content[i] belongs to Images[i]
// and the logo comes last, and the tests below index on that.
class FvPackVolume : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto &[Name, Image] : Images) {
      Files.push_back(fvpack::ModuleFile(Module(Name), Image));
    }
    Files.push_back(fvpack::LogoFile(Gif));
    Packed = fvpack::BuildVolume(Files);
    Parsed = Parse(Packed);
    for (const File &F : Parsed.Files) {
      if (F.Type != 0xF0) {
        Content.push_back(F);
      }
    }
  }

  // Two in-place PEI modules of different sizes (so the second needs a pad file to
  // reach its alignment), a DXE driver and an SMM driver.
  const std::vector<std::pair<std::string, Bytes>> Images = {
      {"LpcDecodePei", FakeImage(0x10B, 32, 301, 1)},
      {"GpioOutputPei", FakeImage(0x10B, 32, 517, 2)},
      {"HwMonitorDxe", FakeImage(0x20B, 4096, 1024, 3)},
      {"ThermalGuardSmm", FakeImage(0x20B, 4096, 777, 4)},
  };
  // A 14-byte GIF: signature, a 1 by 1 screen and the trailer, with no picture data.
  const Bytes Gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  std::vector<fvpack::FileInput> Files;
  Bytes Packed;
  Volume Parsed;
  std::vector<File> Content; // without pad files
};

TEST_F(FvPackVolume, HeaderDeclaresFileSystem2ErasePolarityAndAlignment) {
  // 56 fixed bytes, one 8-byte block map entry and the 8-byte zero entry make 72, so a default
  // volume describes its blocks in a single run.
  EXPECT_EQ(Parsed.HeaderLength, 72u);
  EXPECT_EQ(Parsed.Length % 4096, 0u);
  EXPECT_TRUE(Parsed.Attributes & 0x800) << "erase polarity 1";
  EXPECT_TRUE(Parsed.Attributes & 0x400) << "memory mapped";
  // Bits 16 to 20 hold the alignment as a power of two: 7 means 128 bytes. A volume aligned to
  // less could not keep the promise that its files' data lies on 128-byte addresses.
  EXPECT_EQ((Parsed.Attributes >> 16) & 0x1F, 7u) << "volume aligned for the 128-byte file data";
}

TEST_F(FvPackVolume, EveryModuleParsesBackToItsImage) {
  // The extra one is the logo. This has to be an ASSERT, because the loop indexes Content by the
  // positions in Images.
  ASSERT_EQ(Content.size(), Images.size() + 1);
  for (std::size_t Index = 0; Index < Images.size(); Index++) {
    ExpectModuleFile(Content[Index], Module(Images[Index].first), Images[Index].second);
  }
}

TEST_F(FvPackVolume, LogoIsAFreeformFileWhoseFirstRawSectionIsTheGif) {
  const File &Logo = Content.back();
  EXPECT_EQ(Logo.Name, "B79392F4-9A4A-4A2B-BD06-8AF2CB0B2451") << "the board's LogoFileGuid";
  EXPECT_EQ(Logo.Type, 0x02);
  EXPECT_TRUE(Logo.HeaderSumsToZero);
  EXPECT_TRUE(Logo.DataSumsToZero);
  // Stops here when there is no section, since the next lines read the first one. Type 0x19 is a
  // raw section, whose data starts right after the 4-byte section header.
  ASSERT_FALSE(Logo.Sections.empty());
  EXPECT_EQ(Logo.Sections[0].Type, 0x19);
  EXPECT_EQ(Logo.Sections[0].Data, Gif);
}

TEST_F(FvPackVolume, PadFilesAreValidEmptyFiles) {
  std::size_t Pads = 0;
  for (const File &F : Parsed.Files) {
    if (F.Type == 0xF0) {
      Pads++;
      EXPECT_TRUE(F.HeaderSumsToZero);
      EXPECT_EQ(F.FileChecksum, 0xAA) << "no data checksum: the fixed value";
      // With erase polarity 1 a state bit is set by clearing it: 0xFF with the three lowest bits
      // cleared gives 0xF8.
      EXPECT_EQ(F.State, 0xF8);
    }
  }
  // An in-place file needs (offset + 24) % 128 == 0. After the 72-byte volume header the first
  // such offset is 104, and the 32 bytes between must be a file of their own, because files follow
  // one another without gaps. The count depends on the image sizes, hence a lower bound.
  EXPECT_GE(Pads, 1u) << "the second in-place module needs a pad file before it";
}

TEST_F(FvPackVolume, FixedSizeVolumeKeepsItsSizeAndRefusesWhatDoesNotFit) {
  // The first value is the block size and the second the volume size. Here 16 blocks of 0x1000
  // leave room to spare.
  Bytes Big = fvpack::BuildVolume(Files, {0x1000, 0x10000, {}});
  EXPECT_EQ(Big.size(), 0x10000u);
  // The file count includes pad files, so the spare room must stay erased and not turn into one
  // more pad file.
  EXPECT_EQ(Parse(Big).Files.size(), Parsed.Files.size());
  // 0x400 is two whole blocks of 0x200, so the size itself is well formed, but the images alone
  // take 301 + 517 + 1024 + 777 = 2619 bytes. The next case has ample room but is 16.5 blocks
  // long.
  EXPECT_THROW(fvpack::BuildVolume(Files, {0x200, 0x400, {}}), std::runtime_error) << "too small";
  EXPECT_THROW(fvpack::BuildVolume(Files, {0x1000, 0x10800, {}}), std::runtime_error)
      << "not whole blocks";
  // 0x1000000 is one more than three size bytes can express, even before the file and section
  // headers are added.
  std::vector<fvpack::FileInput> Huge = {fvpack::LogoFile(Bytes(0x1000000, 0))};
  EXPECT_THROW(fvpack::BuildVolume(Huge), std::runtime_error) << "24-bit file size";
}

TEST(FvPackTable, ThirteenModulesWithDistinctGuidsAndTheirPhaseInTheName) {
  const fwdesc::Board &Board = fwdesc::BuiltInBoard();
  EXPECT_EQ(Board.Modules.size(), 13u);
  std::set<std::string> Guids, Names;
  for (const fwdesc::Module &Entry : Board.Modules) {
    Guids.insert(fwdesc::FormatGuid(Entry.FileGuid));
    Names.insert(Entry.Name);
    // Takes the last three characters, so a name must have at least three: with fewer the
    // subtraction wraps and substr throws. A suffix other than Pei or Dxe is expected to mean an
    // SMM driver.
    std::string_view Suffix = std::string_view(Entry.Name).substr(Entry.Name.size() - 3);
    fwdesc::ModuleType Want = Suffix == "Pei"   ? fwdesc::ModuleType::Peim
                              : Suffix == "Dxe" ? fwdesc::ModuleType::DxeDriver
                                                : fwdesc::ModuleType::SmmDriver;
    EXPECT_EQ(Entry.Type, Want) << Entry.Name;
  }
  // Sets drop duplicates, so 13 entries left from 13 modules means that no GUID or name occurs
  // twice. The logo's GUID must differ too, as it names a file in the same volume.
  EXPECT_EQ(Guids.size(), 13u);
  EXPECT_EQ(Names.size(), 13u);
  EXPECT_EQ(Guids.count(fwdesc::FormatGuid(Board.LogoFileGuid)), 0u);
}

TEST(FvPackGuid, StoresTheFirstThreeGroupsLittleEndian) {
  auto Guid = fwdesc::ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  ASSERT_TRUE(Guid.has_value());
  // The text group 8C8CE578 is stored as 78 E5 8C 8C, and 8A3D as 3D 8A, while the last eight
  // bytes keep the order in which they are written.
  const fwdesc::Guid Want = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                             0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  EXPECT_EQ(*Guid, Want);
  EXPECT_EQ(fwdesc::FormatGuid(*Guid), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  // Among these are a last group one digit short, a plus sign where the first hyphen belongs, and
  // a Z among the hex digits.
  for (const char *Bad : {"", "8C8CE578-8A3D-4F1C-9935-896185C32DD", "8C8CE578+8A3D-4F1C-9935-896185C32DD3",
                          "8C8CE578-8A3D-4F1C-9935-896185C32DZ3"}) {
    EXPECT_FALSE(fwdesc::ParseGuid(Bad).has_value()) << Bad;
  }
}

TEST(FvPackImage, SectionAlignmentComesFromThePeOptionalHeader) {
  EXPECT_EQ(fvpack::PeSectionAlignment(FakeImage(0x10B, 32, 256, 0)), 32u);
  EXPECT_EQ(fvpack::PeSectionAlignment(FakeImage(0x20B, 4096, 256, 0)), 4096u);
  // Zero is the answer when no alignment can be read: 0x107 is neither the PE32 nor the PE32+
  // magic, and 16 bytes end before the field at 0x3C.
  EXPECT_EQ(fvpack::PeSectionAlignment(FakeImage(0x107, 32, 256, 0)), 0u) << "no PE magic";
  EXPECT_EQ(fvpack::PeSectionAlignment(Bytes(16, 0)), 0u) << "too short";
}

// ---------------------------------------------------------------------------
// Dependency sections: the PI opcodes each shipped module's file carries, written out
// here from the published opcode values and GUIDs.

Bytes Postfix(std::initializer_list<std::string_view> Tokens) {
  // Tokens are written out in the order given, so operands come before their AND. A pushed GUID
  // takes 17 bytes: two GUIDs, AND and END make 17 + 17 + 1 + 1 = 36.
  Bytes Out;
  for (std::string_view Token : Tokens) {
    if (Token == "AND") {
      Out.push_back(0x03);
    } else if (Token == "TRUE") {
      Out.push_back(0x06);
    } else if (Token == "END") {
      Out.push_back(0x08);
    } else {
      Out.push_back(0x02); // PUSH
      // Whatever is not one of the three opcode words lands here and must be a well-formed GUID,
      // because the result is dereferenced unchecked.
      fwdesc::Guid Guid = *fwdesc::ParseGuid(Token);
      Out.insert(Out.end(), Guid.begin(), Guid.end());
    }
  }
  return Out;
}

TEST(FvPackDepex, EachShippedModuleCarriesItsDependencyInPiOpcodes) {
  constexpr std::string_view RootBridgeIo = "2F707EBB-4A1A-11D4-9A38-0090273FC14D",
                             SmbusHc = "E49D33ED-513D-4634-B698-6F55AA751C1B",
                             VariableArch = "1E5668E2-8481-11D4-BCF1-0080C73C8881",
                             SmmBase = "1390954D-DA95-4227-9328-7282C217DAA8";
  const struct {
    const char *Name;
    std::uint8_t Section; // PEI_DEPEX or DXE_DEPEX
    Bytes Depex;
  } Cases[] = {
      {"LpcDecodePei", 0x1B, Postfix({"TRUE", "END"})},
      {"NvramClearPei", 0x1B, Postfix({"TRUE", "END"})},
      {"StorageInitPei", 0x1B, Postfix({"3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA", "END"})},
      {"RegulatorUp62Pei", 0x1B, Postfix({"TRUE", "END"})},
      {"RegulatorIsl6Pei", 0x1B, Postfix({"TRUE", "END"})},
      {"GpioOutputPei", 0x1B, Postfix({"TRUE", "END"})},
      {"HwMonitorDxe", 0x13, Postfix({RootBridgeIo, "END"})},
      {"RegulatorUp62Dxe", 0x13, Postfix({SmbusHc, "END"})},
      {"RegulatorIsl6Dxe", 0x13, Postfix({SmbusHc, "END"})},
      {"StorageModeDxe", 0x13, Postfix({"TRUE", "END"})},
      {"AnimatedLogoDxe", 0x13,
       Postfix({VariableArch, "0FEF7297-00B5-4F1F-8C75-ECD2384E6532", "AND", "END"})},
      {"ThermalGuardSmm", 0x13,
       Postfix({SmmBase, RootBridgeIo, "AND", VariableArch, "AND", "END"})},
      {"SleepWakeSmm", 0x13,
       Postfix({SmmBase, VariableArch, "AND", "END"})},
  };
  // Collects distinct names, so a case listed twice cannot make up for a module without one in the
  // final count.
  std::set<std::string> Seen;
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const fwdesc::Module &Entry = Module(C.Name);
    Seen.insert(Entry.Name);
    Bytes Image = FakeImage(Entry.Type == fwdesc::ModuleType::Peim ? 0x10B : 0x20B, 4096, 512, 9);
    Volume Parsed = Parse(fvpack::BuildVolume({fvpack::ModuleFile(Entry, Image)}));
    ASSERT_FALSE(Parsed.Files.empty());
    // Each module is packed alone, and pad files can only come before it, so the last file is the
    // module's.
    const File &F = Parsed.Files.back();
    std::vector<Bytes> Depexes;
    for (const Section &S : F.Sections) {
      // Accepts both dependency types, so that a section of the wrong kind is reported and not
      // passed over as absent.
      if (S.Type == 0x13 || S.Type == 0x1B) {
        EXPECT_EQ(S.Type, C.Section);
        Depexes.push_back(S.Data);
      }
    }
    ASSERT_EQ(Depexes.size(), 1u) << "one dependency section";
    EXPECT_EQ(Depexes[0], C.Depex);
  }
  EXPECT_EQ(Seen.size(), fwdesc::BuiltInBoard().Modules.size()) << "every module has its case";
}

// ---------------------------------------------------------------------------
// The flash part around the volume, on the board's layout.

class FvPackFlash : public ::testing::Test {
protected:
  // The PEI module needs a real relocation table to be rebased, which FakeImage doesn't provide,
  // so it is a crafted image linked at 0 with fixups at 0x210 and 0x220. It must stay first in
  // Files, because a later test replaces Files[0].
  void SetUp() override {
    crafted::Crafted Pei;
    Pei.Blocks = {{0x200, {crafted::HighLow(0x10), crafted::HighLow(0x20)}}};
    PeiImage = Pei.Build();
    Files = {fvpack::ModuleFile(Module("LpcDecodePei"), PeiImage),
             fvpack::ModuleFile(Module("HwMonitorDxe"), DxeImage),
             fvpack::LogoFile(Gif, Board.LogoFileGuid)};
  }

  // The image inside the flash of the file at Index of the volume's placements.
  Bytes ImageInFlash(const fvpack::FlashImage &Image, std::size_t Index, std::size_t Size) {
    // Placements count from the start of the volume, so VolumeOffset turns them into flash
    // offsets. Index counts pad files too and is not an index into the fixture's Files.
    std::size_t At = Board.VolumeOffset + Image.Files.at(Index).Images.at(0);
    return Bytes(Image.Flash.begin() + static_cast<std::ptrdiff_t>(At),
                 Image.Flash.begin() + static_cast<std::ptrdiff_t>(At + Size));
  }

  const fwdesc::Board &Board = fwdesc::BuiltInBoard();
  Bytes PeiImage;
  const Bytes DxeImage = FakeImage(0x20B, 4096, 0x1800, 3); // more than a block
  const Bytes Gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  std::vector<fvpack::FileInput> Files;
};

TEST_F(FvPackFlash, PartIsErasedAroundTheVolumeAndNoFileOverlapsAnother) {
  fvpack::FlashImage Image = fvpack::BuildFlash(Files, Board);
  ASSERT_EQ(Image.Flash.size(), Board.FlashSize);
  for (std::size_t At = 0; At < Image.Flash.size(); At++) {
    bool InVolume = At >= Board.VolumeOffset && At < Board.VolumeOffset + Board.VolumeSize;
    if (!InVolume) {
      // An ASSERT ends the test at the first wrong byte, where an EXPECT would report each one of
      // the part.
      ASSERT_EQ(Image.Flash[At], 0xFF) << "flash offset " << At << " is not erased";
    }
  }
  Bytes Volume(Image.Flash.begin() + static_cast<std::ptrdiff_t>(Board.VolumeOffset),
               Image.Flash.begin() + static_cast<std::ptrdiff_t>(Board.VolumeOffset + Board.VolumeSize));
  EXPECT_TRUE(Volume == Image.Volume);
  // The result is dropped on purpose: Parse raises its own failures for checksums, the block map
  // and free space that is not erased.
  Parse(Volume);
  std::size_t End = 0;
  std::size_t Modules = 0;
  for (const fvpack::Placement &File : Image.Files) {
    // Requires placements in ascending order as well: each must begin at or after the end of the
    // one before.
    EXPECT_GE(File.Offset, End) << File.UiName << " overlaps the file before it";
    End = File.Offset + File.Size;
    EXPECT_LE(End, Board.VolumeSize);
    Modules += File.Type != 0xF0;
  }
  EXPECT_EQ(Modules, Files.size());
}

TEST_F(FvPackFlash, InPlaceImageIsRebasedWhereItLiesAndDriversStayAsLinked) {
  fvpack::FlashImage Image = fvpack::BuildFlash(Files, Board);
  // Both names must be among the packed files, since the searches below have no other end.
  std::size_t Pei = 0, Dxe = 0;
  while (Image.Files[Pei].UiName != "LpcDecodePei") Pei++;
  while (Image.Files[Dxe].UiName != "HwMonitorDxe") Dxe++;
  // The address at which the processor sees the image: flash base, plus volume offset, plus the
  // image's offset in the volume.
  std::uint32_t Address = static_cast<std::uint32_t>(Board.FlashBase + Board.VolumeOffset +
                                                     Image.Files[Pei].Images[0]);
  Bytes Placed = ImageInFlash(Image, Pei, PeiImage.size());
  EXPECT_EQ(crafted::Get(Placed, crafted::kOptional + 28), Address) << "ImageBase";
  // The image was linked at 0, so each fixup grows by the whole address, modulo 2^32. Fixup works
  // as a file offset because the crafted image lies in the file as it does in memory.
  for (std::size_t Fixup : {0x210u, 0x220u}) {
    EXPECT_EQ(crafted::Get(Placed, Fixup), crafted::Get(PeiImage, Fixup) + Address) << Fixup;
  }
  EXPECT_TRUE(ImageInFlash(Image, Dxe, DxeImage.size()) == DxeImage) << "the driver as linked";

  fvpack::FlashImage Unrebased = fvpack::BuildFlash(Files, Board, false);
  EXPECT_TRUE(ImageInFlash(Unrebased, Pei, PeiImage.size()) == PeiImage) << "--no-rebase";
}

TEST_F(FvPackFlash, AnImageThatCannotBeRebasedStopsThePackNamingIt) {
  crafted::Crafted Bad;
  // 0xA018 is type 10 at offset 0x018. It follows a valid fixup, so the error has to name the
  // entry's type and, through the packer, the module.
  Bad.Blocks = {{0x200, {crafted::HighLow(0x10), 0xA018}}};
  Files[0] = fvpack::ModuleFile(Module("LpcDecodePei"), Bad.Build());
  try {
    fvpack::BuildFlash(Files, Board);
    ADD_FAILURE() << "packed";
  } catch (const std::runtime_error &Error) {
    EXPECT_NE(std::string(Error.what()).find("LpcDecodePei"), std::string::npos) << Error.what();
    EXPECT_NE(std::string(Error.what()).find("type 10"), std::string::npos) << Error.what();
  }
  EXPECT_NO_THROW(fvpack::BuildFlash(Files, Board, false)) << "unrebased, nothing is applied";
}

TEST_F(FvPackFlash, LayoutFaultsAreRefused) {
  struct Case {
    const char *Name;
    void (*Change)(fvpack::FlashLayout &);
    // Part of the expected error, which ties a case to its own check: a layout refused for another
    // reason fails the test. For example, a base of 0xFFF00000 leaves just 1 MiB below 4 GiB.
    const char *Message;
  } Cases[] = {
      {"volume over the NVRAM area", [](fvpack::FlashLayout &B) { B.VolumeOffset = 0x8000; B.VolumeSize = 0x10000; },
       "overlap"},
      {"NVRAM area past the part", [](fvpack::FlashLayout &B) { B.NvramOffset = 0x1F8000; }, "outside"},
      {"volume past the part", [](fvpack::FlashLayout &B) { B.VolumeOffset = 0x180000; }, "outside"},
      {"part above 4 GiB", [](fvpack::FlashLayout &B) { B.Base = 0xFFF00000; }, "4 GiB"},
      {"volume not whole blocks", [](fvpack::FlashLayout &B) { B.VolumeSize = 0xFF800; }, "blocks"},
      {"volume too small for the files", [](fvpack::FlashLayout &B) { B.VolumeSize = 0x1000; },
       "more than the volume's"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Starts from a fresh copy of the board's layout, so one case's fault doesn't carry over into
    // the next.
    fvpack::FlashLayout Changed = fvpack::LayoutOf(Board);
    C.Change(Changed);
    try {
      fvpack::BuildFlash(Files, Changed);
      ADD_FAILURE() << "packed";
    } catch (const std::runtime_error &Error) {
      EXPECT_NE(std::string(Error.what()).find(C.Message), std::string::npos) << Error.what();
    }
  }
}

} // namespace
