// Rebasing a 32-bit image for execution in place, on PE32 images crafted here byte
// by byte from the published PE/COFF layout (the test shares no offset with the
// tool), so a wrong field offset in the tool shows up as a wrong byte here.
#include "PeImage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fvpack::Bytes;

void Put(Bytes &B, std::size_t At, std::uint32_t Value, int Width) {
  for (int Index = 0; Index < Width; Index++) {
    B.at(At + Index) = static_cast<std::uint8_t>(Value >> (8 * Index));
  }
}
std::uint32_t Get(const Bytes &B, std::size_t At) {
  return B.at(At) | B.at(At + 1) << 8 | B.at(At + 2) << 16 | std::uint32_t{B.at(At + 3)} << 24;
}

// Layout of the crafted image: headers up to 0x200, .text 0x200..0x300, .reloc
// 0x300..0x400; file alignment = section alignment = 0x20, as our PEI images link.
constexpr std::size_t kPe = 0x40, kOptional = kPe + 24, kSections = kOptional + 224;
constexpr std::size_t kText = 0x200, kReloc = 0x300, kEnd = 0x400;

struct Block {
  std::uint32_t Page;
  std::vector<std::uint16_t> Entries; // type << 12 | offset
  std::uint32_t SizeOverride = 0;     // nonzero: the block's size field
};

struct Crafted {
  std::uint16_t Magic = 0x10B;
  std::uint32_t ImageBase = 0;
  std::uint32_t CheckSum = 0;
  std::uint32_t TextVirtualSize = 0x100;
  std::uint32_t TextRawPointer = kText;
  std::vector<Block> Blocks;
  std::uint32_t RelocSizeOverride = 0;

  Bytes Build() const {
    Bytes B(kEnd);
    for (std::size_t At = kText; At < kReloc; At++) {
      B[At] = static_cast<std::uint8_t>(At * 13 + 5); // code and data bytes
    }
    B[0] = 'M';
    B[1] = 'Z';
    Put(B, 0x3C, kPe, 4);
    Put(B, kPe, 0x00004550, 4);
    Put(B, kPe + 4, 0x14C, 2);          // i386
    Put(B, kPe + 6, 2, 2);              // sections
    Put(B, kPe + 20, 224, 2);           // optional header size
    Put(B, kPe + 22, 0x0102, 2);        // executable, 32-bit
    Put(B, kOptional, Magic, 2);
    Put(B, kOptional + 16, kText, 4);   // entry point
    Put(B, kOptional + 28, ImageBase, 4);
    Put(B, kOptional + 32, 0x20, 4);    // section alignment
    Put(B, kOptional + 36, 0x20, 4);    // file alignment
    Put(B, kOptional + 56, kEnd, 4);    // SizeOfImage
    Put(B, kOptional + 60, kText, 4);   // SizeOfHeaders
    Put(B, kOptional + 64, CheckSum, 4);
    Put(B, kOptional + 68, 11, 2);      // EFI boot service driver
    Put(B, kOptional + 92, 16, 4);      // data directories
    Bytes Table;
    for (const Block &Each : Blocks) {
      std::size_t At = Table.size();
      Table.resize(At + 8 + 2 * Each.Entries.size());
      Put(Table, At, Each.Page, 4);
      Put(Table, At + 4,
          Each.SizeOverride ? Each.SizeOverride : static_cast<std::uint32_t>(8 + 2 * Each.Entries.size()),
          4);
      for (std::size_t Index = 0; Index < Each.Entries.size(); Index++) {
        Put(Table, At + 8 + 2 * Index, Each.Entries[Index], 2);
      }
    }
    std::copy(Table.begin(), Table.end(), B.begin() + kReloc);
    Put(B, kOptional + 96 + 8 * 5, kReloc, 4);
    Put(B, kOptional + 96 + 8 * 5 + 4,
        RelocSizeOverride ? RelocSizeOverride : static_cast<std::uint32_t>(Table.size()), 4);
    auto Section = [&](std::size_t At, const char *Name, std::uint32_t VirtualSize,
                       std::uint32_t Rva, std::uint32_t RawSize, std::uint32_t RawPointer) {
      for (std::size_t Index = 0; Name[Index] != 0; Index++) {
        B[At + Index] = static_cast<std::uint8_t>(Name[Index]);
      }
      Put(B, At + 8, VirtualSize, 4);
      Put(B, At + 12, Rva, 4);
      Put(B, At + 16, RawSize, 4);
      Put(B, At + 20, RawPointer, 4);
    };
    Section(kSections, ".text", TextVirtualSize, kText, 0x100, TextRawPointer);
    Section(kSections + 40, ".reloc", 0x100, kReloc, 0x100, kReloc);
    return B;
  }
};

constexpr std::uint16_t HighLow(std::uint16_t Offset) { return 0x3000 | Offset; }
constexpr std::uint16_t Absolute(std::uint16_t Offset) { return Offset; }

// The PE checksum as the format defines it, written from its description: 16-bit
// words summed with the carry folded back in, the checksum field left out, plus the
// file length.
std::uint32_t ReferenceChecksum(const Bytes &B) {
  std::uint64_t Sum = 0;
  for (std::size_t At = 0; At < B.size(); At += 2) {
    if (At == kOptional + 64 || At == kOptional + 66) {
      continue;
    }
    Sum += B[At] | (At + 1 < B.size() ? B[At + 1] << 8 : 0);
  }
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<std::uint32_t>(Sum + B.size());
}

TEST(PeRebase, EveryHighLowFixupGetsTheDifferenceAndNothingElseMoves) {
  struct Case {
    const char *Name;
    std::uint32_t LinkedBase, NewBase;
  } Cases[] = {
      {"linked at 0, into the top of 4 GiB", 0, 0xFFF00480},
      {"linked elsewhere, moved down", 0x10000, 0xFFE10000},
      {"the same address: nothing changes", 0xFFF00000, 0xFFF00000},
  };
  // Fixups in two pages, one at the last dword of .text, with ABSOLUTE padding whose
  // offset points at bytes that must stay.
  const std::vector<std::size_t> Fixups = {0x204, 0x210, 0x2FC};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Crafted Image;
    Image.ImageBase = C.LinkedBase;
    Image.Blocks = {{0x200, {HighLow(0x004), HighLow(0x010), Absolute(0x020)}},
                    {0x2F0, {HighLow(0x00C), Absolute(0)}}};
    Bytes Before = Image.Build();
    Bytes After = Before;
    fvpack::RebaseImage(After, C.NewBase);
    EXPECT_EQ(Get(After, kOptional + 28), C.NewBase) << "ImageBase";
    for (std::size_t At = 0; At < Before.size(); At++) {
      if (At >= kOptional + 28 && At < kOptional + 32) {
        continue;
      }
      bool InFixup = false;
      for (std::size_t Fixup : Fixups) {
        InFixup = InFixup || (At >= Fixup && At < Fixup + 4);
      }
      if (!InFixup) {
        ASSERT_EQ(After[At], Before[At]) << "byte " << At << " moved";
      }
    }
    for (std::size_t Fixup : Fixups) {
      EXPECT_EQ(Get(After, Fixup), Get(Before, Fixup) + (C.NewBase - C.LinkedBase))
          << "fixup at " << Fixup;
    }
    EXPECT_EQ(Get(After, kOptional + 64), 0u) << "a zero checksum stays zero";
  }
}

TEST(PeRebase, ANonzeroChecksumStaysConsistent) {
  Crafted Image;
  Image.Blocks = {{0x200, {HighLow(0x8)}}};
  Bytes B = Image.Build();
  Put(B, kOptional + 64, ReferenceChecksum(B), 4);
  std::uint32_t Linked = Get(B, kOptional + 64);
  fvpack::RebaseImage(B, 0xFFF01000);
  EXPECT_NE(Get(B, kOptional + 64), Linked);
  EXPECT_EQ(Get(B, kOptional + 64), ReferenceChecksum(B));
}

TEST(PeRebase, AnImageThatCannotBeRebasedIsRefusedAndLeftAsItWas) {
  struct Case {
    const char *Name;
    Crafted Image;
    const char *Message; // part of the error
  };
  auto With = [](auto Change) {
    Crafted Image;
    Image.Blocks = {{0x200, {HighLow(0x4)}}};
    Change(Image);
    return Image;
  };
  const Case Cases[] = {
      {"DIR64 fixup", With([](Crafted &I) { I.Blocks[0].Entries.push_back(0xA008); }),
       "type 10"},
      {"HIGH fixup after a good one",
       With([](Crafted &I) { I.Blocks.push_back({0x240, {HighLow(0), 0x1004}}); }), "type 1"},
      {"fixup page past the image",
       With([](Crafted &I) { I.Blocks.push_back({0x1000, {HighLow(0)}}); }), "outside the image"},
      {"fixup whose dword crosses the image's end",
       With([](Crafted &I) { I.Blocks.push_back({0x3F0, {HighLow(0xE)}}); }), "outside the image"},
      {"block larger than the table",
       With([](Crafted &I) { I.Blocks[0].SizeOverride = 0x40; }), "outside the relocation table"},
      {"block smaller than its header",
       With([](Crafted &I) { I.Blocks[0].SizeOverride = 4; }), "outside the relocation table"},
      {"table cut inside a block header",
       With([](Crafted &I) { I.RelocSizeOverride = 14; }), "cut off"},
      {"table past the image", With([](Crafted &I) { I.RelocSizeOverride = 0x200; }),
       "outside the image"},
      {"PE32+ image", With([](Crafted &I) { I.Magic = 0x20B; }), "PE32+"},
      {"section not at its RVA in the file",
       With([](Crafted &I) { I.TextRawPointer = 0x220; }), "cannot run in place"},
      {"section needing zero-filled memory",
       With([](Crafted &I) { I.TextVirtualSize = 0x180; }), "cannot run in place"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Bytes Before = C.Image.Build();
    Bytes After = Before;
    try {
      fvpack::RebaseImage(After, 0xFFF00000);
      ADD_FAILURE() << "accepted";
    } catch (const fvpack::ImageError &Error) {
      EXPECT_NE(std::string(Error.what()).find(C.Message), std::string::npos) << Error.what();
    }
    EXPECT_EQ(After, Before) << "a refused image is left as it was";
  }
}

TEST(PeRebase, TruncatedHeadersAreRefusedNotRead) {
  Crafted Image;
  Image.Blocks = {{0x200, {HighLow(0x4)}}};
  Bytes Full = Image.Build();
  for (std::size_t Length : {std::size_t{0}, std::size_t{1}, std::size_t{0x3E}, kPe + 2,
                             kOptional + 20, kSections + 30}) {
    Bytes Cut(Full.begin(), Full.begin() + static_cast<std::ptrdiff_t>(Length));
    EXPECT_THROW(fvpack::RebaseImage(Cut, 0xFFF00000), fvpack::ImageError) << Length;
  }
  Bytes Stranger = Full;
  Put(Stranger, 0x3C, 0xFFFFFFF0, 4);
  EXPECT_THROW(fvpack::RebaseImage(Stranger, 0xFFF00000), fvpack::ImageError)
      << "PE header offset far past the end";
}

} // namespace
