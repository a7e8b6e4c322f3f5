// The runner's images: reading and checking the shipping image files, loading an image
// into guest memory (relocated) or where it lies in flash (a PEIM runs in place, and
// one that was not rebased for its address is refused naming the fixup).
#include "EfiRunner.h"

#include "GuestMemory.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unicorn/unicorn.h>

namespace emu {

namespace fs = std::filesystem;

namespace {

// The shipping image file an image came from: the file itself, or for one in flash the
// image beside its link map (the debugger and coverage find the debug image from it).
std::string ShippingFile(const sim::ImageSource &Source) {
  if (!Source.InFlash()) {
    return Source.Path;
  }
  const std::string &Map = Source.MapPath;
  return Map.size() > 4 && Map.compare(Map.size() - 4, 4, ".map") == 0 ? Map.substr(0, Map.size() - 4) + ".efi"
                                                                       : std::string();
}

} // namespace

bool EfiRunner::LoadImage(const std::string &Name, const sim::ImageSource &Source,
                          const std::string &EntrySymbol, sim::LoadedImage &Out) {
  std::vector<uint8_t> Bytes;
  std::string MapPath = Source.MapPath;
  const std::string What = Source.Describe();
  const ImageFile *File = nullptr;
  if (Source.InFlash()) {
    const uint8_t *Host = HostBytes(Source.FlashAddress, Source.FlashSize, false);
    if (Host == nullptr || Source.FlashSize == 0) {
      throw std::runtime_error("image " + Name + " at " + What + " lies outside the flash");
    }
    Bytes.assign(Host, Host + Source.FlashSize);
  } else {
    const std::string &Path = Source.Path;
    if (Path.size() < 4 || Path.compare(Path.size() - 4, 4, ".efi") != 0) {
      return false;
    }
    File = &ReadImage(Path);
  }
  PeImage Parsed;
  if (File == nullptr) {
    Parsed = ParsePe(std::move(Bytes));
  }
  const PeImage &Pe = File != nullptr ? File->Pe : Parsed;
  bool Ia32 = Pe.Machine == 0x14C && !Pe.Pe32Plus;
  if (!Ia32 && !(Pe.Machine == 0x8664 && Pe.Pe32Plus)) {
    throw std::runtime_error("image " + What + " is neither IA32 PE32 nor X64 PE32+");
  }
  if (Ia32 && Source.InFlash()) {
    return LoadInPlace(Name, Source, Pe, EntrySymbol, Out);
  }
  if (!Ia32) {
    // Before any 64-bit image sees a table: every function in it declares its arguments.
    std::vector<std::string> Undeclared = UndeclaredServices();
    if (!Undeclared.empty()) {
      throw std::logic_error("emulator: host functions handed to images without a declaration: " + Undeclared[0]);
    }
  }
  Image I;
  I.Name = Name;
  I.Path = ShippingFile(Source);
  I.Ia32 = Ia32;
  // The SMM core names the copy it loads into SMRAM "<image>(SMRAM)".
  I.Smram = !Ia32 && Name.size() > 7 && Name.compare(Name.size() - 7, 7, "(SMRAM)") == 0;
  I.Size = PageRound(Pe.SizeOfImage);
  // An image loaded again after a rollback goes where it went before, when nothing
  // holds that place now: its mapping and translated code are reused.
  std::string Place = What + (I.Smram ? "\nSMRAM" : "");
  auto Before = Placed.find(Place);
  bool Free = Before != Placed.end();
  for (const Image &Other : Images) {
    Free = Free && !(Other.Base < Before->second + I.Size && Before->second < Other.Base + Other.Size);
  }
  I.Base = Free ? Before->second : Allocate(I.Size, I.Smram);
  Placed[Place] = I.Base;
  LoadPe(Pe, reinterpret_cast<uint8_t *>(I.Base), I.Base);
  I.Symbols = File != nullptr ? File->Symbols : ReadLinkMap(MapPath, Pe.PreferredBase);
  CheckEntrySymbol(I, Pe, EntrySymbol, What, Source.InFlash());
  Machine &Cpu = Ia32 ? *Cpu32 : I.Smram ? *CpuSmm : *Cpu64;
  bool Reuse = false;
  for (auto It = Mapped.begin(); It != Mapped.end();) {
    if (It->first < I.Base + I.Size && I.Base < It->first + It->second.Size) {
      if (It->first == I.Base && It->second.Size == I.Size && It->second.What == What &&
          It->second.Cpu == &Cpu) {
        Reuse = true;
        ++It;
        continue;
      }
      It->second.Cpu->Unmap(It->first, It->second.Size);
      It->second.Cpu->ForgetCode();
      It = Mapped.erase(It);
    } else {
      ++It;
    }
  }
  if (Reuse) {
    // Mapped with these permissions by the load before the rollback.
  } else if (Ia32 || Pe.SectionAlignment < kPage) {
    // Executed in place: the whole image is flash, read and run but never written.
    Cpu.Map(I.Base, I.Size, UC_PROT_READ | UC_PROT_EXEC);
  } else {
    Cpu.Map(I.Base, I.Size, UC_PROT_READ);
    for (const PeSection &S : Pe.Sections) {
      uint64_t Span = PageRound(std::max(S.VirtualSize, S.RawSize));
      if (Span == 0) {
        continue;
      }
      uint32_t Perms = UC_PROT_READ | (S.Writable() ? UC_PROT_WRITE : 0) |
                       (S.Executable() ? UC_PROT_EXEC : 0);
      Cpu.Protect(I.Base + S.Rva, std::min<uint64_t>(Span, I.Size - S.Rva), Perms);
    }
  }
  Mapped[I.Base] = {I.Size, What, &Cpu};
  Images.push_back(std::move(I));
  Finish(Cpu, Images.back(), Pe, Name, Source, Out);
  return true;
}

// A map that names another symbol at the entry point is not this image's: a file's is
// an error in the build; for an image from a flash image someone else built, the
// symbols are dropped and the image runs without them.
void EfiRunner::CheckEntrySymbol(Image &I, const PeImage &Pe, const std::string &EntrySymbol,
                                 const std::string &What, bool Lenient) {
  auto Entry = I.Symbols.find(Pe.EntryRva);
  if (I.Symbols.empty() || EntrySymbol.empty() ||
      (Entry != I.Symbols.end() && EfiRunner::PlainName(Entry->second) == EntrySymbol)) {
    return;
  }
  if (!Lenient) {
    throw std::runtime_error("image " + What + " does not enter at " + EntrySymbol);
  }
  I.Symbols.clear();
}

void EfiRunner::Finish(Machine &Cpu, const Image &I, const PeImage &Pe, const std::string &Name,
                       const sim::ImageSource &Source, sim::LoadedImage &Out) {
  for (const auto &[Rva, Symbol] : I.Symbols) {
    if (EfiRunner::PlainName(Symbol) == "DeadLoop" || EfiRunner::PlainName(Symbol) == "HaltLoop") {
      Loops[I.Base + Rva] = EfiRunner::PlainName(Symbol);
      Cpu.AddIntercept(I.Base + Rva);
    }
  }
  EntryPoints.insert(I.Base + Pe.EntryRva);
  Out = sim::LoadedImage{};
  Out.Name = Name;
  Out.Path = Source.Describe();
  Out.Entry = reinterpret_cast<void *>(I.Base + Pe.EntryRva);
  Out.Base = reinterpret_cast<const void *>(I.Base);
}

namespace {

// The rva of the base relocation whose bytes hold Rva, read from the relocation table
// of a laid-out image; Rva itself when none does.
uint64_t FixupHolding(const std::vector<uint8_t> &Image, uint32_t Table, uint32_t Size, uint64_t Rva) {
  for (uint64_t At = Table, End = (uint64_t)Table + Size; End <= Image.size() && End - At >= 8;) {
    uint32_t Page, BlockSize;
    std::memcpy(&Page, Image.data() + At, 4);
    std::memcpy(&BlockSize, Image.data() + At + 4, 4);
    if (BlockSize < 8 || BlockSize > End - At) {
      break;
    }
    for (uint32_t Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
      uint16_t Word;
      std::memcpy(&Word, Image.data() + At + Entry, 2);
      unsigned Width = Word >> 12 == 3 ? 4 : Word >> 12 == 10 ? 8 : 0; // HIGHLOW, DIR64
      uint64_t Target = (uint64_t)Page + (Word & 0xFFF);
      if (Width != 0 && Target <= Rva && Rva < Target + Width) {
        return Target;
      }
    }
    At += BlockSize;
  }
  return Rva;
}

} // namespace

// The rva of the first base relocation whose bytes in Flash differ from the image as
// loaded for its address in Loaded: the fixup itself, not the first byte that differs
// inside it. Blocks that run past the relocation directory or the image end the walk.
std::optional<uint32_t> EfiRunner::FirstUnappliedFixup(const PeImage &Pe, const uint8_t *Loaded,
                                                       const uint8_t *Flash) {
  const uint64_t End = (uint64_t)Pe.RelocRva + Pe.RelocSize;
  if (End > Pe.SizeOfImage) {
    return std::nullopt;
  }
  for (uint64_t Block = Pe.RelocRva; Block + 8 <= End;) {
    uint32_t Page = Get32((uint64_t)(uintptr_t)(Loaded + Block)), Size = Get32((uint64_t)(uintptr_t)(Loaded + Block + 4));
    if (Size < 8 || Block + Size > End) {
      break;
    }
    for (uint64_t Entry = Block + 8; Entry + 2 <= Block + Size; Entry += 2) {
      const uint16_t Value = Get16((uint64_t)(uintptr_t)(Loaded + Entry));
      const unsigned Type = Value >> 12, Width = Type == 3 ? 4 : Type == 10 ? 8 : 0;
      const uint64_t At = (uint64_t)Page + (Value & 0xFFF);
      if (Width != 0 && At + Width <= Pe.SizeOfImage && std::memcmp(Loaded + At, Flash + At, Width) != 0) {
        return (uint32_t)At;
      }
    }
    Block += Size;
  }
  return std::nullopt;
}

// A PEIM runs where it lies in flash: the core neither copies nor relocates it, so what
// lies there must be what a loader would make of the image at that address: sections
// at their file offsets, no zero-filled memory, every base relocation already applied
// (linked or rebased for that address; an image without fixups runs anywhere).
// Anything else would run with absolute addresses wrong: it is refused before its
// first instruction, naming the first fixup not applied.
bool EfiRunner::LoadInPlace(const std::string &Name, const sim::ImageSource &Source, const PeImage &Pe,
                            const std::string &EntrySymbol, sim::LoadedImage &Out) {
  const uint64_t Base = Source.FlashAddress;
  auto Refuse = [&](const std::string &Why) {
    std::string Line = Name + " at " + Hex(Base) + " in flash: " + Why +
                       "; a PEIM runs in place and the core does not relocate it";
    FaultLines.push_back(Line);
    throw std::runtime_error(Line);
  };
  for (const PeSection &S : Pe.Sections) {
    if (S.RawSize != 0 && S.Rva != S.RawOffset) {
      Refuse("section " + S.Name + " at rva " + Hex(S.Rva) + " lies at file offset " + Hex(S.RawOffset));
    }
    if (S.VirtualSize > S.RawSize) {
      Refuse("section " + S.Name + " needs zero-filled memory past its bytes");
    }
  }
  const uint8_t *InFlash = HostBytes(Base, Pe.SizeOfImage, false);
  if (InFlash == nullptr) {
    Refuse("its " + std::to_string(Pe.SizeOfImage) + " bytes run past the end of flash");
  }
  std::vector<uint8_t> Loaded(Pe.SizeOfImage);
  try {
    LoadPe(Pe, Loaded.data(), Base);
  } catch (const std::runtime_error &E) {
    Refuse(E.what());
  }
  if (Pe.PreferredBase != Base) {
    // The image base is the address the core runs it at: one that says otherwise is
    // refused even where nothing would move (no fixups, or all of them applied).
    std::string Why = "linked for " + Hex(Pe.PreferredBase) + " and not rebased to where it lies (";
    std::optional<uint32_t> Fixup = FirstUnappliedFixup(Pe, Loaded.data(), InFlash);
    if (Fixup) {
      Why += "a fixup at " + Hex(Base + *Fixup) + ", rva " + Hex(*Fixup) + ", still holds the link-time value)";
    } else if (Pe.RelocSize == 0) {
      Why += "it has no base relocations, so nothing says what would move; its ImageBase is not its address)";
    } else {
      Why += "its fixups hold the values for this address, but its ImageBase is not its address)";
    }
    Refuse(Why);
  }
  for (const PeSection &S : Pe.Sections) {
    auto Differs = std::mismatch(Loaded.begin() + S.Rva, Loaded.begin() + S.Rva + S.RawSize, InFlash + S.Rva);
    if (Differs.first != Loaded.begin() + S.Rva + S.RawSize) {
      // The byte that differs first may be a fixup's second byte (its low byte can
      // come out the same): name the fixup that holds it.
      uint64_t Rva = FixupHolding(Loaded, Pe.RelocRva, Pe.RelocSize, (uint64_t)(Differs.first - Loaded.begin()));
      Refuse("linked for " + Hex(Pe.PreferredBase) + " and not rebased to where it lies (a fixup at " +
             Hex(Base + Rva) + ", rva " + Hex(Rva) + ", still holds the link-time value)");
    }
  }
  const Image *Known = ImageAt(Base);
  if (Known == nullptr || Known->Base != Base || Known->Name != Name) {
    Image I;
    I.Name = Name;
    I.Path = ShippingFile(Source);
    I.Ia32 = true;
    I.Base = Base;
    I.Size = Pe.SizeOfImage;
    I.Symbols = ReadLinkMap(Source.MapPath, Pe.PreferredBase);
    CheckEntrySymbol(I, Pe, EntrySymbol, Source.Describe(), true);
    Images.push_back(std::move(I));
    Known = &Images.back();
  }
  Finish(*Cpu32, *Known, Pe, Name, Source, Out);
  return true;
}

const EfiRunner::ImageFile &EfiRunner::ReadImage(const std::string &Path) {
  auto Known = Files.find(Path);
  if (Known != Files.end()) {
    return Known->second;
  }
  RequireImageFiles(Path);
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw std::runtime_error("cannot read image " + Path);
  }
  ImageFile F;
  F.Pe = ParsePe(std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {}));
  F.Symbols = ReadLinkMap(Path.substr(0, Path.size() - 4) + ".map", F.Pe.PreferredBase);
  return Files.emplace(Path, std::move(F)).first->second;
}

void EfiRunner::RequireImageFiles(const std::string &Path) {
  if (!fs::is_regular_file(Path)) {
    throw std::runtime_error("no UEFI image " + Path);
  }
  std::string Map = Path.substr(0, Path.size() - 4) + ".map";
  if (!fs::is_regular_file(Map)) {
    throw std::runtime_error("image " + Path + " has no link map " + Map +
                             " (the build writes one beside every .efi image; the emulator needs it)");
  }
}

} // namespace emu
