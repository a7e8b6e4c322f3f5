// Runs the shipping UEFI images on the emulated processor against the simulated
// board: PEIMs in place in the board's flash (32-bit protected mode), DXE/SMM drivers
// copied out of the flash volume (or out of a loose .efi) with their relocations (long
// mode), and claims every call the cores and the board make into their code. While a
// runner exists it is the cores' image call router; the cores and the board are the
// same as for host images.
//
// Memory: one arena below 2 GiB (its last part the SMRAM window, where the SMM base
// protocol's copies of SMM drivers go) (mapped at its own host address) holds the images,
// the stacks and the 32-bit PEI tables, so a guest address there is a host address; the
// flash is mapped at its window over the flash part's bytes (see MapFlash). PEI
// images get a 32-bit services table and 32-bit views of the platform's PPIs whose
// functions are thunk addresses; the PPIs they install keep their 32-bit layout.
#pragma once

#include "Machine.h"
#include "PeImage.h"

#include "Library/FirmwareServices/PeiServices.h"
#include "Simulator/Core/ImageCall.h"
#include "Simulator/Core/ImageLoader.h"

#include <deque>
#include <set>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// Whether an SMBus operation reads from the device into the caller's buffer (both the
// 64-bit and the 32-bit thunks check that buffer as written).
inline bool SmbusFills(uint64_t Operation) {
  return Operation == EfiSmbusReceiveByte || Operation == EfiSmbusReadByte || Operation == EfiSmbusReadWord ||
         Operation == EfiSmbusReadBlock || Operation == EfiSmbusProcessCall || Operation == EfiSmbusBWBRProcessCall;
}

struct PeiTables;
class CoverageRecorder;
struct ServiceSignature;

class EfiRunner : public sim::ImageCallRouter {
public:
  explicit EfiRunner(sim::Board &B);
  ~EfiRunner() override;
  EfiRunner(const EfiRunner &) = delete;
  EfiRunner &operator=(const EfiRunner &) = delete;

  // A link-map symbol as a reader knows it: no IA32 underscore, no C++ decoration.
  static std::string PlainName(const std::string &Symbol);
  // Where this build's UEFI images are (FW_EFI_IMAGE_DIR or $FW_EFI_IMAGE_DIR).
  static std::string ImagePath(const std::string &Module);
  // Throws std::runtime_error naming what is missing unless the image at Path and the
  // link map beside it (Name.map) exist: the entry check, the DeadLoop/HaltLoop model
  // and the symbols of fault lines need the map, so a run never goes on without it.
  static void RequireImageFiles(const std::string &Path);

  // Writes into this range of the MMIO window are faults (the flash window).
  void SetFlashWindow(uint64_t Base, uint64_t Size);
  // The board's flash at Base: mapped for both processors over the flash part's own
  // bytes (Host), read and executed (PEIMs run in place there) but never written, so
  // an erase through the SPI controller shows at once. The guest addresses are not
  // host addresses (a sanitizer build cannot map the top of 4 GiB): the core reads
  // what an image hands it from flash through the translation below.
  void MapFlash(uint64_t Base, uint8_t *Host, uint64_t Size);
  // Calls that run longer are stopped as images that never return.
  void SetInstructionBound(uint64_t Bound);
  // After this, an SMM handler that calls a boot service is stopped.
  void SetReadyToBootPassed(bool Passed) { AfterReadyToBoot = Passed; }

  // Counts every executed instruction pair into Counters (Size a power of two), as a
  // coverage map for a fuzzer; null stops counting.
  void SetCoverage(uint8_t *Counters, size_t Size);
  // Every comparison the emulated code makes goes to Sink (Machine::SetCompareSink).
  void SetCompareSink(Machine::CompareSink Sink);

  // The runner at one moment: the images loaded, the pool and the bytes of the arena
  // and of SMRAM in use. Rollback returns there: pages that differ are copied back and
  // images loaded since are dropped; their places stay reserved, so the next load of
  // the same file goes to the same address and reuses its mapping and translated code.
  struct Checkpoint {
    uint64_t ArenaUsed = 0, SmramUsed = 0;
    size_t Images = 0, Faults = 0, HostDescriptors = 0;
    std::map<uint64_t, std::string> Loops;
    std::map<const void *, uint32_t> GuestDescriptorOf, ShadowOf;
    std::map<uint32_t, const void *> HostPpiOf;
    bool AfterReadyToBoot = false;
    std::vector<uint8_t> Arena, Smram;
    std::map<uint64_t, uint64_t> PoolFree, PoolUsed;
    std::vector<std::vector<uint8_t>> PoolBytes; // the used blocks' bytes, in PoolUsed order
  };
  Checkpoint Save() const;
  void Rollback(const Checkpoint &C);

  // --- ImageCallRouter ---
  // A PEIM in flash runs where it lies, unrelocated: one not linked for that address
  // is refused with a fault line naming it and the address. A driver in flash is
  // copied out and relocated like one from a file.
  bool LoadImage(const std::string &Name, const sim::ImageSource &Source,
                 const std::string &EntrySymbol, sim::LoadedImage &Out) override;
  bool Owns(const void *Function) const override;
  uint64_t Call(const void *Function, const std::vector<uint64_t> &Args) override;
  bool Is32BitRecord(const void *Record) const override;
  void *AllocatePool(size_t Size) override;
  void *PeiTemporaryRam(size_t Size) override;
  bool FreePool(void *Buffer) override;
  const void *RecordBytes(const void *Record, size_t Size) const override;
  void *SmramRecord(size_t Size) override;
  void SetCommunicationBuffer(const void *Buffer, size_t Size) override;

  // --- what the images cost and where they stopped ---
  struct Cost {
    std::string Image, Function;
    uint64_t Calls = 0, Instructions = 0, PortAccesses = 0;
  };
  // Per image function called from the board or a core, in first-call order; the
  // instructions of nested calls into other images count for those.
  const std::vector<Cost> &Costs() const { return CostTable; }
  // One line per stopped run: image, instruction address, symbol, reason.
  const std::vector<std::string> &Faults() const { return FaultLines; }
  // Status an image call returns to its caller when the image faulted.
  static constexpr uint64_t kFaultStatus = 0x8000000000000015ull; // EFI_ABORTED

  struct Image {
    std::string Name;
    std::string Path; // the .efi file it was loaded from
    uint64_t Base = 0, Size = 0;
    bool Ia32 = false;
    bool Smram = false; // an SMM driver's copy, in the SMRAM window
    std::map<uint32_t, std::string> Symbols;
  };
  const Image *ImageAt(uint64_t Address) const;
  // Every image loaded so far, in load order (the debugger's and coverage's view).
  const std::deque<Image> &LoadedImages() const { return Images; }
  // The processors: 32-bit PEI, 64-bit DXE, and the one SMM code runs on.
  std::vector<Machine *> Processors() { return {Cpu32.get(), Cpu64.get(), CpuSmm.get()}; }
  // Counts the instructions each image runs, from the first call on. With
  // $FW_EFI_COVERAGE_DIR set, every runner counts from its start and leaves its hits
  // in that folder when it ends (or when the process exits, for one never destroyed),
  // so many runs add up to one coverage map.
  CoverageRecorder &Coverage();
  // Where SMRAM lies: base and size.
  std::pair<uint64_t, uint64_t> SmramWindow() const;
  std::string Describe(uint64_t Pc) const;
  // The thunk that stands for a host function in guest memory (assigned on first use;
  // Smm: in SMRAM, for the SMM core's services), or for any other word the word itself:
  // what an image reads from a function slot of a host record.
  uint64_t GuestFunction(uint64_t Word, bool Smm = false);
  // The host function a thunk stands for, or for any other word the word itself.
  uint64_t HostFunction(uint64_t Word) const;
  // SMM code holds the SMM core's records (its protocols, the interval table) as copies
  // in SMRAM, made the first time one is handed to it, their function slots thunks in
  // SMRAM: an address inside such a host record becomes the same place in its copy
  // (SmramCopy), and one inside a copy the host record's (HostRecord); any other
  // address is itself. The host keeps its own state apart and never reads a copy.
  uint64_t SmramCopy(uint64_t Address);
  uint64_t HostRecord(uint64_t Address) const;
  // Every function slot of the tables and protocols the cores and the board hand to
  // 64-bit images that has no declaration of its arguments ("table+0xSLOT"); empty
  // when all are declared.
  std::vector<std::string> UndeclaredServices() const;

  // The rva of the first base relocation of Pe whose bytes in Flash (the image as it
  // lies) differ from Loaded (the image laid out and relocated for that address).
  static std::optional<uint32_t> FirstUnappliedFixup(const PeImage &Pe, const uint8_t *Loaded, const uint8_t *Flash);

private:
  uint64_t Allocate(uint64_t Size, bool Smram = false);
  std::string SymbolAt(const Image &I, uint64_t Address, bool Exact) const;
  std::optional<uint64_t> HostCall(Machine &Cpu, uint64_t Target);
  std::optional<uint64_t> PeiService(uint64_t Target);
  void CheckPointers(Machine &Cpu, const ServiceSignature &Service, const uint64_t *Args);
  std::optional<uint64_t> PeiCall(uint64_t Target);
  bool Intercept(Machine &Cpu, uint64_t Pc);
  void PreparePeiTables();
  PeiTables &Tables() const;
  bool GuestRange(uint64_t Address, uint64_t Size) const;
  // Where the host finds Size bytes at a 32-bit guest address: the arena (at its own
  // address), or for reading also the flash; null for anything else.
  uint8_t *HostBytes(uint64_t Address, uint64_t Size, bool Write) const;
  // The host address of a guest address the image may reach (checked before).
  void *HostOf(uint64_t Address) const;
  bool LoadInPlace(const std::string &Name, const sim::ImageSource &Source, const PeImage &Pe,
                   const std::string &EntrySymbol, sim::LoadedImage &Out);
  void CheckEntrySymbol(Image &I, const PeImage &Pe, const std::string &EntrySymbol,
                        const std::string &What, bool Lenient);
  void Finish(Machine &Cpu, const Image &I, const PeImage &Pe, const std::string &Name,
              const sim::ImageSource &Source, sim::LoadedImage &Out);
  uint32_t Guest32(const void *HostPointer);

  // A file read once per runner: its parsed image and link map.
  struct ImageFile {
    PeImage Pe;
    std::map<uint32_t, std::string> Symbols;
  };
  const ImageFile &ReadImage(const std::string &Path);
  std::map<std::string, ImageFile> Files;
  // Image ranges mapped in a processor, by base: what file, so a reload reuses them.
  struct Mapping {
    uint64_t Size;
    std::string What;
    Machine *Cpu;
  };
  std::map<uint64_t, Mapping> Mapped;
  // Where each file was loaded (its SMRAM copy apart), for its next load.
  std::map<std::string, uint64_t> Placed;
  static constexpr uint64_t kRollbacksPerRenewal = 1024;
  uint64_t Rollbacks = 0;
  uint64_t SmramBase() const;
  uint64_t PoolBase() const;
  // The pool region, first fit: free and used blocks by offset (sizes in bytes,
  // multiples of 16); adjacent free blocks are merged, so freeing everything given
  // since a moment returns the same free list.
  std::map<uint64_t, uint64_t> PoolFree, PoolUsed;

  sim::Board &B;
  uint8_t *Arena = nullptr;
  uint64_t FlashBase = 0, FlashSize = 0;
  uint8_t *FlashHost = nullptr;
  uint64_t ArenaSize = 0, ArenaUsed = 0, SmramUsed = 0;
  // One processor per mode, and one for SMRAM code: it maps SMRAM, which the others
  // never do, and runs on a stack inside it.
  std::unique_ptr<Machine> Cpu32, Cpu64, CpuSmm;
  std::set<uint64_t> EntryPoints;
  std::deque<Image> Images;
  std::map<uint64_t, std::string> Loops; // DeadLoop / HaltLoop entry addresses

  // 32-bit PEI tables in the arena.
  uint64_t PeiBlock = 0;
  uint64_t PeiRam = 0, PeiRamSize = 0; // made on first use, then lent to each PEI core
  const void *TablesBuiltFor = nullptr;
  bool TablesHavePciCfg = false;
  std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR[]>> HostDescriptors;
  std::map<const void *, uint32_t> GuestDescriptorOf; // host descriptor -> guest descriptor
  std::map<const void *, uint32_t> ShadowOf;          // host PPI -> its 32-bit view
  std::map<uint32_t, const void *> HostPpiOf;         // 32-bit view -> host PPI

  bool AfterReadyToBoot = false;
  std::vector<Cost> CostTable;
  std::map<std::string, size_t> CostIndex;
  std::vector<std::string> FaultLines;
  struct Frame {
    uint64_t Instructions, Ports, NestedInstructions = 0, NestedPorts = 0;
  };
  std::vector<Frame> Frames;
  std::vector<std::pair<uint64_t, uint64_t>> HostCode;
  std::unique_ptr<CoverageRecorder> Recorder;
  static std::set<EfiRunner *> &LeavesCoverage();
  static void SaveLiveCoverage();
  void SaveCoverage();
  bool IsHostCode(uint64_t Address) const;
  std::pair<uint64_t, uint64_t> Communication; // pages mapped for SMM code, or {0, 0}
  std::pair<uint64_t, uint64_t> Lent;          // pages lent to SMM code, or {0, 0}
  void MapLentBuffer();
  // The thunk pages: the arena's last page below the pool, and SMRAM's last page, which
  // no processor maps (a call there is answered by HostCall, a load or store faults).
  uint64_t ThunkPage[2] = {};
  unsigned ThunksUsed[2] = {};
  std::map<uint64_t, uint64_t> ThunkOfHost, HostOfThunk;
  // Slots of host records an image wrote a host function's own address into: they read
  // as written (a call through one goes where no code is).
  std::set<uint64_t> RawSlots;
  struct Copy {
    uint64_t To, Size;
  };
  std::map<uint64_t, Copy> CopyOfRecord, RecordOfCopy; // by base address
};

} // namespace emu
