// The debug image beside a shipping image: the same objects linked again with their
// DWARF kept (images/efi-debug/<Module>.efi beside images/efi/<Module>.efi). Its
// headers are larger (more sections), so a 32-bit image's sections may all sit one
// fixed distance further in; the code and data are the shipping image's.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

struct DebugImage {
  std::string Path;       // empty when there is none, or its layout is not the shipping one's
  int64_t Delta = 0;      // a section's RVA in the debug image minus its RVA in the shipping image
  uint32_t LowestRva = 0; // the debug image's lowest loaded section
};

// Looks the debug image of ShippingPath up (once per path).
const DebugImage &FindDebugImage(const std::string &ShippingPath);

} // namespace emu
