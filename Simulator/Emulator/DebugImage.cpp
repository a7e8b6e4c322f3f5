#include "DebugImage.h"

#include "PeImage.h"

#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

namespace emu {

namespace {

struct Layout {
  uint16_t Machine = 0;
  std::vector<PeSection> Sections;
};

// Only the section table: a debug image's DWARF sections lie past the SizeOfImage
// the linker gives, which the loader's reader rightly refuses for an image to run.
std::optional<Layout> Read(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  std::vector<uint8_t> Bytes(std::istreambuf_iterator<char>(File), {});
  auto At = [&](size_t Offset, size_t Size) -> std::optional<uint32_t> {
    if (Offset + Size > Bytes.size()) {
      return std::nullopt;
    }
    uint32_t Value = 0;
    std::memcpy(&Value, Bytes.data() + Offset, Size);
    return Value;
  };
  std::optional<uint32_t> Pe = At(0x3C, 4);
  if (!Pe || At(*Pe, 4) != 0x00004550u) {
    return std::nullopt;
  }
  std::optional<uint32_t> Machine = At(*Pe + 4, 2), Count = At(*Pe + 6, 2), Optional = At(*Pe + 20, 2);
  if (!Machine || !Count || !Optional) {
    return std::nullopt;
  }
  Layout Out;
  Out.Machine = (uint16_t)*Machine;
  for (uint32_t Index = 0; Index < *Count; Index++) {
    size_t Entry = *Pe + 24 + *Optional + 40 * Index;
    std::optional<uint32_t> Size = At(Entry + 8, 4), Rva = At(Entry + 12, 4);
    if (!Size || !Rva) {
      return std::nullopt;
    }
    PeSection S;
    S.Name.assign(reinterpret_cast<const char *>(Bytes.data() + Entry), strnlen(reinterpret_cast<const char *>(Bytes.data() + Entry), 8));
    S.VirtualSize = *Size;
    S.Rva = *Rva;
    Out.Sections.push_back(S);
  }
  return Out;
}

// DWARF sections have long names, which the section table gives as "/<offset>".
bool Loaded(const PeSection &S) { return !S.Name.empty() && S.Name[0] != '/' && S.Name.rfind(".debug", 0) != 0; }

DebugImage Find(const std::string &ShippingPath) {
  namespace fs = std::filesystem;
  fs::path Shipping(ShippingPath);
  DebugImage Out;
  std::string Candidate = (Shipping.parent_path().parent_path() / "efi-debug" / Shipping.filename()).string();
  std::optional<Layout> Ship = Read(ShippingPath), Debug = Read(Candidate);
  if (!Ship || !Debug || Ship->Sections.empty() || Ship->Machine != Debug->Machine) {
    return Out;
  }
  // Every section of code or data must be in the debug image at one distance,
  // or the debug information would name the wrong lines.
  std::optional<int64_t> Delta;
  for (const PeSection &S : Ship->Sections) {
    if (S.Name == ".reloc") {
      continue; // the loader's alone; it follows the debug directory the debug link adds
    }
    const PeSection *Match = nullptr;
    for (const PeSection &D : Debug->Sections) {
      Match = D.Name == S.Name ? &D : Match;
    }
    if (Match == nullptr || Match->VirtualSize < S.VirtualSize) {
      return Out;
    }
    int64_t Distance = (int64_t)Match->Rva - (int64_t)S.Rva;
    if (Delta && *Delta != Distance) {
      return Out;
    }
    Delta = Distance;
  }
  Out.Path = Candidate;
  Out.Delta = *Delta;
  Out.LowestRva = UINT32_MAX;
  for (const PeSection &D : Debug->Sections) {
    if (Loaded(D) && D.Rva < Out.LowestRva) {
      Out.LowestRva = D.Rva;
    }
  }
  return Out;
}

} // namespace

const DebugImage &FindDebugImage(const std::string &ShippingPath) {
  static std::map<std::string, DebugImage> Known;
  auto It = Known.find(ShippingPath);
  if (It == Known.end()) {
    It = Known.emplace(ShippingPath, Find(ShippingPath)).first;
  }
  return It->second;
}

} // namespace emu
