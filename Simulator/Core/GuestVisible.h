// The records the simulator hands to images, as the only host memory an emulated
// image may reach. The cores and the board keep their records where they always were
// (in their own objects); each record they hand out is exported here, byte-exact, for
// as long as it lives. The emulator answers an image's access to host memory only
// inside an exported record, so the rest of the simulator (its heap, the SMM core's
// registrations, the records' owner pointers, its code) is out of an image's reach
// even where it shares a page with an exported record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sim {

struct ExportedRecord {
  uint64_t Base = 0, Size = 0;
  bool Writable = false;
  // One of the SMM core's records (its protocols, the interval table): SMM code is
  // handed its copy in SMRAM, and its functions' thunks lie in SMRAM.
  bool SmmRecord = false;
};

// Exports [Record, Record + Size). Words of the record that hold a function address
// at this moment become entry points an image may call (Callable). Exports nest: a
// range exported twice stays until it is withdrawn twice.
void ExportRecord(const void *Record, size_t Size, bool Writable, bool Callable = true, bool SmmRecord = false);
void WithdrawRecord(const void *Record);

// The exported record holding [Address, Address + Size), or null when no single record
// holds all of it.
const ExportedRecord *FindExportedRecord(uint64_t Address, uint64_t Size);
// True when some exported record overlaps the 4 KiB page at Page.
bool PageHoldsExportedRecord(uint64_t Page);
// True when Address was a word of an exported callable record when it was exported:
// the host functions an image may call.
bool ExportedEntryPoint(uint64_t Address);

// Exports a record for the lifetime of this object.
class ScopedExport {
public:
  ScopedExport() = default;
  ScopedExport(const void *Record, size_t Size, bool Writable, bool Callable = true, bool SmmRecord = false)
      : Record(Record) {
    ExportRecord(Record, Size, Writable, Callable, SmmRecord);
  }
  ~ScopedExport() {
    if (Record != nullptr) {
      WithdrawRecord(Record);
    }
  }
  ScopedExport(const ScopedExport &) = delete;
  ScopedExport &operator=(const ScopedExport &) = delete;
  ScopedExport(ScopedExport &&Other) noexcept : Record(Other.Record) { Other.Record = nullptr; }
  ScopedExport &operator=(ScopedExport &&Other) noexcept {
    if (this != &Other) {
      if (Record != nullptr) {
        WithdrawRecord(Record);
      }
      Record = Other.Record;
      Other.Record = nullptr;
    }
    return *this;
  }

private:
  const void *Record = nullptr;
};

} // namespace sim
