// The ordered record of every hardware access the simulated board served.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class AccessKind { Io, Pci, Mmio, Smbus, Cpu };
enum class Direction { Read, Write };

const char *KindName(AccessKind Kind);   // "io", "pci", "mmio", "smbus", "cpu"
const char *DirectionName(Direction Dir); // "read", "write"

struct Access {
  uint64_t Seq = 0;
  AccessKind Kind = AccessKind::Io;
  Direction Dir = Direction::Read;
  // Port, PCI address (bus<<24 | dev<<16 | fn<<8 | reg), memory address, SMBus device
  // address, or for Cpu accesses an MSR index / register number.
  uint64_t Address = 0;
  unsigned Width = 8; // bits
  uint64_t Value = 0;
  uint8_t Command = 0; // SMBus command byte
  bool Smm = false;
  uint64_t Tpl = 0;    // the task priority level at the time of the access
  std::string Image;   // the image that made the access
  std::string Phase;   // boot phase label set by the scenario runner
  std::string Detail;  // for Cpu accesses: what it was ("cr0", "msr", "cpuid", "pause", ...)
};

class Trace {
public:
  void Append(Access A);
  const std::vector<Access> &All() const { return Entries; }
  size_t Size() const { return Entries.size(); }
  void Clear() { Entries.clear(); }

  // Entries matching a predicate, in order.
  std::vector<Access> Where(const std::function<bool(const Access &)> &Match) const;
  // Only the port and PCI accesses, the usual subject of sequence tests.
  std::vector<Access> Io() const;

  // One line per access, stable across runs (no addresses of host objects).
  std::string ToText() const;
  // One JSON object per line.
  std::string ToJsonLines() const;

private:
  std::vector<Access> Entries;
};

std::string FormatAccess(const Access &A);

} // namespace sim
