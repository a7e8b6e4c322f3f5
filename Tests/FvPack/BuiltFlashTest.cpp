// The flash image the build packed from the real images (label image): run with
// FVPACK_FLASH, FVPACK_VOLUME, FVPACK_IMAGES, FVPACK_LOGO and FVPACK_TOOL set, skipped
// otherwise. Read back by the test's own reader, by fvpack run again, and by an
// independent parser (UEFIExtract, Debian's uefitool-cli).
#include "VolumeReader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

using fvpack::Bytes;
using namespace volreader;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty buffer, not an error; for the flash image the size
// check in the first test catches that.
Bytes ReadAll(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), {});
}
void WriteAll(const fs::path &Path, const Bytes &Data) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
}
std::string ReadText(const fs::path &Path) {
  std::ifstream In(Path);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

struct Built {
  fs::path Flash, Volume, Images, Logo, Tool;
};

// The build's outputs, or nullopt (the test skips) when the environment does not name
// them.
std::optional<Built> BuiltOutputs() {
  const char *Names[] = {"FVPACK_FLASH", "FVPACK_VOLUME", "FVPACK_IMAGES", "FVPACK_LOGO",
                         "FVPACK_TOOL"};
  std::vector<fs::path> Paths;
  for (const char *Name : Names) {
    const char *Value = std::getenv(Name);
    // One unset variable is enough to skip, so a test never runs with only some of the paths.
    if (Value == nullptr) {
      return std::nullopt;
    }
    Paths.emplace_back(Value);
  }
  // The members are filled by position: the order of Names has to stay the order of the fields in
  // Built.
  return Built{Paths[0], Paths[1], Paths[2], Paths[3], Paths[4]};
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test body
// itself; it also declares Out there for the rest of the test.
#define REQUIRE_BUILT(Out)                                                                         \
  std::optional<Built> Out = BuiltOutputs();                                                       \
  if (!Out) {                                                                                      \
    GTEST_SKIP() << "FVPACK_FLASH, FVPACK_VOLUME, FVPACK_IMAGES, FVPACK_LOGO and FVPACK_TOOL "     \
                    "name the build's outputs";                                                    \
  }

// Whatever an earlier run or case left under the same name is deleted first, so a test that looks
// for an output file sees only its own.
fs::path Scratch(const std::string &Name) {
  const char *Base = std::getenv("TEST_TMPDIR");
  fs::path Dir = fs::path(Base != nullptr ? Base : fs::temp_directory_path().string()) / Name;
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  return Dir;
}

struct Ran {
  int Status;
  std::string Out, Err;
};

// Runs a command line (arguments already quoted) with its output captured.
Ran RunCommand(const std::string &Command, const fs::path &Dir) {
  fs::path Out = Dir / "stdout.txt", Err = Dir / "stderr.txt";
  // The redirections follow the whole command line, so in "cd DIR && TOOL" they apply to TOOL
  // alone. A shell that does not exit normally gives -1, which matches neither the 0 nor the 1 the
  // tests expect.
  int Raw = std::system((Command + " >'" + Out.string() + "' 2>'" + Err.string() + "'").c_str());
  return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, ReadText(Out), ReadText(Err)};
}

// Single quotes keep the shell from splitting or expanding the path; the path itself must not
// contain one.
std::string Quote(const fs::path &Path) { return "'" + Path.string() + "'"; }

// Reads 32 bits at an offset counted from the PE signature, whose own file offset is stored at
// 0x3C. The time stamp, for example, is at 8: 4 bytes of signature, 2 of machine and 2 of section
// count come before it.
std::uint32_t PeField(const Bytes &Image, std::size_t FromPe) {
  return Le(Image, Le(Image, 0x3C, 4) + FromPe, 4);
}

TEST(BuiltFlash, LaysOutThePartAndEveryModuleParsesBackToItsImage) {
  REQUIRE_BUILT(Out);
  const fwdesc::Board &Board = fwdesc::BuiltInBoard();
  Bytes Flash = ReadAll(Out->Flash);
  // Fatal on a mismatch, as the slice taken for the volume below relies on the buffer having the
  // full size.
  ASSERT_EQ(Flash.size(), Board.FlashSize);
  for (std::size_t At = 0; At < Flash.size(); At++) {
    if (At == Board.VolumeOffset) {
      // Lands on the volume's last byte, and the loop's own increment then steps past it. With
      // offset and size both 0x100000, At becomes 0x1FFFFF and the next byte checked is 0x200000.
      At += Board.VolumeSize - 1;
      continue;
    }
    ASSERT_EQ(Flash[At], 0xFF) << "flash offset " << At << (At < Board.NvramSize ? " (NVRAM area)" : "")
                               << " is not erased";
  }
  Bytes InFlash(Flash.begin() + static_cast<std::ptrdiff_t>(Board.VolumeOffset),
               Flash.begin() + static_cast<std::ptrdiff_t>(Board.VolumeOffset + Board.VolumeSize));
  EXPECT_TRUE(ReadAll(Out->Volume) == InFlash) << "Board.fv is the volume as it lies in flash";

  Volume Parsed = Parse(InFlash);
  EXPECT_EQ(Parsed.Length, Board.VolumeSize);
  std::vector<std::string> Order;
  for (const File &F : Parsed.Files) {
    // 0xF0 is the pad file type: filler between files, which belongs to no module and so has no
    // place in the order.
    if (F.Type == 0xF0) {
      continue;
    }
    Order.push_back(F.Name);
    // The logo matches no module here, so for it this test checks only its place in the order.
    for (const fwdesc::Module &Entry : Board.Modules) {
      if (F.Name == fwdesc::FormatGuid(Entry.FileGuid)) {
        ExpectModuleFile(F, Entry, ReadAll(Out->Images / (Entry.Name + ".efi")),
                         Board.FlashBase + Board.VolumeOffset);
      }
    }
  }
  std::vector<std::string> Want;
  for (const fwdesc::Module &Entry : Board.Modules) {
    Want.push_back(fwdesc::FormatGuid(Entry.FileGuid));
  }
  Want.push_back(fwdesc::FormatGuid(Board.LogoFileGuid));
  // Comparing the whole list also catches a missing, extra or repeated file, which the loop above
  // would pass over because it only checks the files it meets.
  EXPECT_EQ(Order, Want) << "the modules in the board's order, then the logo";
}

TEST(BuiltFlash, IsAFunctionOfItsInputsAlone) {
  REQUIRE_BUILT(Out);
  for (const fwdesc::Module &Entry : fwdesc::BuiltInBoard().Modules) {
    Bytes Image = ReadAll(Out->Images / (Entry.Name + ".efi"));
    // A link time in the header would change the image, and with it the flash, on each build from
    // unchanged sources.
    EXPECT_EQ(PeField(Image, 8), 0u) << Entry.Name << ".efi carries a link time stamp";
  }
  // Packed again elsewhere, later, from the same images: the same bytes.
  fs::path Dir = Scratch("repack");
  Ran Again = RunCommand(Quote(Out->Tool) + " --images " + Quote(Out->Images) + " --logo " +
                             Quote(Out->Logo) + " --out " + Quote(Dir / "again.flash"),
                         Dir);
  ASSERT_EQ(Again.Status, 0) << Again.Err;
  EXPECT_TRUE(ReadAll(Dir / "again.flash") == ReadAll(Out->Flash));
}

// A copy of the descriptions with one board line replaced, for --source.
fs::path SourceTree(const fs::path &Dir, const std::string &Line, const std::string &Replacement) {
  fs::path Tree = Dir / "source";
  fs::create_directories(Tree / "Board");
  std::string Board = ReadText(fs::path(FW_SOURCE_DIR) / "Board" / "Board.desc");
  std::size_t At = Board.find(Line);
  // A line that is not found leaves the description as it was. The tool then has nothing to
  // refuse, and the calling case fails on its exit status instead of passing unnoticed.
  if (At != std::string::npos) {
    Board.replace(At, Line.size(), Replacement);
  }
  std::ofstream(Tree / "Board" / "Board.desc") << Board;
  for (const fwdesc::Module &Entry : fwdesc::BuiltInBoard().Modules) {
    fs::create_directories(Tree / Entry.Name);
    fs::copy_file(fs::path(FW_SOURCE_DIR) / Entry.Name / (Entry.Name + ".desc"),
                  Tree / Entry.Name / (Entry.Name + ".desc"));
  }
  return Tree;
}

TEST(BuiltFlash, FvpackRefusesWhatItCannotPackWithOneClearLine) {
  REQUIRE_BUILT(Out);
  // An empty BoardLine keeps the tool on its own descriptions, and a null image name leaves the
  // images alone. The last two members have defaults, so a row can end after Message.
  struct Case {
    const char *Name;
    std::string BoardLine, Replacement; // of the board's description
    const char *BrokenImage;            // a PEI image whose first fixup gets type 10
    const char *MissingImage;
    const char *Message;
    const char *StrippedImage = nullptr; // a PEI image marked "relocations stripped"
    const char *Flags = "";
  } Cases[] = {
      {"a PEI image with a fixup type it cannot apply", "", "", "NvramClearPei", nullptr,
       "NvramClearPei: cannot rebase for 0xFFF"},
      // Linked for 0 and unable to move: neither rebasing nor packing it as linked
      // gives an image that runs where it lies.
      {"a PEI image without relocations", "", "", nullptr, nullptr, "GpioOutputPei: cannot rebase for 0xFFF",
       "GpioOutputPei"},
      {"a PEI image without relocations, not rebased", "", "", nullptr, nullptr,
       "GpioOutputPei: cannot rebase for 0xFFF", "GpioOutputPei", " --no-rebase"},
      {"a volume too small for the files", "VolumeSize   = 0x100000", "VolumeSize   = 0x2000",
       nullptr, nullptr, "more than the volume's 0x2000"},
      {"a volume that overlaps the NVRAM area", "VolumeOffset = 0x100000", "VolumeOffset = 0x0",
       nullptr, nullptr, "overlap"},
      {"a volume past the part's end", "VolumeOffset = 0x100000", "VolumeOffset = 0x180000",
       nullptr, nullptr, "do not fit the part"},
      {"a module image that was not built", "", "", nullptr, "GpioOutputPei", "no image"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::path Dir = Scratch("refused");
    fs::path Images = Dir / "images";
    // The cases edit and delete images, so they work on a copy; the build's own outputs are read
    // by the other tests too.
    fs::copy(Out->Images, Images);
    if (C.BrokenImage != nullptr) {
      fs::path Path = Images / (std::string(C.BrokenImage) + ".efi");
      Bytes Image = ReadAll(Path);
      // PE32: the base relocation directory is the optional header's sixth entry.
      std::uint32_t Table = PeField(Image, 24 + 96 + 8 * 5);
      ASSERT_NE(Table, 0u);
      // The block starts with 8 bytes of page address and size, then come 16-bit fixups with the
      // type in the top four bits. Stored low byte first, the first fixup has its type in the
      // upper half of byte 9: 0x3A becomes 0xAA, so type 3 turns into 10 and the offset bits stay.
      Image.at(Table + 9) = static_cast<std::uint8_t>((Image.at(Table + 9) & 0x0F) | 0xA0);
      WriteAll(Path, Image);
    }
    if (C.StrippedImage != nullptr) {
      fs::path Path = Images / (std::string(C.StrippedImage) + ".efi");
      Bytes Image = ReadAll(Path);
      // 4 skips the signature and 18 is the field's place in the file header; bit 0 says that the
      // relocations were stripped.
      Image.at(Le(Image, 0x3C, 4) + 4 + 18) |= 0x01; // the file header's Characteristics
      WriteAll(Path, Image);
    }
    if (C.MissingImage != nullptr) {
      fs::remove(Images / (std::string(C.MissingImage) + ".efi"));
    }
    std::string Source;
    if (!C.BoardLine.empty()) {
      Source = " --source " + Quote(SourceTree(Dir, C.BoardLine, C.Replacement));
    }
    // Source and Flags bring their own leading space, so either can be empty.
    Ran Packed = RunCommand(Quote(Out->Tool) + " --images " + Quote(Images) + " --logo " +
                                Quote(Out->Logo) + " --out " + Quote(Dir / "out.flash") + Source + C.Flags,
                            Dir);
    // Exactly 1, not just nonzero, so that a crash or a command that could not be started does not
    // count as a refusal.
    EXPECT_EQ(Packed.Status, 1);
    EXPECT_NE(Packed.Err.find(C.Message), std::string::npos) << Packed.Err;
    EXPECT_EQ(std::count(Packed.Err.begin(), Packed.Err.end(), '\n'), 1) << Packed.Err;
    EXPECT_FALSE(fs::exists(Dir / "out.flash")) << "nothing written";
  }
}

// ---------------------------------------------------------------------------
// UEFIExtract's view: "UEFIExtract FILE all" writes FILE.dump/, one folder per item
// of the tree with an info.txt of "Key: value" lines (a dependency section's parsed
// expression follows its "Parsed expression:" line), and prints its messages.

struct Item {
  fs::path Dir;
  std::map<std::string, std::string> Fields;
  // Kept beside Fields because the lines of a dependency expression are not "Key: value" pairs and
  // their order matters.
  std::vector<std::string> Lines;

  // A missing key reads as an empty string. That is harmless in a comparison, but HexField throws
  // on it, as std::stoull finds no digits.
  std::string Field(const std::string &Key) const {
    auto Found = Fields.find(Key);
    return Found == Fields.end() ? "" : Found->second;
  }
};

std::vector<Item> DumpItems(const fs::path &Dump) {
  std::vector<Item> Items;
  for (const auto &Entry : fs::recursive_directory_iterator(Dump)) {
    if (Entry.path().filename() != "info.txt") {
      continue;
    }
    // The folder is what ties items together: a section's folder lies directly inside its file's
    // folder.
    Item I{Entry.path().parent_path(), {}, {}};
    std::istringstream In(ReadText(Entry.path()));
    for (std::string Line; std::getline(In, Line);) {
      I.Lines.push_back(Line);
      std::size_t Colon = Line.find(": ");
      // The first line with a key wins and later ones are only kept in Lines. The split is at the
      // first ": ", so "Type: File" gives Type the value File, and a value may hold further
      // colons.
      if (Colon != std::string::npos && I.Fields.count(Line.substr(0, Colon)) == 0) {
        I.Fields[Line.substr(0, Colon)] = Line.substr(Colon + 2);
      }
    }
    Items.push_back(std::move(I));
  }
  return Items;
}

// "10039Ch" -> 0x10039C
std::uint64_t HexField(const std::string &Text) { return std::stoull(Text, nullptr, 16); }

TEST(BuiltFlash, UefiExtractFindsNothingWrongAndAgreesWithTheDescriptions) {
  REQUIRE_BUILT(Out);
  if (std::system("command -v UEFIExtract >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "UEFIExtract not installed (Debian package uefitool-cli; ./dev test installs it)";
  }
  const fwdesc::Board &Board = fwdesc::BuiltInBoard();
  fs::path Dir = Scratch("uefiextract");
  // The dump is written beside the input, so the tool gets a copy in the scratch folder and the
  // build's output folder stays as it was.
  fs::copy_file(Out->Flash, Dir / "Board.flash");
  Ran Extract = RunCommand("cd " + Quote(Dir) + " && UEFIExtract Board.flash all", Dir);
  ASSERT_EQ(Extract.Status, 0) << Extract.Out << Extract.Err;
  std::cout << "UEFIExtract printed:\n" << Extract.Out << Extract.Err;

  // The one message that is no fault of ours: the volume holds no Volume Top File, as
  // the board's reset vector is no part of this module set.
  std::istringstream Messages(Extract.Out + Extract.Err);
  for (std::string Line; std::getline(Messages, Line);) {
    EXPECT_TRUE(Line.empty() ||
                Line == "parse: not a single Volume Top File is found, the image may be corrupted")
        << "UEFIExtract: " << Line;
  }

  std::vector<Item> Items = DumpItems(Dir / "Board.flash.dump");
  for (const Item &I : Items) {
    for (const std::string &Line : I.Lines) {
      EXPECT_EQ(Line.find("invalid"), std::string::npos) << I.Dir << ": " << Line;
    }
  }
  for (const fwdesc::Module &Entry : Board.Modules) {
    SCOPED_TRACE(Entry.Name);
    bool Pei = Entry.Type == fwdesc::ModuleType::Peim;
    const Item *File = nullptr;
    for (const Item &I : Items) {
      if (I.Field("Type") == "File" && I.Field("File GUID") == fwdesc::FormatGuid(Entry.FileGuid)) {
        ASSERT_EQ(File, nullptr) << "two files of one GUID";
        // Points into Items, which must not be changed while the pointer is in use. The search
        // goes on after a match so that a second file with the same GUID is noticed.
        File = &I;
      }
    }
    ASSERT_NE(File, nullptr) << "no file " << fwdesc::FormatGuid(Entry.FileGuid);
    EXPECT_EQ(File->Field("Subtype"), Pei ? "PEI module" : "DXE driver");
    std::size_t Images = 0, Depexes = 0;
    for (const Item &I : Items) {
      // Only the file's direct children count; a section nested deeper has another parent folder.
      if (I.Dir.parent_path() != File->Dir || I.Field("Type") != "Section") {
        continue;
      }
      const std::string &Subtype = I.Field("Subtype");
      if (Subtype == "PE32 image") {
        Images++;
        // Base is the section's offset in the flash file, and the image starts after the section's
        // header. A Base of 10039Ch with a Header size of 4h puts the image 0x1003A0 above
        // FlashBase.
        std::uint64_t Address = Board.FlashBase + HexField(I.Field("Base")) +
                                HexField(I.Field("Header size"));
        std::uint64_t ImageBase = HexField(I.Field("Image base"));
        if (Pei) {
          EXPECT_EQ(ImageBase, Address) << "image base is the image's address in flash";
        } else {
          EXPECT_EQ(ImageBase, 0u) << "a driver stays as linked";
        }
      } else if (Subtype == "PEI dependency" || Subtype == "DXE dependency") {
        Depexes++;
        EXPECT_EQ(Subtype, Pei ? "PEI dependency" : "DXE dependency");
        std::vector<std::string> Pushed, Want;
        static const std::regex Push("^PUSH ([0-9A-F-]{36})$");
        bool Expression = false, Ended = false;
        for (const std::string &Line : I.Lines) {
          std::smatch Match;
          // Both flags stay set once raised: PUSH lines count only after the heading, and END
          // counts only if the heading came before it. Lines with other operators do not match the
          // pattern and are passed over.
          Expression = Expression || Line == "Parsed expression:";
          Ended = Ended || (Expression && Line == "END");
          if (Expression && std::regex_match(Line, Match, Push)) {
            Pushed.push_back(Match[1]);
          }
        }
        EXPECT_TRUE(Ended) << "UEFIExtract parsed the expression to its END";
        for (const fwdesc::Guid &Guid : Entry.DepexGuids) {
          Want.push_back(fwdesc::FormatGuid(Guid));
        }
        // Compared as lists, so the GUIDs also have to be pushed in the order in which the
        // description gives them.
        EXPECT_EQ(Pushed, Want) << "the GUIDs of " << Entry.DepexText;
      }
    }
    // Without these counts a file lacking its image or dependency section would pass, since the
    // checks above run only for sections that are found.
    EXPECT_EQ(Images, 1u);
    EXPECT_EQ(Depexes, 1u);
  }
}

} // namespace
