/*
 * Reads a firmware volume back from its raw bytes and raises test failures along the way, so a
 * parse is also a check. Parse goes through the header and block map, then from file to file and
 * through their sections until it meets erased space, and returns what it found. ExpectModuleFile
 * takes one such file and holds it against a module's description and input image. Most mismatches
 * are recorded and reading goes on, but a file or section size that leads out of bounds ends that
 * walk.
 */
#include "VolumeReader.h"

#include <stdexcept>

namespace volreader {

// Reads little-endian by starting at the highest byte: 12 34 56 with Width 3 gives 0x563412. Width
// may be at most 4, and at() throws when the field runs past the end.
std::uint32_t Le(const Bytes &B, std::size_t At, int Width) {
  std::uint32_t Value = 0;
  for (int Index = Width - 1; Index >= 0; Index--) {
    Value = Value << 8 | B.at(At + Index);
  }
  return Value;
}


Volume Parse(const Bytes &B) {
  Volume V;
  for (int Index = 0; Index < 16; Index++) {
    EXPECT_EQ(B.at(Index), 0) << "zero vector byte " << Index;
  }
  std::array<std::uint8_t, 16> Fs2;
  std::copy(B.begin() + 16, B.begin() + 32, Fs2.begin());
  EXPECT_EQ(fwdesc::FormatGuid(Fs2), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  V.Length = Le(B, 32, 4) | static_cast<std::size_t>(Le(B, 36, 4)) << 32;
  EXPECT_EQ(V.Length, B.size());
  EXPECT_EQ(Le(B, 40, 4), 0x4856465Fu) << "signature _FVH";
  V.Attributes = Le(B, 44, 4);
  V.HeaderLength = Le(B, 48, 2);
  EXPECT_EQ(Le(B, 52, 2), 0u) << "no extended header";
  EXPECT_EQ(B.at(54), 0) << "reserved";
  EXPECT_EQ(B.at(55), 2) << "revision";
  std::uint16_t Sum = 0;
  // The sum includes the checksum field itself, so a valid header adds up to 0 modulo 65536.
  for (std::size_t At = 0; At < V.HeaderLength; At += 2) {
    Sum = static_cast<std::uint16_t>(Sum + Le(B, At, 2));
  }
  EXPECT_EQ(Sum, 0) << "header checksum";
  // Block map: entries up to the zero entry; they must cover the volume.
  std::size_t Covered = 0, At = 56;
  // An entry is a block count and a block length: 16 blocks of 4096 cover 65536 bytes. The walk
  // ends when both are zero.
  while (Le(B, At, 4) != 0 || Le(B, At + 4, 4) != 0) {
    Covered += static_cast<std::size_t>(Le(B, At, 4)) * Le(B, At + 4, 4);
    At += 8;
  }
  EXPECT_EQ(At + 8, V.HeaderLength) << "block map ends the header";
  EXPECT_EQ(Covered, V.Length) << "block map covers the volume";

  At = (V.HeaderLength + 7) & ~std::size_t{7};
  while (At + 24 <= B.size()) {
    // A file header takes 24 bytes, and 24 bytes of 0xFF in its place mean that no file was
    // written here.
    bool Erased = true;
    for (std::size_t Index = 0; Index < 24; Index++) {
      Erased = Erased && B[At + Index] == 0xFF;
    }
    if (Erased) {
      break; // free space from here on
    }
    File F;
    F.Offset = At;
    std::array<std::uint8_t, 16> Name;
    std::copy(B.begin() + At, B.begin() + At + 16, Name.begin());
    F.Name = fwdesc::FormatGuid(Name);
    F.Type = B[At + 18];
    F.Attributes = B[At + 19];
    F.Size = Le(B, At + 20, 3);
    F.State = B[At + 23];
    F.FileChecksum = B[At + 17];
    // The size includes the 24-byte header. Without this stop a size of 0 would leave At where it
    // is and the loop would never end.
    if (F.Size < 24 || At + F.Size > B.size()) {
      ADD_FAILURE() << "file at " << At << " has size " << F.Size;
      break;
    }
    // DataSum starts from the stored checksum, so intact data brings it to 0. That holds for files
    // with attribute 0x40; others carry a fixed value there instead.
    std::uint8_t HeaderSum = 0, DataSum = F.FileChecksum;
    for (std::size_t Index = 0; Index < 24; Index++) {
      HeaderSum = static_cast<std::uint8_t>(HeaderSum + B[At + Index]);
    }
    // The header checksum counts the file checksum and the state as zero.
    HeaderSum = static_cast<std::uint8_t>(HeaderSum - F.FileChecksum - F.State);
    F.HeaderSumsToZero = HeaderSum == 0;
    for (std::size_t Index = 24; Index < F.Size; Index++) {
      DataSum = static_cast<std::uint8_t>(DataSum + B[At + Index]);
    }
    F.DataSumsToZero = DataSum == 0;
    if (F.Type != 0xF0) { // a pad file holds no sections
      std::size_t S = At + 24;
      while (S + 4 <= At + F.Size) {
        std::size_t Size = Le(B, S, 3);
        if (Size < 4 || S + Size > At + F.Size) {
          ADD_FAILURE() << "section at " << S << " has size " << Size;
          break;
        }
        F.Sections.push_back({S, B[S + 3], Bytes(B.begin() + S + 4, B.begin() + S + Size)});
        // The next section starts on a multiple of 4: one of 18 bytes at 128 ends at 146, so the
        // next is at 148.
        S = (S + Size + 3) & ~std::size_t{3};
      }
    }
    V.Files.push_back(F);
    At = (At + F.Size + 7) & ~std::size_t{7};
  }
  // Also covers a tail shorter than a file header, which the loop above doesn't look at.
  for (std::size_t Rest = At; Rest < B.size(); Rest++) {
    if (B[Rest] != 0xFF) {
      ADD_FAILURE() << "free space at " << Rest << " is not erased";
      break;
    }
  }
  return V;
}

// Keeps the low byte of each code unit, which suits ASCII names. The terminating zero stays in the
// result, so callers compare against a name with '\0' appended.
std::string Utf16(const Bytes &Data) {
  std::string Out;
  for (std::size_t Index = 0; Index + 1 < Data.size(); Index += 2) {
    Out += static_cast<char>(Data[Index]);
  }
  return Out;
}

const fwdesc::Module &Module(std::string_view Name) {
  const fwdesc::Module *Entry = fwdesc::BuiltInBoard().Find(Name);
  if (Entry == nullptr) {
    throw std::runtime_error("no module " + std::string(Name));
  }
  return *Entry;
}

// Address is where the volume starts in memory. With it, a PEI module's image is expected rebased
// to its place; without it, or for a driver, the image must match the input byte for byte.
void ExpectModuleFile(const File &F, const fwdesc::Module &Entry, const Bytes &Image,
                      std::optional<std::uint64_t> Address) {
  SCOPED_TRACE(Entry.Name);
  bool Pei = Entry.Type == fwdesc::ModuleType::Peim;
  EXPECT_EQ(F.Name, fwdesc::FormatGuid(Entry.FileGuid));
  EXPECT_EQ(F.Type, Pei ? 0x06 : 0x07) << "PEIM or DRIVER";
  EXPECT_EQ(F.Offset % 8, 0u);
  EXPECT_TRUE(F.HeaderSumsToZero);
  EXPECT_TRUE(F.Attributes & 0x40) << "data checksum present";
  EXPECT_TRUE(F.DataSumsToZero);
  EXPECT_EQ(F.State, 0xF8) << "construction, header valid, data valid, with erase polarity 1";

  // Works on a copy so that a leading pad section can be removed, leaving image, dependency and
  // name at indexes 0 to 2.
  std::vector<Section> Sections = F.Sections;
  for (const Section &S : Sections) {
    EXPECT_EQ((S.Offset - F.Offset - 24) % 4, 0u) << "section alignment";
  }
  // A RAW pad section may precede the image of a module that runs in place.
  if (!Sections.empty() && Sections.front().Type == 0x19) {
    EXPECT_TRUE(Pei) << "only in-place images are padded";
    Sections.erase(Sections.begin());
  }
  ASSERT_EQ(Sections.size(), 3u);
  EXPECT_EQ(Sections[0].Type, 0x10) << "PE32";
  // Section offsets count from the start of the volume, and the 4-byte section header comes before
  // the image.
  std::size_t ImageAt = Sections[0].Offset + 4;
  Bytes Want = Image;
  if (Pei && Address) {
    fvpack::RebaseImage(Want, static_cast<std::uint32_t>(*Address + ImageAt));
    std::size_t Pe = Le(Want, 0x3C, 4);
    // Reads ImageBase directly, 28 bytes into the optional header, because Want comes from the
    // tool's own RebaseImage and would share its mistakes.
    EXPECT_EQ(Le(Sections[0].Data, Pe + 24 + 28, 4), *Address + ImageAt)
        << "ImageBase is the address where the image lies";
  }
  EXPECT_TRUE(Sections[0].Data == Want) << "the image, rebased where it runs in place";
  EXPECT_EQ(Sections[1].Type, Pei ? 0x1B : 0x13) << "PEI or DXE dependency";
  EXPECT_EQ(Sections[1].Data, Bytes(Entry.Depex.begin(), Entry.Depex.end()))
      << "the description's expression";
  EXPECT_EQ(Sections[2].Type, 0x15) << "user interface";
  EXPECT_EQ(Utf16(Sections[2].Data), Entry.Name + '\0');
  if (Pei) {
    // In place: the image on its own section alignment, the file data on the
    // declared alignment (code 2 of bits 5..3: 128 bytes) that the volume keeps.
    std::size_t Alignment = fvpack::PeSectionAlignment(Image);
    EXPECT_EQ(ImageAt % Alignment, 0u) << "image at " << ImageAt;
    EXPECT_EQ((F.Attributes >> 3) & 7, 2) << "declared data alignment 128";
    EXPECT_EQ((F.Offset + 24) % 128, 0u) << "file data on its declared alignment";
  }
}

} // namespace volreader
