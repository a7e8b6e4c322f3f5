// A small PNG writer for the simulator's screen captures and the logo tools: 8-bit
// RGB, zlib "stored" blocks (no compression library needed; the files are larger
// than they could be, and every viewer reads them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Encodes Width x Height pixels given as 0x00RRGGBB words (the layout of a BLT pixel
// read as a little-endian word), row by row.
std::vector<uint8_t> EncodePng(uint32_t Width, uint32_t Height, const std::vector<uint32_t> &Pixels);
// Writes the PNG to Path; false when the file cannot be written.
bool WritePng(const std::string &Path, uint32_t Width, uint32_t Height,
              const std::vector<uint32_t> &Pixels);

} // namespace sim
