// The decoder against giflib over whole corpora of GIF files: the corpus generated at
// build time (every checkout has it) and the public corpus, read in place where it is
// present. Where giflib decodes a file, every screen our decoder shows during a pass is
// the one giflib's images give, composited as the boot logo decoder composites. Each
// file starts from a freshly loaded driver, as on the board: colour-table entries
// beyond a file's table keep what earlier files left.
#include "Tests/Gif/GifHarness.h"
#include "Tests/Gif/GifReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace giftest;

namespace {

// The first pixel where two screens differ, for a message a person can act on.
std::string FirstDifference(const std::vector<uint32_t> &Ours, const std::vector<uint32_t> &Theirs,
                            uint32_t Width) {
  if (Ours.size() != Theirs.size()) {
    return "screens of different sizes";
  }
  for (size_t Index = 0; Index < Ours.size(); Index++) {
    if (Ours[Index] != Theirs[Index]) {
      std::ostringstream Out;
      Out << "first difference at (" << Index % Width << ", " << Index / Width << "): ours "
          << std::hex << Ours[Index] << ", expected " << Theirs[Index];
      return Out.str();
    }
  }
  return "";
}

void ExpectScreensEqual(const std::vector<std::vector<uint32_t>> &Ours,
                        const std::vector<std::vector<uint32_t>> &Theirs, uint32_t Width) {
  ASSERT_EQ(Ours.size(), Theirs.size()) << "screens shown in one pass";
  for (size_t Frame = 0; Frame < Ours.size(); Frame++) {
    EXPECT_EQ(FirstDifference(Ours[Frame], Theirs[Frame], Width), "") << "screen " << Frame;
  }
}

PassResult FreshPass(const std::vector<uint8_t> &Gif, GuardedScreen &Screen) {
  ResetDecoder();
  PassResult Pass = RunPass(Gif, Screen);
  EXPECT_TRUE(Screen.GuardsIntact()) << "a write outside the logical screen";
  return Pass;
}

bool Failed(const PassResult &Pass) {
  return Pass.Header == GIF_HEADER_FAILED || Pass.Results.back() == GIF_FRAME_FAILED;
}

// Lines "file<TAB>column 2<TAB>..." of a corpus manifest, comments left out.
std::map<std::string, std::string> Manifest(const std::filesystem::path &Dir) {
  std::map<std::string, std::string> Lines;
  std::ifstream In(Dir / "MANIFEST.tsv");
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line[0] != '#') {
      Lines[Line.substr(0, Line.find('\t'))] = Line.substr(Line.find('\t') + 1);
    }
  }
  return Lines;
}

std::vector<std::filesystem::path> GifFiles(const std::filesystem::path &Dir) {
  std::vector<std::filesystem::path> Files;
  for (const auto &Entry : std::filesystem::directory_iterator(Dir)) {
    if (Entry.path().extension() == ".gif") {
      Files.push_back(Entry.path());
    }
  }
  std::sort(Files.begin(), Files.end());
  return Files;
}

// One generated file against the expectation its manifest line gives.
void CheckGenerated(const std::filesystem::path &Dir, const std::string &Name,
                    const std::string &Expect) {
  std::vector<uint8_t> Gif = ReadFile((Dir / Name).string());
  GuardedScreen Screen;
  PassResult Pass = FreshPass(Gif, Screen);
  if (Expect == "match") {
    std::optional<ReferenceFrames> Reference = GiflibFrames(Gif, GuardedScreen::kStart);
    ASSERT_TRUE(Reference.has_value()) << "giflib does not decode it";
    ASSERT_NE(Pass.Header, GIF_HEADER_FAILED);
    EXPECT_EQ(Pass.Results.back(), 0u) << "the pass did not reach the trailer";
    ExpectScreensEqual(Pass.Frames, Reference->Screens, Reference->Width);
  } else if (Expect.rfind("same-as:", 0) == 0) {
    GuardedScreen Other;
    PassResult Same = FreshPass(ReadFile((Dir / Expect.substr(8)).string()), Other);
    ASSERT_NE(Pass.Header, GIF_HEADER_FAILED);
    EXPECT_EQ(Pass.Results, Same.Results);
    ExpectScreensEqual(Pass.Frames, Same.Frames, Screen.Width());
  } else if (Expect == "fails") {
    EXPECT_TRUE(Failed(Pass)) << "the pass ended without the failure result";
  } else {
    FAIL() << "unknown expectation " << Expect;
  }
}

// Every file of the generated corpus meets the expectation its manifest gives, and
// the manifest names exactly the files present.
TEST(GifCorpus, GeneratedFilesMeetTheirExpectations) {
  const std::filesystem::path Dir = FW_GIF_GENERATED_DIR;
  std::map<std::string, std::string> Entries = Manifest(Dir);
  std::vector<std::filesystem::path> Files = GifFiles(Dir);
  ASSERT_FALSE(Files.empty()) << "no generated corpus at " << Dir;
  EXPECT_EQ(Files.size(), Entries.size()) << "files and manifest lines";
  std::map<std::string, size_t> Counts;
  for (const auto &Path : Files) {
    const std::string Name = Path.filename().string();
    SCOPED_TRACE(Name);
    auto Line = Entries.find(Name);
    if (Line == Entries.end()) {
      ADD_FAILURE() << "not in the manifest";
      continue;
    }
    const std::string Expect = Line->second.substr(0, Line->second.find('\t'));
    CheckGenerated(Dir, Name, Expect);
    Counts[Expect.substr(0, Expect.find(':'))]++;
  }
  std::printf("generated corpus: %zu files; %zu match giflib, %zu match their reference file, "
              "%zu fail as they should\n",
              Files.size(), Counts["match"], Counts["same-as"], Counts["fails"]);
}

// The public corpus, used in place. Registered only where it is present.
TEST(GifCorpus, PublicFilesMatchGiflib) {
  const std::filesystem::path Dir = FW_GIF_CORPUS_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(Dir)) << "no public corpus at " << Dir;
  std::vector<std::filesystem::path> Files = GifFiles(Dir);
  // Files the corpus manifest marks as deliberately broken.
  std::set<std::string> Malformed;
  for (const auto &[Name, Rest] : Manifest(Dir)) {
    if (Rest.find("MALFORMED") != std::string::npos) {
      Malformed.insert(Name);
    }
  }
  size_t Compared = 0;
  for (const auto &Path : Files) {
    SCOPED_TRACE(Path.filename().string());
    std::vector<uint8_t> Gif = ReadFile(Path.string());
    GuardedScreen Screen;
    PassResult Pass = FreshPass(Gif, Screen);
    std::optional<ReferenceFrames> Reference = GiflibFrames(Gif, GuardedScreen::kStart);
    if (!Reference) {
      continue; // giflib refuses it; ours must only stay in bounds
    }
    ASSERT_NE(Pass.Header, GIF_HEADER_FAILED);
    // A file whose last image is complete but whose trailer is missing ends with a
    // failure; the screen it shows is still the full one.
    ASSERT_EQ(Pass.Frames.size(), Reference->Screens.size());
    if (Malformed.count(Path.filename().string()) != 0) {
      continue; // undefined LZW codes: each decoder reads them its own way
    }
    ExpectScreensEqual(Pass.Frames, Reference->Screens, Reference->Width);
    Compared++;
  }
  std::printf("compared %zu of %zu public corpus files with giflib\n", Compared, Files.size());
  EXPECT_GT(Compared, Files.size() / 2);
}

} // namespace
