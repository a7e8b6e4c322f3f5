// The emulator as SEC for a PI PEI core that is not ours (the IA32 PEI core of a
// packaged firmware, extracted from its image): it loads the core into guest memory,
// hands it the SEC/PEI hand-off (the board's module volume as the boot firmware
// volume, temporary RAM, a stack, an IDT whose base the core keeps its services
// pointer below) and a PPI list with the board's platform PPIs, and enters it on the
// 32-bit processor. That core then finds, orders and runs our PEIMs in place from
// flash; the platform PPIs' functions are thunks into the same board models our own
// PEI core serves. With no permanent memory installed the core ends PEI in its dead
// loop: that is the end of PEI here, not a fault.
#pragma once

#include "EfiRunner.h"

#include "Simulator/Core/Board.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class SmbusHost;
}

namespace emu {

class ReferencePeiCore {
public:
  // What the board gives the core: where the boot firmware volume lies, the boot mode
  // and which of its PPIs it offers.
  struct Platform {
    uint64_t VolumeBase = 0, VolumeSize = 0;
    uint32_t BootMode = 0;              // BOOT_WITH_FULL_CONFIGURATION
    sim::SmbusHost *Smbus = nullptr;    // null: no SMBus PPI
    bool ReadOnlyVariable = true;       // the read-only variable PPI
    bool PciCfg = true;                 // the services table's PciCfg slot filled
  };
  // One PEIM the core entered, in the order it did.
  struct Dispatch {
    std::string Name;
    uint64_t Entry = 0;
    uint32_t FileHandle = 0;            // what the core passed: its FFS file header
    std::optional<uint32_t> Status;     // none while it had not returned
    size_t TraceBegin = 0, TraceEnd = 0;
  };
  struct StatusCode {
    uint32_t Type, Value;
  };
  struct Result {
    std::vector<Dispatch> Dispatched;
    std::vector<StatusCode> StatusCodes;
    // How PEI ended: the core's dead loop (no permanent memory), or a fault line.
    bool EndedInDeadLoop = false;
    std::string End;
  };

  // Reads the core image (an IA32 PE32 file) and loads it into guest memory the
  // 32-bit processor maps for it; throws std::runtime_error naming what is wrong.
  ReferencePeiCore(EfiRunner &Runner, sim::Board &B, const std::string &CorePath,
                   const uint8_t *FlashHost, uint64_t FlashBase, uint64_t FlashSize);
  ~ReferencePeiCore();
  ReferencePeiCore(const ReferencePeiCore &) = delete;
  ReferencePeiCore &operator=(const ReferencePeiCore &) = delete;

  // A PEIM the core may dispatch from flash: registered with the runner so its
  // accesses and faults carry its name, and its entry recognised when the core calls it.
  void AddPeim(const std::string &Name, const sim::ImageSource &Source, const std::string &EntrySymbol);

  // Plays SEC and runs the core until PEI ends. A board reset or stop raised by a
  // PEIM propagates (the RTC-loss erase resets the board); what the core did up to
  // then is in LastResult().
  Result Run(const Platform &P);
  const Result &LastResult() const { return Last; }

  // After PEI: the core's services pointer and a PPI from the core's database (a guest
  // address, 0 when not installed), found through the core's own LocatePpi.
  uint32_t ServicesPointer() const;
  uint32_t LocatePpi(const EFI_GUID &Guid);
  // Whether the core's database holds a PPI of Guid (a PPI with no interface included).
  bool HasPpi(const EFI_GUID &Guid);

  static constexpr uint32_t kThunkBase = 0x20000, kThunkStride = 16;

private:
  struct Observer;
  uint32_t Locate(const EFI_GUID &Guid, bool &Found);
  std::optional<uint64_t> OnCall(uint64_t Target);
  uint64_t Thunk(uint64_t Target);
  // Host bytes of a guest range: the SEC block (temporary RAM, records) or, to read,
  // flash; null for anything else.
  uint8_t *HostBytes(uint64_t Address, uint64_t Size, bool Write) const;
  void Need(const char *Service, const char *Name, uint64_t Address, uint64_t Size, bool Write);
  uint32_t Place(const void *Bytes, size_t Size);
  void BuildHandOff(const Platform &P);
  uint64_t CallGuest(uint64_t Function, const std::vector<uint64_t> &Args);

  EfiRunner &Runner;
  sim::Board &B;
  Machine &Cpu;
  const uint8_t *FlashHost;
  uint64_t FlashBase, FlashSize;
  // Guest memory: one block below 4 GiB at its own address (the core image, SEC's code
  // and records, the temporary RAM); mapped for the 32-bit processor only.
  uint8_t *Block = nullptr;
  uint64_t RecordsUsed = 0;
  uint64_t CoreBase = 0, CoreSize = 0, CoreEntry = 0;
  uint64_t SecCode = 0, Records = 0, TempRam = 0, Idt = 0;
  uint32_t HandOff = 0, PpiList = 0, PciCfgPpi = 0;
  uint64_t SecReturn = 0;
  Platform Current;
  std::map<uint64_t, std::string> Entries; // PEIM entry point -> name
  std::function<std::optional<uint64_t>(uint64_t)> SavedOnCall;
  std::unique_ptr<Observer> Watch;
  Result Last;
  uint16_t SavedIdtLimit = 0;
  uint64_t SavedIdtBase = 0;
};

} // namespace emu
