// A minimal PNG writer: 8-bit RGB, deflate "stored" blocks, no dependency.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace logotool {

// Rgb holds Width x Height pixels, three bytes each, rows top to bottom.
bool WritePng(const std::string &Path, uint32_t Width, uint32_t Height,
              const std::vector<uint8_t> &Rgb);

uint32_t Crc32(const uint8_t *Data, size_t Size, uint32_t Crc = 0);

} // namespace logotool
