// The debug images beside the shipping images: the same objects linked with their
// DWARF kept. gdb and the coverage map read them in place of the shipping image, so
// every section of code and data must hold the shipping bytes, at one distance (the
// debug image's larger headers), with absolute addresses that differ by that distance.
#include "Simulator/Emulator/DebugImage.h"
#include "Simulator/Emulator/EfiRunner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace fs = std::filesystem;

namespace {

struct Section {
  uint32_t Rva = 0, Size = 0, Raw = 0, RawSize = 0;
};

struct File {
  std::vector<uint8_t> Bytes;
  std::map<std::string, Section> Sections;
  std::map<uint32_t, unsigned> Fixups; // RVA -> bytes the loader adds the base to

  template <typename T> T At(size_t Offset) const {
    T Value{};
    if (Offset + sizeof(T) <= Bytes.size()) {
      std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    }
    return Value;
  }
  // File offset of an RVA inside Name, or SIZE_MAX.
  size_t Offset(const std::string &Name, uint32_t Rva) const {
    const Section &S = Sections.at(Name);
    return Rva >= S.Rva && Rva - S.Rva < S.RawSize ? S.Raw + (Rva - S.Rva) : SIZE_MAX;
  }
};

File Read(const std::string &Path) {
  File F;
  std::ifstream In(Path, std::ios::binary);
  F.Bytes.assign(std::istreambuf_iterator<char>(In), {});
  uint32_t Pe = F.At<uint32_t>(0x3C);
  uint16_t Count = F.At<uint16_t>(Pe + 6), Optional = F.At<uint16_t>(Pe + 20);
  for (uint16_t Index = 0; Index < Count; Index++) {
    size_t Entry = Pe + 24 + Optional + 40u * Index;
    std::string Name(reinterpret_cast<const char *>(&F.Bytes[Entry]), strnlen(reinterpret_cast<const char *>(&F.Bytes[Entry]), 8));
    F.Sections[Name] = {F.At<uint32_t>(Entry + 12), F.At<uint32_t>(Entry + 8), F.At<uint32_t>(Entry + 20),
                        F.At<uint32_t>(Entry + 16)};
  }
  if (F.Sections.count(".reloc") != 0) {
    const Section &R = F.Sections[".reloc"];
    for (size_t Block = R.Raw; Block + 8 <= R.Raw + R.Size;) {
      uint32_t Page = F.At<uint32_t>(Block), Size = F.At<uint32_t>(Block + 4);
      if (Size < 8) {
        break;
      }
      for (size_t Entry = Block + 8; Entry + 2 <= Block + Size; Entry += 2) {
        uint16_t Value = F.At<uint16_t>(Entry);
        unsigned Type = Value >> 12;
        if (Type == 3 || Type == 10) {
          F.Fixups[Page + (Value & 0xFFF)] = Type == 3 ? 4 : 8;
        }
      }
      Block += Size;
    }
  }
  return F;
}

std::vector<std::string> Modules() {
  std::vector<std::string> Out;
  fs::path Dir = fs::path(emu::EfiRunner::ImagePath("x")).parent_path();
  std::error_code Missing;
  for (const auto &Entry : fs::directory_iterator(Dir, Missing)) {
    if (Entry.path().extension() == ".efi") {
      Out.push_back(Entry.path().string());
    }
  }
  return Out;
}

TEST(DebugImage, HoldsTheShippingCodeAndDataAtOneDistance) {
  std::vector<std::string> Shipping = Modules();
  if (Shipping.empty()) {
    GTEST_SKIP() << "no UEFI images in this build (set FW_EFI_IMAGE_DIR)";
  }
  for (const std::string &Path : Shipping) {
    SCOPED_TRACE(Path);
    const emu::DebugImage &D = emu::FindDebugImage(Path);
    ASSERT_FALSE(D.Path.empty()) << "no debug image with the shipping layout";
    File Ship = Read(Path), Debug = Read(D.Path);
    for (const auto &[Name, S] : Ship.Sections) {
      if (Name == ".reloc") {
        continue;
      }
      ASSERT_EQ(Debug.Sections.count(Name), 1u) << Name;
      for (uint32_t Rva = S.Rva; Rva < S.Rva + std::min(S.Size, S.RawSize);) {
        size_t From = Ship.Offset(Name, Rva), To = Debug.Offset(Name, (uint32_t)(Rva + D.Delta));
        ASSERT_NE(To, SIZE_MAX) << Name;
        auto Fixup = Ship.Fixups.find(Rva);
        if (Fixup == Ship.Fixups.end()) {
          ASSERT_EQ(Ship.Bytes[From], Debug.Bytes[To]) << Name << " rva " << std::hex << Rva;
          Rva++;
          continue;
        }
        // An absolute address: the debug image's points D.Delta further.
        ASSERT_EQ(Debug.Fixups.count((uint32_t)(Rva + D.Delta)), 1u) << Name << " fixup at " << std::hex << Rva;
        uint64_t Mine = 0, Theirs = 0;
        std::memcpy(&Mine, &Ship.Bytes[From], Fixup->second);
        std::memcpy(&Theirs, &Debug.Bytes[To], Fixup->second);
        ASSERT_EQ(Theirs - Mine, (uint64_t)D.Delta & (Fixup->second == 4 ? 0xFFFFFFFFull : ~0ull))
            << Name << " fixup at " << std::hex << Rva;
        Rva += Fixup->second;
      }
    }
  }
}

// A debug image whose sections sit at other distances (another module's) is not
// taken: its lines would name the wrong code.
TEST(DebugImage, OfAnotherLayoutIsRefused) {
  fs::path Dir = fs::path(::testing::TempDir()) / "debug-image" / "images";
  std::string Gpio = emu::EfiRunner::ImagePath("GpioOutputPei"), Isl6 = emu::EfiRunner::ImagePath("RegulatorIsl6Pei");
  if (!fs::exists(Gpio) || !fs::exists(Isl6)) {
    GTEST_SKIP() << "no UEFI images in this build (set FW_EFI_IMAGE_DIR)";
  }
  fs::create_directories(Dir / "efi");
  fs::create_directories(Dir / "efi-debug");
  fs::copy_file(Gpio, Dir / "efi" / "Mixed.efi", fs::copy_options::overwrite_existing);
  fs::copy_file(emu::FindDebugImage(Isl6).Path, Dir / "efi-debug" / "Mixed.efi", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(emu::FindDebugImage((Dir / "efi" / "Mixed.efi").string()).Path.empty());
  EXPECT_TRUE(emu::FindDebugImage((Dir / "efi" / "Missing.efi").string()).Path.empty());
}

} // namespace
