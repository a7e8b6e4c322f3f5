// Replays kept fuzz inputs through a fuzz target without libFuzzer's runtime, so the
// regression inputs also run in builds that have no fuzzer support (the sanitizer
// build). Arguments: files, or folders whose files are all replayed, in name order.
// A target reports a finding by crashing or aborting, as under libFuzzer; an
// argument that yields no input at all is an error too, so a moved folder cannot
// turn the replay into a silent pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

namespace {

std::vector<std::filesystem::path> Inputs(const std::filesystem::path &Argument) {
  std::vector<std::filesystem::path> Files;
  if (std::filesystem::is_directory(Argument)) {
    for (const auto &Entry : std::filesystem::directory_iterator(Argument)) {
      if (Entry.is_regular_file()) {
        Files.push_back(Entry.path());
      }
    }
    std::sort(Files.begin(), Files.end());
  } else if (std::filesystem::is_regular_file(Argument)) {
    Files.push_back(Argument);
  }
  return Files;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
    return 2;
  }
  size_t Replayed = 0;
  for (int Arg = 1; Arg < argc; Arg++) {
    std::vector<std::filesystem::path> Files = Inputs(argv[Arg]);
    if (Files.empty()) {
      std::fprintf(stderr, "%s: no inputs\n", argv[Arg]);
      return 1;
    }
    for (const auto &File : Files) {
      std::ifstream In(File, std::ios::binary);
      std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      // A buffer of exactly the input's size, as libFuzzer passes it, so a read past
      // the end is a sanitizer report.
      std::unique_ptr<uint8_t[]> Data(new uint8_t[Bytes.size()]);
      std::copy(Bytes.begin(), Bytes.end(), Data.get());
      LLVMFuzzerTestOneInput(Data.get(), Bytes.size());
      Replayed++;
    }
  }
  std::printf("replayed %zu inputs\n", Replayed);
  return 0;
}
