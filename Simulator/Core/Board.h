// The simulated board: routes every hardware access to a device model, records it in
// the trace, and models the processor state that needs ring 0 on the real board.
#pragma once

#include "Faults.h"
#include "Trace.h"
#include "VariableStore.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct HOST_BOARD_BUS;

namespace sim {

// Thrown out of a host image when the board's processor would not come back: a
// reset through port 0xCF9, a dead loop, a halt loop. Ends the current boot.
struct BoardStop : std::runtime_error {
  explicit BoardStop(const std::string &Why) : std::runtime_error(Why) {}
};
struct BoardReset : BoardStop {
  BoardReset() : BoardStop("board reset") {}
};
// Thrown when code under test makes more accesses or service calls than any run of
// it could need: a loop that never ends on the board.
struct RunawayLoop : BoardStop {
  explicit RunawayLoop(const std::string &Why) : BoardStop("runaway loop: " + Why) {}
};

// A device behind I/O ports.
class IoDevice {
public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t Port, unsigned Width) = 0;
  virtual void IoWrite(uint16_t Port, unsigned Width, uint32_t Value) = 0;
};

// A device in the memory map.
class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t Address, unsigned Width) = 0;
  virtual void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) = 0;
};

// One PCI function's configuration space. Decodes() lets a function behind a bridge
// answer on whatever bus the bridge currently forwards.
class PciFunction {
public:
  virtual ~PciFunction() = default;
  virtual bool Decodes(uint8_t Bus, uint8_t Device, uint8_t Function) const = 0;
  virtual uint32_t ConfigRead(uint16_t Register, unsigned Width) = 0;
  virtual void ConfigWrite(uint16_t Register, unsigned Width, uint32_t Value) = 0;
};

// A 256-byte configuration space at a fixed address, little-endian, every byte
// writable. The base of the simple chipset functions (the LPC bridge, root ports).
class PciConfigSpace : public PciFunction {
public:
  PciConfigSpace(uint8_t Bus, uint8_t Device, uint8_t Function)
      : Bus(Bus), Device(Device), Function(Function) {}
  bool Decodes(uint8_t B, uint8_t D, uint8_t F) const override {
    return B == Bus && D == Device && F == Function;
  }
  uint32_t ConfigRead(uint16_t Register, unsigned Width) override;
  void ConfigWrite(uint16_t Register, unsigned Width, uint32_t Value) override;
  uint8_t &Byte(uint8_t Register) { return Bytes[Register]; }
  uint32_t Read32(uint8_t Register) const;
  void Write32(uint8_t Register, uint32_t Value);

protected:
  uint8_t Bus, Device, Function;
  std::array<uint8_t, 256> Bytes{};
};

// A device on the SMBus. Returns false when the transfer fails.
class SmbusDevice {
public:
  virtual ~SmbusDevice() = default;
  virtual bool ReadByte(uint8_t Command, uint8_t &Value) = 0;
  virtual bool WriteByte(uint8_t Command, uint8_t Value) = 0;
};

// Processor state the primitives reach.
struct CpuState {
  uint64_t Cr0 = 0x60000011; // caches disabled at reset, protection on
  uint64_t Cr3 = 0;
  uint64_t Cr4 = 0;
  uint64_t Eflags = 0x2;
  uint16_t Cs = 0x38, Ds = 0x30, Es = 0x30, Ss = 0x30;
  uint64_t Tsc = 0;
  uint64_t TscStep = 1000; // cycles per TimestampRead, so time visibly moves
  uint16_t GdtLimit = 0, IdtLimit = 0;
  uint64_t GdtBase = 0, IdtBase = 0;
  std::map<uint32_t, uint64_t> Msrs;
  // CPUID leaves: leaf -> EAX, EBX, ECX, EDX. Leaf 1 EAX is the processor signature.
  std::map<uint32_t, std::array<uint32_t, 4>> Cpuid{{1, {0x000006FB, 0, 0, 0}}};
  uint64_t Pauses = 0;
  uint64_t Wbinvds = 0;
  // Runs after every PAUSE: lets a test play the other agent a polling loop waits on.
  std::function<void()> OnPause;
};

class Board {
public:
  Board();
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  Trace &GetTrace() { return Log; }
  // Non-volatile variables: survive every boot of this board.
  VariableStore &Variables() { return Nvram; }
  CpuState &Cpu() { return CpuRegs; }
  // Failures of the platform's services, absent hardware.
  FaultInjector &Faults() { return Injector; }
  // A service call counted against the runaway limit; returns the injected failure, if any.
  std::optional<uint64_t> ServiceFault(const std::string &Service);
  // More than Accesses hardware accesses or Calls service calls from now stop the
  // run with RunawayLoop; 0 lifts the limit.
  void LimitRun(uint64_t Accesses, uint64_t Calls);
  // Writes to a place whose read had failed (a service fault or absent hardware)
  // earlier: a value built from a read that never happened.
  const std::vector<Access> &WritesAfterFailedRead() const { return BlindWrites; }

  // --- wiring devices ---
  void MapIo(uint16_t First, uint16_t Count, IoDevice *Device);
  void MapMmio(uint64_t Base, uint64_t Size, MmioDevice *Device);
  void AddPci(PciFunction *Function);
  void MapSmbus(uint8_t Address, SmbusDevice *Device);
  // Keeps a device alive for the board's lifetime and returns it.
  template <typename T, typename... Args> T &Own(Args &&...A) {
    auto Owned = std::make_unique<T>(std::forward<Args>(A)...);
    T &Ref = *Owned;
    Owned_.push_back(std::move(Owned));
    return Ref;
  }

  // --- accesses (all recorded) ---
  uint32_t IoRead(uint16_t Port, unsigned Width);
  void IoWrite(uint16_t Port, unsigned Width, uint32_t Value);
  uint64_t MmioRead(uint64_t Address, unsigned Width);
  void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value);
  // PCI address as the firmware services take it: bus<<24 | dev<<16 | fn<<8 | reg.
  // Returns false when no function decodes the address (reads then give all ones).
  bool PciRead(uint64_t Address, unsigned Width, uint32_t &Value);
  bool PciWrite(uint64_t Address, unsigned Width, uint32_t Value);
  // false: no device at that address, or the device failed the transfer.
  bool SmbusRead(uint8_t Address, uint8_t Command, uint8_t &Value);
  bool SmbusWrite(uint8_t Address, uint8_t Command, uint8_t Value);
  void RecordCpu(Direction Dir, const std::string &What, uint64_t Address, uint64_t Value,
                 unsigned Width = 64);

  // Unclaimed memory: a sparse byte store, so MMIO primitives can be tested on
  // addresses no device claims without touching host memory.
  uint8_t &Memory(uint64_t Address) { return Ram[Address]; }

  // --- context of the accesses ---
  bool InSmm() const { return Smm; }
  void SetSmm(bool On) { Smm = On; }
  const std::string &CurrentImage() const { return Image; }
  void SetCurrentImage(const std::string &Name) { Image = Name; }
  void SetPhase(const std::string &Name) { Phase = Name; }
  const std::string &CurrentPhase() const { return Phase; }
  void SetTpl(uint64_t Tpl) { CurrentTpl = Tpl; }
  uint64_t Tpl() const { return CurrentTpl; }

  // --- SMI injection ---
  // Before any access for which When returns true (outside SMM), Smi runs first, as
  // an SMI that arrives between two instructions. Raise clears it.
  void InjectSmiBefore(std::function<bool(const Access &)> When, std::function<void()> Smi);
  void ClearSmiInjection();

  // --- the C bus host images are attached to ---
  const HOST_BOARD_BUS *Bus() const;
  // Context handed to an image: identifies it in the trace.
  void *ImageContext(const std::string &Name);
  // Host functions that a 32-bit long-mode entry point may name.
  // The entry takes the firmware's UINT64 (unsigned long long), as the host primitive calls it.
  uint32_t RegisterLongModeEntry(void (*Entry)(unsigned long long));
  void *ResolveLongModeEntry(uint32_t Handle) const;

  // Host images as loaded (their mapping base), so a service call can be credited to
  // the image whose code made it.
  void NoteImageBase(const void *Base, const std::string &Name) { ImageBases[Base] = Name; }
  void ForgetImageBase(const void *Base) { ImageBases.erase(Base); }
  // The image whose code holds Address, or the current image when none does (module
  // code linked into a test, the simulator itself).
  std::string ImageAt(const void *Address) const;
  // Runs Fn as the image whose code made a service call (ReturnAddress is the
  // service thunk's return address): the accesses the service makes on the caller's
  // behalf are the caller's.
  template <typename F> auto AsCaller(const void *ReturnAddress, F &&Fn) {
    return AsImage(ImageAt(ReturnAddress), std::forward<F>(Fn));
  }

  // Runs Fn with Name as the current image and restores the previous one.
  template <typename F> auto AsImage(const std::string &Name, F &&Fn) {
    struct Restore {
      Board &B;
      std::string Saved;
      ~Restore() { B.Image = Saved; }
    } R{*this, Image};
    Image = Name;
    return Fn();
  }

private:
  void Record(AccessKind Kind, Direction Dir, uint64_t Address, unsigned WidthBits,
              uint64_t Value, uint8_t Command = 0, const std::string &Detail = {},
              bool Answered = true);
  void MaybeInjectSmi(AccessKind Kind, Direction Dir, uint64_t Address, unsigned WidthBits,
                      uint64_t Value);
  PciFunction *FindPci(uint64_t Address) const;

  struct IoRange {
    uint16_t First;
    uint16_t Count;
    IoDevice *Device;
  };
  struct MmioRange {
    uint64_t Base;
    uint64_t Size;
    MmioDevice *Device;
  };
  std::vector<IoRange> IoMap;
  std::vector<MmioRange> MmioMap;
  std::vector<PciFunction *> PciFunctions;
  std::map<uint8_t, SmbusDevice *> SmbusMap;
  std::map<uint64_t, uint8_t> Ram;
  std::vector<std::shared_ptr<void>> Owned_;
  std::vector<void (*)(unsigned long long)> LongModeEntries;
  void CheckRunaway();
  CpuState CpuRegs;
  FaultInjector Injector;
  uint64_t AccessLimit = 0, CallLimit = 0, CallsMade = 0;
  std::vector<Access> BlindWrites;
  std::map<const void *, std::string> ImageBases;
  Trace Log;
  VariableStore Nvram;
  bool Smm = false;
  std::string Image;
  std::string Phase;
  uint64_t CurrentTpl = 4;
  std::function<bool(const Access &)> SmiWhen;
  std::function<void()> SmiRun;
  bool InSmiInjection = false;
  std::unique_ptr<HOST_BOARD_BUS> BusTable;
  std::map<std::string, std::unique_ptr<std::pair<Board *, std::string>>> ImageContexts;
};

} // namespace sim
