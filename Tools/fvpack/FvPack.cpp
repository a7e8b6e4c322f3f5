#include "FvPack.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace fvpack {
namespace {

constexpr std::uint8_t kErased = 0xFF; // erase polarity 1

std::size_t AlignUp(std::size_t Value, std::size_t Alignment) {
  return (Value + Alignment - 1) / Alignment * Alignment;
}

void Put16(Bytes &Out, std::size_t At, std::uint16_t Value) {
  Out[At] = static_cast<std::uint8_t>(Value);
  Out[At + 1] = static_cast<std::uint8_t>(Value >> 8);
}
void Put24(Bytes &Out, std::size_t At, std::uint32_t Value) {
  for (int Index = 0; Index < 3; Index++) {
    Out[At + Index] = static_cast<std::uint8_t>(Value >> (8 * Index));
  }
}
void Put32(Bytes &Out, std::size_t At, std::uint32_t Value) {
  Put16(Out, At, static_cast<std::uint16_t>(Value));
  Put16(Out, At + 2, static_cast<std::uint16_t>(Value >> 16));
}
void Put64(Bytes &Out, std::size_t At, std::uint64_t Value) {
  Put32(Out, At, static_cast<std::uint32_t>(Value));
  Put32(Out, At + 4, static_cast<std::uint32_t>(Value >> 32));
}

std::uint8_t Sum8(const std::uint8_t *Data, std::size_t Length) {
  std::uint8_t Sum = 0;
  for (std::size_t Index = 0; Index < Length; Index++) {
    Sum = static_cast<std::uint8_t>(Sum + Data[Index]);
  }
  return Sum;
}

// Appends one section at the next 4-byte boundary of the file data; returns where
// its header went.
std::size_t AppendSection(Bytes &Data, std::uint8_t Type, const Bytes &Body) {
  Data.resize(AlignUp(Data.size(), pi::kSectionAlignment), 0);
  std::size_t Size = pi::kSectionHeaderSize + Body.size();
  if (Size > pi::kMaxFileSize) {
    throw std::runtime_error("section larger than the 24-bit size field");
  }
  std::size_t At = Data.size();
  Data.resize(At + pi::kSectionHeaderSize);
  Put24(Data, At, static_cast<std::uint32_t>(Size));
  Data[At + 3] = Type;
  Data.insert(Data.end(), Body.begin(), Body.end());
  return At;
}

// The smallest declarable file data alignment that is at least Wanted.
std::size_t DeclarableAlignment(std::size_t Wanted, std::uint8_t &Code) {
  for (std::size_t Index = 0; Index < pi::kFileDataAlignments.size(); Index++) {
    if (pi::kFileDataAlignments[Index] >= Wanted) {
      Code = static_cast<std::uint8_t>(Index);
      return pi::kFileDataAlignments[Index];
    }
  }
  throw std::runtime_error("image alignment above 64 KiB cannot be declared");
}

// Writes one FFS file header at At for a file of Size bytes whose data is already
// in place behind it.
void WriteFileHeader(Bytes &Volume, std::size_t At, const Guid &Name, std::uint8_t Type,
                     std::uint8_t Attributes, std::size_t Size) {
  std::copy(Name.begin(), Name.end(), Volume.begin() + At);
  Volume[At + 16] = 0; // header checksum: computed below over a zero field
  Volume[At + 17] = 0; // file checksum and state count as zero for the header checksum
  Volume[At + 18] = Type;
  Volume[At + 19] = Attributes;
  Put24(Volume, At + 20, static_cast<std::uint32_t>(Size));
  Volume[At + 23] = 0;
  Volume[At + 16] = static_cast<std::uint8_t>(0 - Sum8(&Volume[At], pi::kFileHeaderSize));
  Volume[At + 17] = (Attributes & pi::kFileAttribChecksum) != 0
                        ? static_cast<std::uint8_t>(0 - Sum8(&Volume[At + pi::kFileHeaderSize],
                                                             Size - pi::kFileHeaderSize))
                        : pi::kFixedChecksum;
  // With erase polarity 1 a state bit is set by programming it to 0.
  Volume[At + 23] = static_cast<std::uint8_t>(
      ~(pi::kFileHeaderConstruction | pi::kFileHeaderValid | pi::kFileDataValid));
}

std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Rebases the image at Data[At..] for Address, where it will lie (or, without Rebase,
// only checks that an image that cannot be moved lies where it is linked for); a
// refused image names its file.
void RebaseInPlace(Bytes &Data, std::size_t At, std::uint64_t Address, const std::string &Name, bool Rebase) {
  if (Address > UINT32_MAX) {
    throw std::runtime_error(Name + ": image address " + Hex(Address) +
                             " lies above 4 GiB, out of a 32-bit image's reach");
  }
  // The image is the PE32 section's body, whose header lies just before it.
  std::size_t Length = (Data[At - 4] | Data[At - 3] << 8 | Data[At - 2] << 16) -
                       pi::kSectionHeaderSize;
  Bytes Image(Data.begin() + static_cast<std::ptrdiff_t>(At),
              Data.begin() + static_cast<std::ptrdiff_t>(At + Length));
  try {
    if (!Rebase) {
      CheckMovable(Image, static_cast<std::uint32_t>(Address));
      return;
    }
    RebaseImage(Image, static_cast<std::uint32_t>(Address));
  } catch (const ImageError &Error) {
    throw std::runtime_error(Name + ": cannot rebase for " + Hex(Address) + ": " + Error.what());
  }
  std::copy(Image.begin(), Image.end(), Data.begin() + static_cast<std::ptrdiff_t>(At));
}

Bytes Utf16Name(const std::string &Name) {
  Bytes Out;
  for (char Character : Name) {
    Out.push_back(static_cast<std::uint8_t>(Character));
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

} // namespace

std::size_t PeSectionAlignment(const Bytes &Image) {
  try {
    return ReadPeHeaders(Image).SectionAlignment;
  } catch (const ImageError &) {
    return 0;
  }
}

FileInput ModuleFile(const fwdesc::Module &Module, Bytes Image) {
  FileInput File;
  File.Name = Module.FileGuid;
  File.UiName = Module.Name;
  Bytes Depex(Module.Depex.begin(), Module.Depex.end());
  if (Module.Type == fwdesc::ModuleType::Peim) {
    File.Type = pi::kFileTypePeim;
    // A PEI module runs in place from flash: its image must sit at its own section
    // alignment, as it was linked.
    File.ImageAlignment = PeSectionAlignment(Image);
    File.ExecuteInPlace = true;
    File.Sections.emplace_back(pi::kSectionPe32, std::move(Image));
    File.Sections.emplace_back(pi::kSectionPeiDepex, std::move(Depex));
  } else {
    // The framework SMM drivers of this board are loaded by the DXE dispatcher like
    // any driver and have the SMM core copy them into SMRAM themselves.
    File.Type = pi::kFileTypeDriver;
    File.Sections.emplace_back(pi::kSectionPe32, std::move(Image));
    File.Sections.emplace_back(pi::kSectionDxeDepex, std::move(Depex));
  }
  return File;
}

FileInput LogoFile(Bytes Gif, const Guid &Name) {
  FileInput File;
  File.Name = Name;
  File.Type = pi::kFileTypeFreeform;
  File.UiName = "AnimatedLogo";
  File.Sections.emplace_back(pi::kSectionRaw, std::move(Gif));
  return File;
}

Bytes BuildVolume(const std::vector<FileInput> &Files, const VolumeOptions &Options,
                  std::vector<Placement> *Map) {
  if (Options.BlockSize == 0 || Options.BlockSize % pi::kFileAlignment != 0) {
    throw std::runtime_error("block size must be a non-zero multiple of 8");
  }
  const std::size_t HeaderLength = pi::kFvHeaderFixedSize + 2 * 8; // one block-map entry
  Bytes Volume(HeaderLength, 0);
  std::size_t VolumeAlignment = pi::kFileAlignment;

  for (const FileInput &File : Files) {
    // The file data: sections at 4-byte boundaries; before an aligned PE32 section a
    // RAW pad section puts the image on its boundary (the file data itself is
    // aligned to the declared alignment, a multiple of the image's).
    Bytes Data;
    std::vector<std::size_t> Images; // where each PE32 section's image starts in Data
    std::uint8_t AlignmentCode = 0;
    std::size_t DataAlignment = pi::kFileAlignment;
    if (File.ImageAlignment > pi::kSectionHeaderSize) {
      DataAlignment = DeclarableAlignment(File.ImageAlignment, AlignmentCode);
    }
    for (const auto &[Type, Body] : File.Sections) {
      if (Type == pi::kSectionPe32 && File.ImageAlignment > pi::kSectionHeaderSize) {
        std::size_t Header = AlignUp(Data.size(), pi::kSectionAlignment);
        std::size_t Pad = (File.ImageAlignment - (Header + pi::kSectionHeaderSize) %
                                                     File.ImageAlignment) %
                          File.ImageAlignment;
        if (Pad != 0 && Pad < pi::kSectionHeaderSize) {
          Pad += File.ImageAlignment; // a pad section needs room for its own header
        }
        if (Pad != 0) {
          AppendSection(Data, pi::kSectionRaw, Bytes(Pad - pi::kSectionHeaderSize, 0));
        }
      }
      std::size_t Header = AppendSection(Data, Type, Body);
      if (Type == pi::kSectionPe32) {
        Images.push_back(Header + pi::kSectionHeaderSize);
      }
    }
    if (!File.UiName.empty()) {
      AppendSection(Data, pi::kSectionUserInterface, Utf16Name(File.UiName));
    }
    std::size_t Size = pi::kFileHeaderSize + Data.size();
    if (Size > pi::kMaxFileSize) {
      throw std::runtime_error("file " + File.UiName + " larger than the 24-bit size field");
    }

    // Where the file goes: its header on an 8-byte boundary, its data on its declared
    // alignment; a pad file fills a gap (at least a header's worth).
    std::size_t At = AlignUp(Volume.size(), pi::kFileAlignment);
    if ((At + pi::kFileHeaderSize) % DataAlignment != 0) {
      std::size_t Pad = At;
      At = AlignUp(Pad + 2 * pi::kFileHeaderSize, DataAlignment) - pi::kFileHeaderSize;
      Volume.resize(At, kErased);
      WriteFileHeader(Volume, Pad, Guid{}, pi::kFileTypePad, 0, At - Pad);
    }
    std::size_t DataAt = At + pi::kFileHeaderSize;
    if (File.ExecuteInPlace && Options.Address) {
      for (std::size_t Image : Images) {
        RebaseInPlace(Data, Image, *Options.Address + DataAt + Image, File.UiName, Options.Rebase);
      }
    }
    Placement Where{File.Name, File.Type, File.UiName, At, Size, {}};
    for (std::size_t Image : Images) {
      Where.Images.push_back(DataAt + Image);
    }
    if (Map != nullptr) {
      Map->push_back(std::move(Where));
    }
    Volume.resize(At, kErased);
    Volume.resize(DataAt, 0);
    Volume.insert(Volume.end(), Data.begin(), Data.end());
    WriteFileHeader(Volume, At, File.Name, File.Type,
                    static_cast<std::uint8_t>(AlignmentCode << pi::kFileAttribDataAlignmentShift |
                                              pi::kFileAttribChecksum),
                    Size);
    VolumeAlignment = std::max(VolumeAlignment, DataAlignment);
  }

  std::size_t Length = AlignUp(std::max(Volume.size(), HeaderLength), Options.BlockSize);
  if (Options.Size != 0) {
    if (Options.Size % Options.BlockSize != 0) {
      throw std::runtime_error("volume size " + Hex(Options.Size) + " is not a whole number of " +
                               Hex(Options.BlockSize) + "-byte blocks");
    }
    if (Options.Size < Volume.size()) {
      throw std::runtime_error("the files need " + Hex(Volume.size()) +
                               " bytes, more than the volume's " + Hex(Options.Size));
    }
    Length = Options.Size;
  }
  Volume.resize(Length, kErased);

  // The volume header; its checksum makes the 16-bit words of the header sum to 0.
  std::fill(Volume.begin(), Volume.begin() + HeaderLength, 0);
  Guid FileSystem = *fwdesc::ParseGuid(kFileSystem2Guid);
  std::copy(FileSystem.begin(), FileSystem.end(), Volume.begin() + 16);
  Put64(Volume, 32, Length);
  Put32(Volume, 40, pi::kFvSignature);
  std::uint32_t Log2Alignment = 0;
  while ((std::size_t{1} << Log2Alignment) < VolumeAlignment) {
    Log2Alignment++;
  }
  Put32(Volume, 44,
        pi::kFvbReadDisabledCap | pi::kFvbReadEnabledCap | pi::kFvbReadStatus |
            pi::kFvbStickyWrite | pi::kFvbMemoryMapped | pi::kFvbErasePolarity |
            Log2Alignment << pi::kFvbAlignmentShift);
  Put16(Volume, 48, static_cast<std::uint16_t>(HeaderLength));
  Put16(Volume, 52, 0); // no extended header
  Volume[55] = pi::kFvRevision;
  Put32(Volume, 56, static_cast<std::uint32_t>(Length / Options.BlockSize));
  Put32(Volume, 60, static_cast<std::uint32_t>(Options.BlockSize));
  // 64..71: the terminating zero entry of the block map.
  SealVolumeHeader(Volume);
  return Volume;
}

void SealVolumeHeader(Bytes &Volume) {
  const std::size_t HeaderLength = Volume.size() >= 50 ? (Volume[48] | Volume[49] << 8) : 0;
  if (HeaderLength < 52 || HeaderLength > Volume.size()) {
    throw std::runtime_error("no volume header to seal");
  }
  Put16(Volume, 50, 0);
  std::uint16_t Sum = 0;
  for (std::size_t At = 0; At + 1 < HeaderLength; At += 2) {
    Sum = static_cast<std::uint16_t>(Sum + (Volume[At] | Volume[At + 1] << 8));
  }
  Put16(Volume, 50, static_cast<std::uint16_t>(0 - Sum));
}

FlashLayout LayoutOf(const fwdesc::Board &Board) {
  return {Board.FlashBase,   Board.FlashSize,    Board.NvramOffset,
          Board.NvramSize,   Board.VolumeOffset, Board.VolumeSize};
}

void CheckFlashLayout(const FlashLayout &Layout, std::size_t BlockSize) {
  struct Area {
    const char *Name;
    std::uint64_t Offset, Size;
  } Areas[] = {{"NVRAM area", Layout.NvramOffset, Layout.NvramSize},
               {"module volume", Layout.VolumeOffset, Layout.VolumeSize}};
  if (Layout.Size == 0 || Layout.Base + Layout.Size > (std::uint64_t{1} << 32)) {
    throw std::runtime_error("flash part " + Hex(Layout.Base) + " + " + Hex(Layout.Size) +
                             " does not end at or below 4 GiB");
  }
  for (const Area &A : Areas) {
    if (A.Size == 0 || A.Offset > Layout.Size || A.Size > Layout.Size - A.Offset) {
      throw std::runtime_error(std::string(A.Name) + " at " + Hex(A.Offset) + " (" + Hex(A.Size) +
                               " bytes) lies outside the " + Hex(Layout.Size) + "-byte part");
    }
    if (A.Offset % BlockSize != 0 || A.Size % BlockSize != 0) {
      throw std::runtime_error(std::string(A.Name) + " at " + Hex(A.Offset) + " (" + Hex(A.Size) +
                               " bytes) is not whole " + Hex(BlockSize) + "-byte blocks");
    }
  }
  if (Areas[0].Offset < Areas[1].Offset + Areas[1].Size &&
      Areas[1].Offset < Areas[0].Offset + Areas[0].Size) {
    throw std::runtime_error("the NVRAM area and the module volume overlap: an NVRAM erase "
                             "would reach the modules");
  }
}

FlashImage BuildFlash(const std::vector<FileInput> &Files, const FlashLayout &Layout, bool Rebase,
                      std::size_t BlockSize) {
  CheckFlashLayout(Layout, BlockSize);
  VolumeOptions Options;
  Options.BlockSize = BlockSize;
  Options.Size = Layout.VolumeSize;
  Options.Address = Layout.Base + Layout.VolumeOffset;
  Options.Rebase = Rebase;
  FlashImage Out;
  Out.Volume = BuildVolume(Files, Options, &Out.Files);
  // Erased flash everywhere else, the NVRAM area included.
  Out.Flash.assign(Layout.Size, kErased);
  std::copy(Out.Volume.begin(), Out.Volume.end(),
            Out.Flash.begin() + static_cast<std::ptrdiff_t>(Layout.VolumeOffset));
  return Out;
}

} // namespace fvpack
