#include "GuestVisible.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <map>

namespace sim {

namespace {

struct Entry {
  ExportedRecord Record;
  unsigned Count = 0;
  std::vector<uint64_t> Words; // the callable words, as exported
};

std::map<uint64_t, Entry> &Records() {
  static std::map<uint64_t, Entry> Table;
  return Table;
}
// Entry points by address, counted (two records may hold the same function).
std::map<uint64_t, unsigned> &EntryPoints() {
  static std::map<uint64_t, unsigned> Table;
  return Table;
}

} // namespace

void ExportRecord(const void *Record, size_t Size, bool Writable, bool Callable, bool SmmRecord) {
  if (Record == nullptr || Size == 0) {
    return;
  }
  auto Base = (uint64_t)(uintptr_t)Record;
  Entry &E = Records()[Base];
  if (E.Count++ > 0) {
    // Exported again (the same device path installed twice): the widest view holds.
    E.Record.Size = std::max<uint64_t>(E.Record.Size, Size);
    E.Record.Writable = E.Record.Writable || Writable;
    E.Record.SmmRecord = E.Record.SmmRecord || SmmRecord;
    return;
  }
  E.Record = {Base, Size, Writable, SmmRecord};
  if (Callable) {
    for (size_t At = 0; At + 8 <= Size; At += 8) {
      uint64_t Word;
      std::memcpy(&Word, static_cast<const uint8_t *>(Record) + At, 8);
      if (Word != 0) {
        E.Words.push_back(Word);
        EntryPoints()[Word]++;
      }
    }
  }
}

void WithdrawRecord(const void *Record) {
  auto It = Records().find((uint64_t)(uintptr_t)Record);
  if (It == Records().end() || --It->second.Count > 0) {
    return;
  }
  for (uint64_t Word : It->second.Words) {
    auto Point = EntryPoints().find(Word);
    if (Point != EntryPoints().end() && --Point->second == 0) {
      EntryPoints().erase(Point);
    }
  }
  Records().erase(It);
}

const ExportedRecord *FindExportedRecord(uint64_t Address, uint64_t Size) {
  auto &Table = Records();
  auto It = Table.upper_bound(Address);
  // Records do not overlap except a range exported inside another (a protocol's
  // first member): look back over the few that start at or below Address.
  for (int Steps = 0; It != Table.begin() && Steps < 8; Steps++) {
    --It;
    const ExportedRecord &R = It->second.Record;
    if (Address >= R.Base && Size <= R.Size && Address - R.Base <= R.Size - Size) {
      return &R;
    }
  }
  return nullptr;
}

bool PageHoldsExportedRecord(uint64_t Page) {
  auto &Table = Records();
  auto It = Table.lower_bound(Page);
  if (It != Table.end() && It->first < Page + 0x1000) {
    return true;
  }
  for (int Steps = 0; It != Table.begin() && Steps < 8; Steps++) {
    --It;
    if (It->first + It->second.Record.Size > Page) {
      return true;
    }
  }
  return false;
}

bool ExportedEntryPoint(uint64_t Address) { return EntryPoints().count(Address) != 0; }

} // namespace sim
