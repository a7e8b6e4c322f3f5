// Replays kept fuzz inputs through a fuzz target without libFuzzer's runtime, so the
// regression inputs also run in builds that have no fuzzer support (the sanitizer
// build). Arguments: files, or folders whose files are all replayed, in name order.
// A target reports a finding by crashing or aborting, as under libFuzzer; an
// argument that yields no input at all is an error too, so a moved folder cannot
// turn the replay into a silent pass. A crash, an abort or a sanitizer report names
// the input that caused it.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);
// Present when a sanitizer runtime is linked in: called before it ends the process.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*Callback)(void));

namespace {

// The input being replayed, as one line ready for write(2) in a signal handler.
std::string Current;

void SayInput() {
  if (!Current.empty()) {
    ssize_t Written = write(STDERR_FILENO, Current.data(), Current.size());
    (void)Written;
  }
}

void OnFatalSignal(int Signal) {
  SayInput();
  std::signal(Signal, SIG_DFL);
  std::raise(Signal);
}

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
  // A sanitizer reports faults itself (and calls back before it ends the process):
  // its handlers stay in place.
  bool Sanitizer = __sanitizer_set_death_callback != nullptr;
  if (Sanitizer) {
    __sanitizer_set_death_callback(SayInput);
  }
  for (int Signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    if (Signal == SIGABRT || !Sanitizer) {
      std::signal(Signal, OnFatalSignal);
    }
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
      Current = "while replaying " + File.string() + "\n";
      LLVMFuzzerTestOneInput(Data.get(), Bytes.size());
      Current.clear();
      Replayed++;
    }
  }
  std::printf("replayed %zu inputs\n", Replayed);
  return 0;
}
