/*
 * Builds a PNG file in memory and writes it out in one go, without a compression library. Pixel
 * rows are gathered, wrapped as an uncompressed zlib stream, and framed as chunks that each carry
 * a length and a checksum. The output is therefore slightly larger than the raw pixels.
 */
#include "Png.h"

#include <array>
#include <fstream>

namespace logotool {

namespace {

void Put32(std::vector<uint8_t> &Out, uint32_t Value) {
  for (int Shift = 24; Shift >= 0; Shift -= 8) {
    Out.push_back((uint8_t)(Value >> Shift));
  }
}

// The length counts Data alone, while the checksum covers type and data; Start is therefore taken
// after the length.
void Chunk(std::vector<uint8_t> &Out, const char *Type, const std::vector<uint8_t> &Data) {
  Put32(Out, (uint32_t)Data.size());
  size_t Start = Out.size();
  Out.insert(Out.end(), Type, Type + 4);
  Out.insert(Out.end(), Data.begin(), Data.end());
  Put32(Out, Crc32(Out.data() + Start, Out.size() - Start));
}

// zlib stream of stored (uncompressed) deflate blocks.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t> &Raw) {
  std::vector<uint8_t> Out = {0x78, 0x01};
  size_t Position = 0;
  do {
    // A stored block has a 16-bit length, so 100000 bytes become blocks of 65535 and 34465. The do
    // loop gives empty input its one final block.
    size_t Size = std::min<size_t>(65535, Raw.size() - Position);
    bool Last = Position + Size == Raw.size();
    Out.push_back(Last ? 1 : 0);
    Out.push_back((uint8_t)Size);
    Out.push_back((uint8_t)(Size >> 8));
    Out.push_back((uint8_t)~Size);
    Out.push_back((uint8_t)(~Size >> 8));
    Out.insert(Out.end(), Raw.begin() + (long)Position, Raw.begin() + (long)(Position + Size));
    Position += Size;
  } while (Position < Raw.size());
  uint32_t A = 1, B = 0;
  // Adler-32; reducing at each step keeps both sums within 16 bits, so they pack into one word.
  for (uint8_t Byte : Raw) {
    A = (A + Byte) % 65521;
    B = (B + A) % 65521;
  }
  Put32(Out, (B << 16) | A);
  return Out;
}

} // namespace

// Passing an earlier result as Crc continues the checksum over the next piece of data.
uint32_t Crc32(const uint8_t *Data, size_t Size, uint32_t Crc) {
  static const std::array<uint32_t, 256> Table = [] {
    std::array<uint32_t, 256> T{};
    for (uint32_t N = 0; N < 256; N++) {
      uint32_t C = N;
      for (int K = 0; K < 8; K++) {
        C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      }
      T[N] = C;
    }
    return T;
  }();
  Crc = ~Crc;
  for (size_t Index = 0; Index < Size; Index++) {
    Crc = Table[(Crc ^ Data[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return ~Crc;
}

bool WritePng(const std::string &Path, uint32_t Width, uint32_t Height,
              const std::vector<uint8_t> &Rgb) {
  std::vector<uint8_t> Raw;
  // Each row gains one filter byte: 2 x 2 pixels take 2 * (6 + 1) = 14 bytes.
  Raw.reserve((size_t)Height * (Width * 3 + 1));
  for (uint32_t Y = 0; Y < Height; Y++) {
    Raw.push_back(0); // filter: none
    Raw.insert(Raw.end(), Rgb.begin() + (long)((size_t)Y * Width * 3),
               Rgb.begin() + (long)((size_t)(Y + 1) * Width * 3));
  }
  std::vector<uint8_t> File = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> Header;
  Put32(Header, Width);
  Put32(Header, Height);
  Header.insert(Header.end(), {8, 2, 0, 0, 0}); // 8-bit, RGB, deflate, no filter, no interlace
  Chunk(File, "IHDR", Header);
  Chunk(File, "IDAT", ZlibStored(Raw));
  Chunk(File, "IEND", {});
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(File.data()), (std::streamsize)File.size());
  return (bool)Out;
}

} // namespace logotool
