// PNG files for the simulator's screen captures and the logo tools, through libpng:
// written as 8-bit RGB, compressed; read back from any PNG libpng reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Encodes Width x Height pixels given as 0x00RRGGBB words (the layout of a BLT pixel
// read as a little-endian word; the top byte is ignored), row by row. Empty when the
// pixels cannot make a PNG: a side of 0 (PNG has no empty image) or fewer than
// Width x Height words.
std::vector<uint8_t> EncodePng(uint32_t Width, uint32_t Height, const std::vector<uint32_t> &Pixels);
// Writes the PNG to Path; false when it cannot be encoded or the file cannot be written.
bool WritePng(const std::string &Path, uint32_t Width, uint32_t Height,
              const std::vector<uint32_t> &Pixels);

struct PngImage {
  uint32_t Width = 0, Height = 0;
  std::vector<uint32_t> Pixels; // 0x00RRGGBB words, rows top down; alpha dropped
};
// Decodes a PNG of any colour type and bit depth; nullopt when it is not a readable PNG.
std::optional<PngImage> DecodePng(const std::vector<uint8_t> &Png);
std::optional<PngImage> ReadPng(const std::string &Path);

} // namespace sim
