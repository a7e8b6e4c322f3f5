/*
 * Assembles GIF data in memory, appending each block to one buffer in the order the caller makes
 * the calls. Pixel indices are put into storage order, turned into LZW codes, packed into bytes
 * and cut into length-prefixed sub-blocks. Code widths come from a model of the decoder, shared by
 * the real encoder and the packer for hand-written codes, so both change width at the same point.
 * Block order is not checked and the trailer is not added automatically, which lets tests build
 * broken files as well.
 */
#include "GifWriter.h"

#include <map>
#include <stdexcept>

namespace giftest {

namespace {

// Collects codes least significant bit first; at most 7 bits wait between calls. Codes 4, 1, 5 at
// 3 bits each form 0x14C: byte 0x4C goes out and one bit remains, which Finish writes as 0x01. A
// code must fit its width, or its upper bits mix with the next code.
class BitPacker {
public:
  void Put(uint32_t Code, int Width) {
    Accumulator |= (uint64_t)Code << Bits;
    Bits += Width;
    while (Bits >= 8) {
      Bytes.push_back((uint8_t)Accumulator);
      Accumulator >>= 8;
      Bits -= 8;
    }
  }
  // Pads the last partial byte with zero bits, then moves the buffer out, so a packer serves for
  // one stream.
  std::vector<uint8_t> Finish() {
    if (Bits > 0) {
      Bytes.push_back((uint8_t)Accumulator);
    }
    Accumulator = 0;
    Bits = 0;
    return std::move(Bytes);
  }

private:
  std::vector<uint8_t> Bytes;
  uint64_t Accumulator = 0;
  int Bits = 0;
};

// The decoder's view of the code width: follows NextFree exactly as a reader does.
class WidthTracker {
public:
  explicit WidthTracker(int MinCodeSize)
      : Min(MinCodeSize), Clear(1u << MinCodeSize) { Reset(); }
  // With a minimum code size of 2, clear is 4 and end is 5, so the first free code is 6 and codes
  // start 3 bits wide.
  void Reset() {
    Width = Min + 1;
    NextFree = Clear + 2;
    AfterClear = true;
  }
  int CurrentWidth() const { return Width; }
  // Called after a code (not clear/end) was written.
  void Step() {
    // The first code after a clear has no predecessor to combine with, so a decoder adds no entry
    // for it.
    if (AfterClear) {
      AfterClear = false;
      return;
    }
    if (NextFree < 4096) {
      NextFree++;
    }
    // The width grows as soon as the next free code no longer fits. From a minimum size of 2, the
    // third code brings NextFree to 8, so the fourth is written with 4 bits. At 4096 both counter
    // and width stop, at 12 bits.
    if (NextFree >= (1u << Width) && Width < 12) {
      Width++;
    }
  }
  uint32_t Next() const { return NextFree; }

private:
  int Min;
  uint32_t Clear;
  int Width = 0;
  uint32_t NextFree = 0;
  bool AfterClear = true;
};

} // namespace

std::vector<Rgb> Palette(size_t Count) {
  std::vector<Rgb> Table(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Table[Index] = {(uint8_t)Index, (uint8_t)(255 - Index), (uint8_t)(Index * 7)};
  }
  return Table;
}

// Greedy encoder: it writes the code of the longest known string, then stores that string plus the
// next index under a new code. For indices 1, 1, 1, 1 and minimum size 2 the codes are 4, 1, 6, 1,
// 5; the end code already takes 4 bits.
std::vector<uint8_t> LzwEncode(const std::vector<uint8_t> &Indices, int MinCodeSize,
                               const LzwOptions &Options) {
  const uint32_t Clear = 1u << MinCodeSize;
  const uint32_t End = Clear + 1;
  BitPacker Packer;
  WidthTracker Tracker(MinCodeSize);
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> Dictionary;
  uint32_t NextCode = Clear + 2;
  bool Full = false;

  auto ResetDictionary = [&] {
    Dictionary.clear();
    NextCode = Clear + 2;
    Full = false;
  };
  if (Options.LeadingClear) {
    Packer.Put(Clear, Tracker.CurrentWidth());
  }
  Tracker.Reset();
  // Literal mode never uses the dictionary. The clear at position 0 is left to LeadingClear, so
  // that option still decides how the stream begins.
  if (Options.LiteralsPerClear > 0) {
    for (size_t Position = 0; Position < Indices.size(); Position++) {
      if (Position > 0 && Position % Options.LiteralsPerClear == 0) {
        Packer.Put(Clear, Tracker.CurrentWidth());
        Tracker.Reset();
      }
      Packer.Put(Indices[Position], Tracker.CurrentWidth());
      Tracker.Step();
    }
  }
  // Literal mode has consumed everything, so the dictionary loop is skipped and both modes share
  // the ending below.
  size_t Position = Options.LiteralsPerClear > 0 ? Indices.size() : 0;
  while (Position < Indices.size()) {
    // An index is its own code. The index that ended the previous match was not consumed and
    // starts this one.
    uint32_t Prefix = Indices[Position++];
    while (Position < Indices.size()) {
      auto Found = Dictionary.find({Prefix, Indices[Position]});
      if (Found == Dictionary.end()) {
        break;
      }
      Prefix = Found->second;
      Position++;
    }
    Packer.Put(Prefix, Tracker.CurrentWidth());
    Tracker.Step();
    if (Position < Indices.size()) {
      // The decoder adds its entry one code later; the encoder adds it now, so the
      // dictionary is one entry ahead and the decoder's width matches by Step().
      if (NextCode < 4096) {
        Dictionary[{Prefix, Indices[Position]}] = NextCode++;
      } else {
        Full = true;
      }
      // Full is set only when a new string finds no free code, after 4095 has been given out.
      // Tracker and dictionary must restart together, or later codes would have the wrong width or
      // meaning. Without the clear, coding continues with the frozen table at 12 bits.
      if (Full && Options.ClearWhenFull) {
        Packer.Put(Clear, Tracker.CurrentWidth());
        Tracker.Reset();
        ResetDictionary();
      }
    }
  }
  if (Options.EndCode) {
    Packer.Put(End, Tracker.CurrentWidth());
  }
  std::vector<uint8_t> Bytes = Packer.Finish();
  // Appended after the final partial byte was padded, so these bytes start on a byte boundary.
  Bytes.insert(Bytes.end(), Options.AfterEndCode.begin(), Options.AfterEndCode.end());
  return Bytes;
}

// Codes are not checked, only their widths are tracked; clear and end add no table entry. The
// sequence 4, 1, 6, 1, 5 with minimum size 2 packs to 0x8C, 0x53.
std::vector<uint8_t> PackCodes(const std::vector<uint32_t> &Codes, int MinCodeSize) {
  const uint32_t Clear = 1u << MinCodeSize;
  BitPacker Packer;
  WidthTracker Tracker(MinCodeSize);
  for (uint32_t Code : Codes) {
    Packer.Put(Code, Tracker.CurrentWidth());
    if (Code == Clear) {
      Tracker.Reset();
    } else if (Code != Clear + 1) {
      Tracker.Step();
    }
  }
  return Packer.Finish();
}

std::vector<uint8_t> SubBlocks(const std::vector<uint8_t> &Data, std::vector<size_t> Sizes,
                               bool Terminate) {
  if (Sizes.empty()) {
    Sizes = {255};
  }
  std::vector<uint8_t> Out;
  size_t Position = 0, Turn = 0;
  while (Position < Data.size()) {
    // Sizes {1, 100} cut 250 bytes into blocks of 1, 100, 100 and 49.
    size_t Size = Sizes[std::min(Turn++, Sizes.size() - 1)];
    // The length is a single byte and zero means the end of the chain; a zero size would also
    // never advance Position. Only sizes actually reached are checked.
    if (Size == 0 || Size > 255) {
      throw std::invalid_argument("sub-block size 1..255");
    }
    Size = std::min(Size, Data.size() - Position);
    Out.push_back((uint8_t)Size);
    Out.insert(Out.end(), Data.begin() + (long)Position, Data.begin() + (long)(Position + Size));
    Position += Size;
  }
  if (Terminate) {
    Out.push_back(0);
  }
  return Out;
}

namespace {

// A size field n declares 2^(n+1) colours, so five colours give 2, a table of eight. The field
// stops at 7, for 256 entries.
uint8_t SizeBits(size_t Entries) {
  uint8_t Bits = 0;
  while ((2u << Bits) < Entries && Bits < 7) {
    Bits++;
  }
  return Bits;
}

// Writes exactly the declared number of entries: missing ones become black and surplus ones are
// dropped, so the size field and the bytes agree.
void PutTable(std::vector<uint8_t> &Out, const std::vector<Rgb> &Table, size_t Entries) {
  for (size_t Index = 0; Index < Entries; Index++) {
    Rgb C = Index < Table.size() ? Table[Index] : Rgb{};
    Out.insert(Out.end(), {C.R, C.G, C.B});
  }
}

void Put16(std::vector<uint8_t> &Out, uint16_t Value) {
  Out.push_back((uint8_t)Value);
  Out.push_back((uint8_t)(Value >> 8));
}

} // namespace

GifWriter::GifWriter(uint16_t Width, uint16_t Height, std::vector<Rgb> GlobalTable,
                     std::string Signature) {
  Out.assign(Signature.begin(), Signature.end());
  Put16(Out, Width);
  Put16(Out, Height);
  uint8_t Bits = SizeBits(GlobalTable.size());
  // Bit 7 announces the global table and the low three bits carry its size; five colours give
  // 0xF2.
  Out.push_back(GlobalTable.empty() ? 0x70 : (uint8_t)(0xF0 | Bits));
  Out.push_back(0); // background colour
  Out.push_back(0); // aspect ratio
  if (!GlobalTable.empty()) {
    PutTable(Out, GlobalTable, 2u << Bits);
  }
}

GifWriter &GifWriter::GraphicControl(uint16_t DelayCs, std::optional<uint8_t> Transparent,
                                     uint8_t BlockSize, uint8_t Disposal) {
  uint8_t Packed = (uint8_t)((Disposal & 7) << 2 | (Transparent ? 1 : 0));
  // The body is four bytes long whatever BlockSize says, so another value produces a wrong length
  // on purpose-built files.
  Out.insert(Out.end(), {0x21, 0xF9, BlockSize, Packed});
  Put16(Out, DelayCs);
  Out.push_back(Transparent.value_or(0));
  Out.push_back(0);
  return *this;
}

GifWriter &GifWriter::Comment(const std::vector<std::string> &SubBlockTexts) {
  Out.insert(Out.end(), {0x21, 0xFE});
  for (const std::string &Text : SubBlockTexts) {
    // Each text becomes one sub-block, so it must be 1 to 255 bytes long; an empty one writes the
    // terminator early.
    Out.push_back((uint8_t)Text.size());
    Out.insert(Out.end(), Text.begin(), Text.end());
  }
  Out.push_back(0);
  return *this;
}

GifWriter &GifWriter::PlainText(const std::string &Text) {
  // Grid at (0, 0), 8 x 8 cells of 8 x 8 pixels, foreground 1, background 0.
  Out.insert(Out.end(), {0x21, 0x01, 12, 0, 0, 0, 0, 64, 0, 64, 0, 8, 8, 1, 0});
  std::vector<uint8_t> Blocks = SubBlocks(std::vector<uint8_t>(Text.begin(), Text.end()));
  if (Text.empty()) {
    Blocks = {0};
  }
  Out.insert(Out.end(), Blocks.begin(), Blocks.end());
  return *this;
}

GifWriter &GifWriter::Application(const std::string &Id, const std::vector<uint8_t> &Data) {
  Out.insert(Out.end(), {0x21, 0xFF, (uint8_t)Id.size()});
  Out.insert(Out.end(), Id.begin(), Id.end());
  std::vector<uint8_t> Blocks = SubBlocks(Data);
  if (Data.empty()) {
    Blocks = {0};
  }
  Out.insert(Out.end(), Blocks.begin(), Blocks.end());
  return *this;
}

// Four passes visit each row once. Ten rows come out as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
std::vector<uint32_t> InterlacedRowOrder(uint32_t Height) {
  std::vector<uint32_t> Rows;
  const uint32_t Start[4] = {0, 4, 2, 1}, Step[4] = {8, 8, 4, 2};
  for (int Pass = 0; Pass < 4; Pass++) {
    for (uint32_t Row = Start[Pass]; Row < Height; Row += Step[Pass]) {
      Rows.push_back(Row);
    }
  }
  return Rows;
}

GifWriter &GifWriter::Image(const ImageSpec &Spec) {
  Out.push_back(0x2C);
  Put16(Out, Spec.Left);
  Put16(Out, Spec.Top);
  Put16(Out, Spec.Width);
  Put16(Out, Spec.Height);
  uint8_t Flags = Spec.Interlaced ? 0x40 : 0;
  // A given LocalSizeBits must be 0 to 7, or it spills into the other flags. It sets the number of
  // entries written too, and has no effect without a local table.
  uint8_t Bits = Spec.LocalSizeBits.value_or(SizeBits(Spec.LocalTable.size()));
  if (!Spec.LocalTable.empty()) {
    Flags |= (uint8_t)(0x80 | Bits);
  }
  Out.push_back(Flags);
  if (!Spec.LocalTable.empty()) {
    PutTable(Out, Spec.LocalTable, 2u << Bits);
  }
  if (Spec.RawData) {
    Out.insert(Out.end(), Spec.RawData->begin(), Spec.RawData->end());
    return *this;
  }
  std::vector<uint8_t> Stored = Spec.Indices;
  // Reordering needs a full Width x Height set of indices, as whole rows are copied by offset.
  // Without interlacing the indices are passed on whatever their count.
  if (Spec.Interlaced && Spec.Width > 0) {
    Stored.clear();
    for (uint32_t Row : InterlacedRowOrder(Spec.Height)) {
      Stored.insert(Stored.end(), Spec.Indices.begin() + (long)Row * Spec.Width,
                    Spec.Indices.begin() + (long)(Row + 1) * Spec.Width);
    }
  }
  int MinCodeSize = Spec.MinCodeSize;
  // Derived from the largest index used, not from the colour table: a maximum of 3 gives 2 bits, 4
  // gives 3. No pixels at all also gives 2.
  if (MinCodeSize == 0) {
    uint8_t Max = 0;
    for (uint8_t Index : Stored) {
      Max = std::max(Max, Index);
    }
    MinCodeSize = 2;
    while ((1u << MinCodeSize) <= Max) {
      MinCodeSize++;
    }
  }
  Out.push_back((uint8_t)MinCodeSize);
  std::vector<uint8_t> Blocks =
      SubBlocks(LzwEncode(Stored, MinCodeSize, Spec.Lzw), Spec.Lzw.SubBlockSizes);
  Out.insert(Out.end(), Blocks.begin(), Blocks.end());
  return *this;
}

GifWriter &GifWriter::Raw(const std::vector<uint8_t> &Bytes) {
  Out.insert(Out.end(), Bytes.begin(), Bytes.end());
  return *this;
}

GifWriter &GifWriter::Trailer() {
  Out.push_back(0x3B);
  return *this;
}

std::vector<uint8_t> GifWriter::Truncated(size_t Length) const {
  return std::vector<uint8_t>(Out.begin(), Out.begin() + (long)std::min(Length, Out.size()));
}

ImageSpec Solid(uint16_t Left, uint16_t Top, uint16_t Width, uint16_t Height, uint8_t Index) {
  ImageSpec Spec;
  Spec.Left = Left;
  Spec.Top = Top;
  Spec.Width = Width;
  Spec.Height = Height;
  // Widened before multiplying, because 65535 x 65535 overflows an int.
  Spec.Indices.assign((size_t)Width * Height, Index);
  return Spec;
}

// Colours must be 1 to 256: zero would divide by zero and larger remainders do not fit a byte.
// With 5 colours, pixel (2, 1) is (2 + 3) mod 5 = 0.
ImageSpec Pattern(uint16_t Left, uint16_t Top, uint16_t Width, uint16_t Height,
                  uint32_t Colours) {
  ImageSpec Spec = Solid(Left, Top, Width, Height, 0);
  for (uint32_t Y = 0; Y < Height; Y++) {
    for (uint32_t X = 0; X < Width; X++) {
      Spec.Indices[(size_t)Y * Width + X] = (uint8_t)((X + 3 * Y) % Colours);
    }
  }
  return Spec;
}

} // namespace giftest
