// A GIF writer for tests: crafts exactly the file a test needs, well-formed or not.
// LZW encoding with or without a leading clear code and with clear-on-full or a
// deferred clear; chosen sub-block sizes; interlace; local tables; graphic control
// extensions; comments; raw bytes anywhere; and a code packer for hand-made (even
// malformed) code sequences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace giftest {

struct Rgb {
  uint8_t R = 0, G = 0, B = 0;
};

// A table of Count colours: entry i is (i, 255 - i, i * 7 mod 256) unless given.
std::vector<Rgb> Palette(size_t Count);

struct LzwOptions {
  bool LeadingClear = true;
  // true: a clear code once the table is full (the usual encoders); false: go on
  // coding with the full table (a "deferred clear", legal GIF).
  bool ClearWhenFull = true;
  // Above 0: the way "uncompressed" writers code: every index its own literal code,
  // with a clear code before every this many (the table they never use then never
  // widens the codes when this is at most 2^MinCodeSize - 2).
  size_t LiteralsPerClear = 0;
  // Sub-block sizes, used in turn (the last one repeats); empty: 255.
  std::vector<size_t> SubBlockSizes;
  // Bytes appended to the packed codes after the end code, before sub-blocking.
  std::vector<uint8_t> AfterEndCode;
  bool EndCode = true;
};

// LZW codes of Indices (each below 2^MinCodeSize), with the code widths of a GIF
// decoder, then packed least significant bit first.
std::vector<uint8_t> LzwEncode(const std::vector<uint8_t> &Indices, int MinCodeSize,
                               const LzwOptions &Options = {});

// Packs a given code sequence with the widths a decoder uses (growing as entries are
// added; a clear code restarts; a first code without clear also starts afresh).
std::vector<uint8_t> PackCodes(const std::vector<uint32_t> &Codes, int MinCodeSize);

// Splits Data into sub-blocks of the given sizes (cycled, last repeats; empty: 255)
// and appends the block terminator when Terminate is set.
std::vector<uint8_t> SubBlocks(const std::vector<uint8_t> &Data, std::vector<size_t> Sizes = {},
                               bool Terminate = true);

struct ImageSpec {
  uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
  bool Interlaced = false;
  std::vector<Rgb> LocalTable; // empty: no local table
  // Width x Height indices in display order (rows top to bottom); the writer stores
  // interlaced images in pass order.
  std::vector<uint8_t> Indices;
  int MinCodeSize = 0; // 0: from the table size, at least 2
  LzwOptions Lzw;
  // When set: the image data (minimum code size byte and sub-blocks) verbatim.
  std::optional<std::vector<uint8_t>> RawData;
  // Declared table size bits when LocalTable is set (else from its size).
  std::optional<uint8_t> LocalSizeBits;
};

class GifWriter {
public:
  GifWriter(uint16_t Width, uint16_t Height, std::vector<Rgb> GlobalTable = {},
            std::string Signature = "GIF89a");
  // Disposal: the method in bits 4..2 of the packed byte (0..7; 4..7 are reserved
  // values a file may still carry).
  GifWriter &GraphicControl(uint16_t DelayCs, std::optional<uint8_t> Transparent = std::nullopt,
                            uint8_t BlockSize = 4, uint8_t Disposal = 0);
  GifWriter &Comment(const std::vector<std::string> &SubBlockTexts);
  // A plain-text extension (label 0x01): its 12-byte header block, then the text.
  GifWriter &PlainText(const std::string &Text);
  GifWriter &Application(const std::string &Id, const std::vector<uint8_t> &Data);
  GifWriter &Image(const ImageSpec &Spec);
  GifWriter &Raw(const std::vector<uint8_t> &Bytes);
  GifWriter &Trailer();
  const std::vector<uint8_t> &Bytes() const { return Out; }
  // The file cut after Length bytes.
  std::vector<uint8_t> Truncated(size_t Length) const;
  size_t Size() const { return Out.size(); }

private:
  std::vector<uint8_t> Out;
};

// Rows of an image Height rows high, in the order an interlaced image stores them.
std::vector<uint32_t> InterlacedRowOrder(uint32_t Height);

// A solid image spec: every pixel Index.
ImageSpec Solid(uint16_t Left, uint16_t Top, uint16_t Width, uint16_t Height, uint8_t Index);
// An image whose pixel (x, y) is (x + 3y) mod Colours.
ImageSpec Pattern(uint16_t Left, uint16_t Top, uint16_t Width, uint16_t Height,
                  uint32_t Colours);

} // namespace giftest
