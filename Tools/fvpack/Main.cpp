// fvpack --images DIR [--logo GIF] --out FILE [--block-size N] [--size N]
// Packs every module image of the table found in DIR (<Module>.efi) and the logo
// into one firmware volume and prints where each file went.
#include "FvPack.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace {

fvpack::Bytes ReadFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw std::runtime_error("cannot read " + Path.string());
  }
  return fvpack::Bytes(std::istreambuf_iterator<char>(In), {});
}

int Usage() {
  std::cerr << "usage: fvpack --images DIR [--logo GIF] --out FILE [--block-size N] [--size N]\n";
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::filesystem::path Images, Logo, Out;
  fvpack::VolumeOptions Options;
  for (int Index = 1; Index < argc; Index++) {
    std::string Argument = argv[Index];
    if (Index + 1 >= argc) {
      return Usage();
    }
    std::string Value = argv[++Index];
    if (Argument == "--images") {
      Images = Value;
    } else if (Argument == "--logo") {
      Logo = Value;
    } else if (Argument == "--out") {
      Out = Value;
    } else if (Argument == "--block-size") {
      Options.BlockSize = std::stoul(Value, nullptr, 0);
    } else if (Argument == "--size") {
      Options.Size = std::stoul(Value, nullptr, 0);
    } else {
      return Usage();
    }
  }
  if (Images.empty() || Out.empty()) {
    return Usage();
  }
  try {
    std::vector<fvpack::FileInput> Files;
    for (const fvpack::ModuleEntry &Module : fvpack::ModuleTable()) {
      std::filesystem::path Image = Images / (std::string(Module.Name) + ".efi");
      if (std::filesystem::exists(Image)) {
        Files.push_back(fvpack::ModuleFile(Module, ReadFile(Image)));
      } else {
        std::cout << "fvpack: " << Module.Name << ".efi not built, left out\n";
      }
    }
    for (const auto &Entry : std::filesystem::directory_iterator(Images)) {
      if (Entry.path().extension() == ".efi" &&
          fvpack::FindModule(Entry.path().stem().string()) == nullptr) {
        std::cout << "fvpack: " << Entry.path().filename().string()
                  << " is no module of the table, left out\n";
      }
    }
    if (!Logo.empty()) {
      Files.push_back(fvpack::LogoFile(ReadFile(Logo)));
    }
    fvpack::Bytes Volume = fvpack::BuildVolume(Files, Options);
    std::ofstream Output(Out, std::ios::binary);
    Output.write(reinterpret_cast<const char *>(Volume.data()),
                 static_cast<std::streamsize>(Volume.size()));
    if (!Output) {
      throw std::runtime_error("cannot write " + Out.string());
    }
    std::cout << "fvpack: " << Files.size() << " files, " << Volume.size() << " bytes -> "
              << Out.string() << "\n";
    for (const fvpack::FileInput &File : Files) {
      std::cout << "  " << fvpack::FormatGuid(File.Name) << "  type 0x" << std::hex
                << static_cast<int>(File.Type) << std::dec << "  " << File.UiName << "\n";
    }
  } catch (const std::exception &Error) {
    std::cerr << "fvpack: " << Error.what() << "\n";
    return 1;
  }
  return 0;
}
