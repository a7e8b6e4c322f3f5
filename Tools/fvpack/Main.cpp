// fvpack --images DIR --logo GIF --out FLASH [--volume-out FV] [--source DIR]
//        [--block-size N] [--no-rebase]
// Packs the module images of the board's description found in DIR (<Module>.efi) and
// the logo into the board's flash image, writes it (and the module volume alone, with
// --volume-out) and prints the flash map. --source reads the descriptions from a
// source tree (Board/Board.desc and <Module>/<Module>.desc) instead of the copy built
// into fvpack. --no-rebase leaves the PEI images as linked, an image that cannot run
// in place: for tests that prove a core catches it.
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

void WriteFile(const std::filesystem::path &Path, const fvpack::Bytes &Bytes) {
  std::ofstream Output(Path, std::ios::binary);
  Output.write(reinterpret_cast<const char *>(Bytes.data()),
               static_cast<std::streamsize>(Bytes.size()));
  if (!Output) {
    throw std::runtime_error("cannot write " + Path.string());
  }
}

std::string Hex(std::uint64_t Value, int Digits = 8) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

int Usage() {
  std::cerr << "usage: fvpack --images DIR --logo GIF --out FLASH [--volume-out FV] "
               "[--source DIR] [--block-size N] [--no-rebase]\n";
  return 2;
}

// The flash map: what lies where, by flash offset and address.
void PrintMap(const fwdesc::Board &Board, const fvpack::FlashImage &Image, bool Rebased) {
  std::uint64_t Volume = Board.FlashBase + Board.VolumeOffset;
  std::cout << "flash " << Hex(Board.FlashBase) << ".." << Hex(Board.FlashBase + Board.FlashSize - 1)
            << " (" << Board.FlashSize / 1024 << " KiB)\n"
            << "  " << Hex(Board.NvramOffset) << "  " << Hex(Board.FlashBase + Board.NvramOffset)
            << "  NVRAM area, " << Board.NvramSize / 1024 << " KiB, erased\n"
            << "  " << Hex(Board.VolumeOffset) << "  " << Hex(Volume) << "  module volume, "
            << Board.VolumeSize / 1024 << " KiB\n";
  for (const fvpack::Placement &File : Image.Files) {
    if (File.Type == fvpack::pi::kFileTypePad) {
      continue;
    }
    const fwdesc::Module *Module = Board.FindByGuid(File.Name);
    std::cout << "  " << Hex(Board.VolumeOffset + File.Offset) << "  "
              << Hex(Volume + File.Offset) << "  " << File.UiName << " (" << File.Size
              << " bytes)";
    for (std::size_t At : File.Images) {
      std::cout << ", image at " << Hex(Volume + At)
                << (Module != nullptr && Module->Type == fwdesc::ModuleType::Peim
                        ? (Rebased ? " (rebased there)" : " (NOT rebased)")
                        : "");
    }
    if (Module != nullptr) {
      std::cout << ", depends on " << Module->DepexText;
    }
    std::cout << "\n";
  }
}

} // namespace

int main(int argc, char **argv) {
  std::filesystem::path Images, Logo, Out, VolumeOut, Source;
  std::size_t BlockSize = 0x1000;
  bool Rebase = true;
  for (int Index = 1; Index < argc; Index++) {
    std::string Argument = argv[Index];
    if (Argument == "--no-rebase") {
      Rebase = false;
      continue;
    }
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
    } else if (Argument == "--volume-out") {
      VolumeOut = Value;
    } else if (Argument == "--source") {
      Source = Value;
    } else if (Argument == "--block-size") {
      BlockSize = std::stoul(Value, nullptr, 0);
    } else {
      return Usage();
    }
  }
  if (Images.empty() || Logo.empty() || Out.empty()) {
    return Usage();
  }
  try {
    std::string Error;
    std::optional<fwdesc::Board> Read;
    if (!Source.empty()) {
      Read = fwdesc::ReadBoard(Source, Error);
      if (!Read) {
        throw std::runtime_error(Error);
      }
    }
    const fwdesc::Board &Board = Read ? *Read : fwdesc::BuiltInBoard();
    for (const auto &Entry : std::filesystem::directory_iterator(Images)) {
      if (Entry.path().extension() == ".efi" && Board.Find(Entry.path().stem().string()) == nullptr) {
        std::cout << "fvpack: " << Entry.path().filename().string()
                  << " is no module of the board, left out\n";
      }
    }
    std::vector<fvpack::FileInput> Files = fvpack::BoardFiles(
        Board,
        [&](const std::string &Name) {
          std::filesystem::path Image = Images / (Name + ".efi");
          if (!std::filesystem::exists(Image)) {
            throw std::runtime_error("no image " + Image.string() + " for module " + Name);
          }
          return ReadFile(Image);
        },
        ReadFile(Logo));
    fvpack::FlashImage Image = fvpack::BuildFlash(Files, Board, Rebase, BlockSize);
    WriteFile(Out, Image.Flash);
    if (!VolumeOut.empty()) {
      WriteFile(VolumeOut, Image.Volume);
    }
    std::cout << "fvpack: " << Files.size() << " files -> " << Out.string() << "\n";
    PrintMap(Board, Image, Rebase);
  } catch (const std::exception &Error) {
    std::cerr << "fvpack: " << Error.what() << "\n";
    return 1;
  }
  return 0;
}
