#include "Png.h"

#include <array>
#include <fstream>

namespace sim {

namespace {

uint32_t Crc32(const uint8_t *Data, size_t Length, uint32_t Crc = 0) {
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
  for (size_t Index = 0; Index < Length; Index++) {
    Crc = Table[(Crc ^ Data[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return ~Crc;
}

void Put32(std::vector<uint8_t> &Out, uint32_t Value) {
  for (int Shift = 24; Shift >= 0; Shift -= 8) {
    Out.push_back((uint8_t)(Value >> Shift));
  }
}

void Chunk(std::vector<uint8_t> &Out, const char *Type, const std::vector<uint8_t> &Data) {
  Put32(Out, (uint32_t)Data.size());
  size_t Start = Out.size();
  Out.insert(Out.end(), Type, Type + 4);
  Out.insert(Out.end(), Data.begin(), Data.end());
  Put32(Out, Crc32(Out.data() + Start, Out.size() - Start));
}

} // namespace

std::vector<uint8_t> EncodePng(uint32_t Width, uint32_t Height, const std::vector<uint32_t> &Pixels) {
  // Raw scanlines, each with filter type 0.
  std::vector<uint8_t> Raw;
  Raw.reserve((size_t)Height * (1 + (size_t)Width * 3));
  for (uint32_t Y = 0; Y < Height; Y++) {
    Raw.push_back(0);
    for (uint32_t X = 0; X < Width; X++) {
      uint32_t P = Pixels[(size_t)Y * Width + X];
      Raw.push_back((uint8_t)(P >> 16));
      Raw.push_back((uint8_t)(P >> 8));
      Raw.push_back((uint8_t)P);
    }
  }

  // zlib stream of stored blocks (at most 65535 bytes each) and the Adler-32 check.
  std::vector<uint8_t> Z = {0x78, 0x01};
  size_t Offset = 0;
  do {
    size_t Length = std::min<size_t>(65535, Raw.size() - Offset);
    bool Last = Offset + Length == Raw.size();
    Z.push_back(Last ? 1 : 0);
    Z.push_back((uint8_t)Length);
    Z.push_back((uint8_t)(Length >> 8));
    Z.push_back((uint8_t)~Length);
    Z.push_back((uint8_t)(~Length >> 8));
    Z.insert(Z.end(), Raw.begin() + (long)Offset, Raw.begin() + (long)(Offset + Length));
    Offset += Length;
  } while (Offset < Raw.size());
  uint32_t A = 1, B = 0;
  for (uint8_t Byte : Raw) {
    A = (A + Byte) % 65521;
    B = (B + A) % 65521;
  }
  Put32(Z, (B << 16) | A);

  std::vector<uint8_t> Png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> Header;
  Put32(Header, Width);
  Put32(Header, Height);
  Header.insert(Header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB, deflate, no filter, no interlace
  Chunk(Png, "IHDR", Header);
  Chunk(Png, "IDAT", Z);
  Chunk(Png, "IEND", {});
  return Png;
}

bool WritePng(const std::string &Path, uint32_t Width, uint32_t Height,
              const std::vector<uint32_t> &Pixels) {
  std::vector<uint8_t> Png = EncodePng(Width, Height, Pixels);
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Png.data()), (std::streamsize)Png.size());
  return (bool)Out;
}

} // namespace sim
