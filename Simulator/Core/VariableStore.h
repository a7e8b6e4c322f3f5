// The board's non-volatile variables, shared by the PEI read-only variable PPI and
// the runtime GetVariable service, with the faults tests need.
#pragma once

#include "Library/FirmwareServices/Uefi.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// GUID ordering for the simulator's maps (global, where lookup finds it for EFI_GUID).
bool operator<(const EFI_GUID &A, const EFI_GUID &B);
bool operator==(const EFI_GUID &A, const EFI_GUID &B);

namespace sim {

std::string GuidText(const EFI_GUID &Guid);

class VariableStore {
public:
  void Set(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data);
  void Delete(const std::u16string &Name, const EFI_GUID &Guid);
  std::optional<std::vector<uint8_t>> Get(const std::u16string &Name, const EFI_GUID &Guid) const;

  // Between a read that reports EFI_BUFFER_TOO_SMALL and the next read, the variable
  // grows by this many bytes (a writer racing the reader).
  void GrowOnRetry(size_t Bytes) { Growth = Bytes; }
  // Every read fails with this status.
  void FailReads(std::optional<EFI_STATUS> Status) { Failure = Status; }
  unsigned Reads() const { return ReadCount; }

  // GetVariable semantics: EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL with the size needed,
  // or the data copied and *DataSize set.
  EFI_STATUS Read(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                  VOID *Data);

private:
  std::map<std::pair<std::u16string, EFI_GUID>, std::vector<uint8_t>> Values;
  size_t Growth = 0;
  bool GrowArmed = false;
  std::optional<EFI_STATUS> Failure;
  unsigned ReadCount = 0;
};

} // namespace sim
