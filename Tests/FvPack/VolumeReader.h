// A reader of the test's own for fvpack's volumes: it knows the firmware file system
// only from its published numbers and shares no constant with the tool, so a wrong
// constant there shows up here.
#pragma once

#include "FvPack.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace volreader {

using fvpack::Bytes;

std::uint32_t Le(const Bytes &B, std::size_t At, int Width);

struct Section {
  std::size_t Offset; // of the header, from the volume start
  std::uint8_t Type;
  Bytes Data;
};

struct File {
  std::size_t Offset;
  std::string Name;
  std::uint8_t Type, Attributes, State, FileChecksum;
  std::size_t Size;
  bool HeaderSumsToZero, DataSumsToZero;
  std::vector<Section> Sections;
};

struct Volume {
  std::size_t Length, HeaderLength;
  std::uint32_t Attributes;
  std::vector<File> Files; // pad files included
};

// Reads a volume of the firmware file system 2 with erase polarity 1; every fault is
// a test failure.
Volume Parse(const Bytes &B);

// The text of a user-interface section (ASCII names).
std::string Utf16(const Bytes &Data);

// The board's module of that name (throws when there is none).
const fwdesc::Module &Module(std::string_view Name);

// The layout every module file must have, whatever else the volume holds. Image is
// the image as linked; for a PEI module in a volume at Address it must lie rebased
// for where it lies.
void ExpectModuleFile(const File &F, const fwdesc::Module &Entry, const Bytes &Image,
                      std::optional<std::uint64_t> Address = std::nullopt);

} // namespace volreader
