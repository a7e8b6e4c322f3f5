/*
 * Holds variables in a map keyed by name and GUID and answers reads with GetVariable's status
 * rules. Set, Delete and Get work on the map directly, while Read also counts calls and applies
 * the injected failure and growth.
 */
#include "VariableStore.h"

#include <cstdio>
#include <cstring>

// Orders by raw bytes, not by numeric field value; a map key needs only a consistent order.
bool operator<(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) < 0; }
bool operator==(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

namespace sim {

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1,
                G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

void VariableStore::Set(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data) {
  Values[{Name, Guid}] = std::move(Data);
}

void VariableStore::Delete(const std::u16string &Name, const EFI_GUID &Guid) {
  Values.erase({Name, Guid});
}

std::optional<std::vector<uint8_t>> VariableStore::Get(const std::u16string &Name,
                                                       const EFI_GUID &Guid) const {
  auto It = Values.find({Name, Guid});
  if (It == Values.end()) {
    return std::nullopt;
  }
  return It->second;
}

EFI_STATUS VariableStore::Read(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                               UINTN *DataSize, VOID *Data) {
  // Counted before any check, so failed and rejected reads count too.
  ReadCount++;
  if (Failure) {
    return *Failure;
  }
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Values.find({std::u16string(Name), *Guid});
  if (It == Values.end()) {
    return EFI_NOT_FOUND;
  }
  // With Growth 4, a 10-byte value first reports 10; the retry finds 14, so a 10-byte buffer is
  // again too small and growth is armed once more.
  if (GrowArmed) {
    GrowArmed = false;
    It->second.resize(It->second.size() + Growth, 0);
  }
  std::vector<uint8_t> &Value = It->second;
  if (*DataSize < Value.size()) {
    *DataSize = Value.size();
    GrowArmed = Growth != 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer is accepted for an empty value, since nothing is copied.
  if (Data == nullptr && !Value.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Value.empty()) {
    std::memcpy(Data, Value.data(), Value.size());
  }
  *DataSize = Value.size();
  if (Attributes != nullptr) {
    *Attributes = 0x7; // non-volatile, boot and runtime access
  }
  return EFI_SUCCESS;
}

} // namespace sim
