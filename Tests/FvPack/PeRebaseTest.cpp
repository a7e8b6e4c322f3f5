// Rebasing a 32-bit image for execution in place, on PE32 images crafted here byte
// by byte from the published PE/COFF layout (the test shares no offset with the
// tool), so a wrong field offset in the tool shows up as a wrong byte here.
#include "CraftedPe.h"
#include "PeImage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fvpack::Bytes;
using namespace crafted;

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
      // Its fixups are gone: rewriting ImageBase alone would leave every absolute
      // address pointing at the link-time base.
      {"relocations stripped, linked elsewhere",
       With([](Crafted &I) {
         I.Characteristics |= 0x0001;
         I.Blocks.clear();
       }),
       "relocations were stripped"},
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

TEST(PeRebase, AnImageWithoutRelocationsIsAcceptedOnlyWhereItIsLinked) {
  Crafted Stripped;
  Stripped.Characteristics |= 0x0001;
  Stripped.ImageBase = 0xFFF00000;
  const Bytes Image = Stripped.Build();
  Bytes After = Image;
  EXPECT_NO_THROW(fvpack::CheckMovable(Image, 0xFFF00000));
  EXPECT_NO_THROW(fvpack::RebaseImage(After, 0xFFF00000));
  EXPECT_EQ(After, Image);
  EXPECT_THROW(fvpack::CheckMovable(Image, 0xFFF00480), fvpack::ImageError);
  // An image that keeps its (empty) relocation information has no absolute address
  // to fix: it may move.
  Crafted NoFixups;
  EXPECT_NO_THROW(fvpack::CheckMovable(NoFixups.Build(), 0xFFF00480));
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
