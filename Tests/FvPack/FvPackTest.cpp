// fvpack's volumes, read back field by field by a reader of the test's own that
// knows the firmware file system only from its published numbers (it shares no
// constant with the tool, so a wrong constant there shows up here).
#include "FvPack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using fvpack::Bytes;

std::uint32_t Le(const Bytes &B, std::size_t At, int Width) {
  std::uint32_t Value = 0;
  for (int Index = Width - 1; Index >= 0; Index--) {
    Value = Value << 8 | B.at(At + Index);
  }
  return Value;
}

struct Section {
  std::size_t Offset; // of the header, from the volume start
  std::uint8_t Type;
  Bytes Data;
};

struct File {
  std::size_t Offset;
  std::string Name;
  std::uint8_t Type, Attributes, State, FileChecksum;
  std::size_t Size;
  bool HeaderSumsToZero, DataSumsToZero;
  std::vector<Section> Sections;
};

struct Volume {
  std::size_t Length, HeaderLength;
  std::uint32_t Attributes;
  std::vector<File> Files; // pad files included
};

// Reads a volume of the firmware file system 2 with erase polarity 1.
Volume Parse(const Bytes &B) {
  Volume V;
  for (int Index = 0; Index < 16; Index++) {
    EXPECT_EQ(B.at(Index), 0) << "zero vector byte " << Index;
  }
  std::array<std::uint8_t, 16> Fs2;
  std::copy(B.begin() + 16, B.begin() + 32, Fs2.begin());
  EXPECT_EQ(fvpack::FormatGuid(Fs2), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  V.Length = Le(B, 32, 4) | static_cast<std::size_t>(Le(B, 36, 4)) << 32;
  EXPECT_EQ(V.Length, B.size());
  EXPECT_EQ(Le(B, 40, 4), 0x4856465Fu) << "signature _FVH";
  V.Attributes = Le(B, 44, 4);
  V.HeaderLength = Le(B, 48, 2);
  EXPECT_EQ(Le(B, 52, 2), 0u) << "no extended header";
  EXPECT_EQ(B.at(54), 0) << "reserved";
  EXPECT_EQ(B.at(55), 2) << "revision";
  std::uint16_t Sum = 0;
  for (std::size_t At = 0; At < V.HeaderLength; At += 2) {
    Sum = static_cast<std::uint16_t>(Sum + Le(B, At, 2));
  }
  EXPECT_EQ(Sum, 0) << "header checksum";
  // Block map: entries up to the zero entry; they must cover the volume.
  std::size_t Covered = 0, At = 56;
  while (Le(B, At, 4) != 0 || Le(B, At + 4, 4) != 0) {
    Covered += static_cast<std::size_t>(Le(B, At, 4)) * Le(B, At + 4, 4);
    At += 8;
  }
  EXPECT_EQ(At + 8, V.HeaderLength) << "block map ends the header";
  EXPECT_EQ(Covered, V.Length) << "block map covers the volume";

  At = (V.HeaderLength + 7) & ~std::size_t{7};
  while (At + 24 <= B.size()) {
    bool Erased = true;
    for (std::size_t Index = 0; Index < 24; Index++) {
      Erased = Erased && B[At + Index] == 0xFF;
    }
    if (Erased) {
      break; // free space from here on
    }
    File F;
    F.Offset = At;
    std::array<std::uint8_t, 16> Name;
    std::copy(B.begin() + At, B.begin() + At + 16, Name.begin());
    F.Name = fvpack::FormatGuid(Name);
    F.Type = B[At + 18];
    F.Attributes = B[At + 19];
    F.Size = Le(B, At + 20, 3);
    F.State = B[At + 23];
    F.FileChecksum = B[At + 17];
    if (F.Size < 24 || At + F.Size > B.size()) {
      ADD_FAILURE() << "file at " << At << " has size " << F.Size;
      break;
    }
    std::uint8_t HeaderSum = 0, DataSum = F.FileChecksum;
    for (std::size_t Index = 0; Index < 24; Index++) {
      HeaderSum = static_cast<std::uint8_t>(HeaderSum + B[At + Index]);
    }
    // The header checksum counts the file checksum and the state as zero.
    HeaderSum = static_cast<std::uint8_t>(HeaderSum - F.FileChecksum - F.State);
    F.HeaderSumsToZero = HeaderSum == 0;
    for (std::size_t Index = 24; Index < F.Size; Index++) {
      DataSum = static_cast<std::uint8_t>(DataSum + B[At + Index]);
    }
    F.DataSumsToZero = DataSum == 0;
    if (F.Type != 0xF0) { // a pad file holds no sections
      std::size_t S = At + 24;
      while (S + 4 <= At + F.Size) {
        std::size_t Size = Le(B, S, 3);
        if (Size < 4 || S + Size > At + F.Size) {
          ADD_FAILURE() << "section at " << S << " has size " << Size;
          break;
        }
        F.Sections.push_back({S, B[S + 3], Bytes(B.begin() + S + 4, B.begin() + S + Size)});
        S = (S + Size + 3) & ~std::size_t{3};
      }
    }
    V.Files.push_back(F);
    At = (At + F.Size + 7) & ~std::size_t{7};
  }
  for (std::size_t Rest = At; Rest < B.size(); Rest++) {
    if (B[Rest] != 0xFF) {
      ADD_FAILURE() << "free space at " << Rest << " is not erased";
      break;
    }
  }
  return V;
}

std::string Utf16(const Bytes &Data) {
  std::string Out;
  for (std::size_t Index = 0; Index + 1 < Data.size(); Index += 2) {
    Out += static_cast<char>(Data[Index]);
  }
  return Out;
}

// A PE header as the linker writes it, enough for the tool to read the section
// alignment, followed by a recognisable body.
Bytes FakeImage(std::uint16_t Magic, std::uint32_t SectionAlignment, std::size_t Size,
                std::uint8_t Seed) {
  Bytes Image(Size);
  for (std::size_t Index = 0; Index < Size; Index++) {
    Image[Index] = static_cast<std::uint8_t>(Seed + Index * 7);
  }
  Image[0] = 'M';
  Image[1] = 'Z';
  auto Put = [&](std::size_t At, std::uint32_t Value, int Width) {
    for (int Index = 0; Index < Width; Index++) {
      Image[At + Index] = static_cast<std::uint8_t>(Value >> (8 * Index));
    }
  };
  Put(0x3C, 0x40, 4);
  Put(0x40, 0x00004550, 4);
  Put(0x46, 0, 2);                          // no section headers
  Put(0x54, Magic == 0x20B ? 240 : 224, 2); // optional header size
  Put(0x58, Magic, 2);
  Put(0x58 + 32, SectionAlignment, 4);
  Put(0x58 + (Magic == 0x20B ? 108 : 92), 0, 4); // no data directories
  return Image;
}

const fvpack::ModuleEntry &Module(std::string_view Name) {
  const fvpack::ModuleEntry *Entry = fvpack::FindModule(Name);
  if (Entry == nullptr) {
    throw std::runtime_error("no module " + std::string(Name));
  }
  return *Entry;
}

// The layout every module file must have, whatever else the volume holds.
void ExpectModuleFile(const File &F, const fvpack::ModuleEntry &Entry, const Bytes &Image) {
  SCOPED_TRACE(std::string(Entry.Name));
  bool Pei = Entry.ModulePhase == fvpack::Phase::Pei;
  EXPECT_EQ(F.Name, Entry.FileGuid);
  EXPECT_EQ(F.Type, Pei ? 0x06 : 0x07) << "PEIM or DRIVER";
  EXPECT_EQ(F.Offset % 8, 0u);
  EXPECT_TRUE(F.HeaderSumsToZero);
  EXPECT_TRUE(F.Attributes & 0x40) << "data checksum present";
  EXPECT_TRUE(F.DataSumsToZero);
  EXPECT_EQ(F.State, 0xF8) << "construction, header valid, data valid, with erase polarity 1";

  std::vector<Section> Sections = F.Sections;
  for (const Section &S : Sections) {
    EXPECT_EQ((S.Offset - F.Offset - 24) % 4, 0u) << "section alignment";
  }
  // A RAW pad section may precede the image of a module that runs in place.
  if (!Sections.empty() && Sections.front().Type == 0x19) {
    EXPECT_TRUE(Pei) << "only in-place images are padded";
    Sections.erase(Sections.begin());
  }
  ASSERT_EQ(Sections.size(), 3u);
  EXPECT_EQ(Sections[0].Type, 0x10) << "PE32";
  EXPECT_EQ(Sections[0].Data, Image);
  EXPECT_EQ(Sections[1].Type, Pei ? 0x1B : 0x13) << "PEI or DXE dependency";
  EXPECT_EQ(Sections[1].Data, (Bytes{0x06, 0x08})) << "TRUE, END";
  EXPECT_EQ(Sections[2].Type, 0x15) << "user interface";
  EXPECT_EQ(Utf16(Sections[2].Data), std::string(Entry.Name) + '\0');
  if (Pei) {
    // In place: the image on its own section alignment, the file data on the
    // declared alignment (code 2 of bits 5..3: 128 bytes) that the volume keeps.
    std::size_t ImageAt = Sections[0].Offset + 4;
    std::size_t Alignment = fvpack::PeSectionAlignment(Image);
    EXPECT_EQ(ImageAt % Alignment, 0u) << "image at " << ImageAt;
    EXPECT_EQ((F.Attributes >> 3) & 7, 2) << "declared data alignment 128";
    EXPECT_EQ((F.Offset + 24) % 128, 0u) << "file data on its declared alignment";
  }
}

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
  const Bytes Gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  std::vector<fvpack::FileInput> Files;
  Bytes Packed;
  Volume Parsed;
  std::vector<File> Content; // without pad files
};

TEST_F(FvPackVolume, HeaderDeclaresFileSystem2ErasePolarityAndAlignment) {
  EXPECT_EQ(Parsed.HeaderLength, 72u);
  EXPECT_EQ(Parsed.Length % 4096, 0u);
  EXPECT_TRUE(Parsed.Attributes & 0x800) << "erase polarity 1";
  EXPECT_TRUE(Parsed.Attributes & 0x400) << "memory mapped";
  EXPECT_EQ((Parsed.Attributes >> 16) & 0x1F, 7u) << "volume aligned for the 128-byte file data";
}

TEST_F(FvPackVolume, EveryModuleParsesBackToItsImage) {
  ASSERT_EQ(Content.size(), Images.size() + 1);
  for (std::size_t Index = 0; Index < Images.size(); Index++) {
    ExpectModuleFile(Content[Index], Module(Images[Index].first), Images[Index].second);
  }
}

TEST_F(FvPackVolume, LogoIsAFreeformFileWhoseFirstRawSectionIsTheGif) {
  const File &Logo = Content.back();
  EXPECT_EQ(Logo.Name, "B79392F4-9A4A-4A2B-BD06-8AF2CB0B2451");
  EXPECT_EQ(Logo.Type, 0x02);
  EXPECT_TRUE(Logo.HeaderSumsToZero);
  EXPECT_TRUE(Logo.DataSumsToZero);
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
      EXPECT_EQ(F.State, 0xF8);
    }
  }
  EXPECT_GE(Pads, 1u) << "the second in-place module needs a pad file before it";
}

TEST_F(FvPackVolume, FixedSizeVolumeKeepsItsSizeAndRefusesWhatDoesNotFit) {
  Bytes Big = fvpack::BuildVolume(Files, {0x1000, 0x10000, {}});
  EXPECT_EQ(Big.size(), 0x10000u);
  EXPECT_EQ(Parse(Big).Files.size(), Parsed.Files.size());
  EXPECT_THROW(fvpack::BuildVolume(Files, {0x200, 0x400, {}}), std::runtime_error) << "too small";
  EXPECT_THROW(fvpack::BuildVolume(Files, {0x1000, 0x10800, {}}), std::runtime_error)
      << "not whole blocks";
  std::vector<fvpack::FileInput> Huge = {fvpack::LogoFile(Bytes(0x1000000, 0))};
  EXPECT_THROW(fvpack::BuildVolume(Huge), std::runtime_error) << "24-bit file size";
}

TEST(FvPackTable, ThirteenModulesWithDistinctGuidsAndTheirPhaseInTheName) {
  auto Table = fvpack::ModuleTable();
  EXPECT_EQ(Table.size(), 13u);
  std::set<std::string> Guids, Names;
  for (const fvpack::ModuleEntry &Entry : Table) {
    ASSERT_TRUE(fvpack::ParseGuid(Entry.FileGuid).has_value()) << Entry.Name;
    Guids.insert(fvpack::FormatGuid(*fvpack::ParseGuid(Entry.FileGuid)));
    Names.insert(std::string(Entry.Name));
    std::string_view Suffix = Entry.Name.substr(Entry.Name.size() - 3);
    fvpack::Phase Want = Suffix == "Pei"   ? fvpack::Phase::Pei
                         : Suffix == "Dxe" ? fvpack::Phase::Dxe
                                           : fvpack::Phase::Smm;
    EXPECT_EQ(Entry.ModulePhase, Want) << Entry.Name;
  }
  EXPECT_EQ(Guids.size(), 13u);
  EXPECT_EQ(Names.size(), 13u);
  EXPECT_EQ(Guids.count(std::string(fvpack::kAnimatedLogoFileGuid)), 0u);
}

TEST(FvPackGuid, StoresTheFirstThreeGroupsLittleEndian) {
  auto Guid = fvpack::ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  ASSERT_TRUE(Guid.has_value());
  const fvpack::Guid Want = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                             0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  EXPECT_EQ(*Guid, Want);
  EXPECT_EQ(fvpack::FormatGuid(*Guid), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  for (const char *Bad : {"", "8C8CE578-8A3D-4F1C-9935-896185C32DD", "8C8CE578+8A3D-4F1C-9935-896185C32DD3",
                          "8C8CE578-8A3D-4F1C-9935-896185C32DZ3"}) {
    EXPECT_FALSE(fvpack::ParseGuid(Bad).has_value()) << Bad;
  }
}

TEST(FvPackImage, SectionAlignmentComesFromThePeOptionalHeader) {
  EXPECT_EQ(fvpack::PeSectionAlignment(FakeImage(0x10B, 32, 256, 0)), 32u);
  EXPECT_EQ(fvpack::PeSectionAlignment(FakeImage(0x20B, 4096, 256, 0)), 4096u);
  EXPECT_EQ(fvpack::PeSectionAlignment(FakeImage(0x107, 32, 256, 0)), 0u) << "no PE magic";
  EXPECT_EQ(fvpack::PeSectionAlignment(Bytes(16, 0)), 0u) << "too short";
}

// The volume the build packed from the real images (label image): run with
// FVPACK_VOLUME and FVPACK_IMAGES set; skipped otherwise.
Bytes ReadAll(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

TEST(BuiltVolume, ParsesBackToTheBuiltImages) {
  const char *VolumePath = std::getenv("FVPACK_VOLUME");
  const char *ImageDir = std::getenv("FVPACK_IMAGES");
  if (VolumePath == nullptr || ImageDir == nullptr) {
    GTEST_SKIP() << "FVPACK_VOLUME and FVPACK_IMAGES name the built volume and images";
  }
  Volume V = Parse(ReadAll(VolumePath));
  std::size_t Modules = 0;
  bool Logo = false;
  for (const File &F : V.Files) {
    for (const fvpack::ModuleEntry &Entry : fvpack::ModuleTable()) {
      if (F.Name == Entry.FileGuid) {
        ExpectModuleFile(F, Entry,
                         ReadAll(std::filesystem::path(ImageDir) / (std::string(Entry.Name) + ".efi")));
        Modules++;
      }
    }
    Logo = Logo || F.Name == fvpack::kAnimatedLogoFileGuid;
  }
  std::size_t Built = 0;
  for (const fvpack::ModuleEntry &Entry : fvpack::ModuleTable()) {
    Built += std::filesystem::exists(std::filesystem::path(ImageDir) /
                                     (std::string(Entry.Name) + ".efi"));
  }
  EXPECT_EQ(Modules, Built) << "one file per built image";
  EXPECT_TRUE(Logo);
}

} // namespace
