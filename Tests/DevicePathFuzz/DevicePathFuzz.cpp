// Arbitrary bytes as device paths: nodes of any Type and Length (0 included), end
// nodes missing or malformed. DevicePathSize, DuplicateDevicePath and
// AppendDevicePath must stay inside the bytes, end every walk, and return paths that
// are terminated inside their own pool buffer.
//
// Input: byte 0 chooses null inputs and a failing allocation, byte 1 where the rest
// splits into the two paths. Each path is followed by zero bytes longer than any
// node Length, so wherever a walk runs off the fuzz bytes it meets a Type 0 node,
// as any path in memory ends somewhere; beyond that padding AddressSanitizer
// watches every byte.
//
// The same target is linked with a plain replay driver (Tests/Fuzz/FuzzReplay.cpp),
// so the kept corpus runs under the sanitizer build without libFuzzer's runtime.
#include "Library/Support/SmmSupport.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr size_t kPadding = 0xFFFF + 4;

// One path and the zero padding behind it, in a buffer kept for the life of the
// process: a fresh 64 KiB zeroed block per path and input cost most of each run.
// Only the path's own bytes are written, and they are zeroed again afterwards; the
// part of the buffer past the padding is poisoned while the routines run.
class PaddedPath {
public:
  const uint8_t *Load(const uint8_t *Data, size_t Size) {
    if (Size + kPadding > Capacity) {
      delete[] Bytes;
      Capacity = Size + kPadding;
      Bytes = new uint8_t[Capacity]();
    }
    std::memcpy(Bytes, Data, Size);
    Length = Size;
    ASAN_POISON_MEMORY_REGION(Bytes + Size + kPadding, Capacity - Size - kPadding);
    return Bytes;
  }
  void Clear() {
    ASAN_UNPOISON_MEMORY_REGION(Bytes, Capacity);
    std::memset(Bytes, 0, Length);
  }

private:
  uint8_t *Bytes = nullptr;
  size_t Capacity = 0;
  size_t Length = 0;
};

PaddedPath gFirstBuffer, gSecondBuffer;

std::map<void *, size_t> gPool;
bool gFailNextAllocation = false;

EFI_STATUS EFIAPI FuzzAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (gFailNextAllocation) {
    gFailNextAllocation = false;
    return EFI_OUT_OF_RESOURCES;
  }
  // Exactly Size bytes: a read past a result's end is a sanitizer report.
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  gPool[*Buffer] = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FuzzFreePool(VOID *Buffer) {
  if (gPool.erase(Buffer) != 1) {
    __builtin_trap(); // not from this pool, or freed twice
  }
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES gBs;
EFI_SYSTEM_TABLE gSt;

void Check(bool Condition) {
  if (!Condition) {
    __builtin_trap();
  }
}

bool IsEndNode(const uint8_t *Node) { return (Node[0] & 0x7F) == 0x7F && Node[1] == 0xFF; }

// A routine's result: null only when its allocation was made to fail; otherwise a
// pool buffer whose own walk ends with an end node exactly at the buffer's end, and
// whose nodes before it are Expected.
void CheckResult(EFI_DEVICE_PATH_PROTOCOL *Result, bool AllocationFailed,
                 const std::vector<uint8_t> &Expected) {
  if (AllocationFailed) {
    Check(Result == nullptr);
    return;
  }
  Check(Result != nullptr);
  auto It = gPool.find(Result);
  Check(It != gPool.end());
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Result);
  size_t Size = DevicePathSize(Result);
  Check(Size == It->second && Size >= 4);
  Check(IsEndNode(Bytes + Size - 4));
  Check(Size - 4 == Expected.size());
  Check(Expected.empty() || std::memcmp(Bytes, Expected.data(), Expected.size()) == 0);
  FuzzFreePool(Result);
}

// The walk written out plainly: the bytes of the nodes before the end node or the
// node that stops it (Type 0, or a Length too short for a header), and which it was.
struct Walk {
  size_t Body;
  bool Ended;
};
Walk ReferenceWalk(const uint8_t *Path) {
  size_t At = 0;
  for (;;) {
    const uint8_t *Node = Path + At;
    if (IsEndNode(Node)) {
      return {At, true};
    }
    size_t Length = Node[2] | (Node[3] << 8);
    if (Node[0] == 0 || Length < 4) {
      return {At, false};
    }
    At += Length;
  }
}

std::vector<uint8_t> Body(const uint8_t *Path) {
  if (Path == nullptr) {
    return {};
  }
  Walk W = ReferenceWalk(Path);
  return std::vector<uint8_t>(Path, Path + W.Body);
}

const EFI_DEVICE_PATH_PROTOCOL *AsPath(const uint8_t *Path) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (gBootServices == nullptr) {
    gBs.AllocatePool = FuzzAllocatePool;
    gBs.FreePool = FuzzFreePool;
    gSt.BootServices = &gBs;
    InitializeModuleGlobals(nullptr, &gSt);
  }
  if (Size < 2) {
    return 0;
  }
  uint8_t Control = Data[0];
  size_t Split = Data[1] % (Size - 1);
  const uint8_t *First = gFirstBuffer.Load(Data + 2, Split);
  const uint8_t *Second = gSecondBuffer.Load(Data + 2 + Split, Size - 2 - Split);
  const uint8_t *A = (Control & 1) ? nullptr : First;
  const uint8_t *B = (Control & 2) ? nullptr : Second;

  for (const uint8_t *Path : {First, Second}) {
    Walk W = ReferenceWalk(Path);
    Check(DevicePathSize(AsPath(Path)) == W.Body + (W.Ended ? 4 : 0));
  }
  Check(DevicePathSize(nullptr) == 0);

  bool Fail = (Control & 4) != 0;
  gFailNextAllocation = Fail;
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(AsPath(A));
  if (A == nullptr) {
    Check(Copy == nullptr);
    gFailNextAllocation = false;
  } else {
    CheckResult(Copy, Fail, Body(A));
  }

  std::vector<uint8_t> Joined = Body(A);
  std::vector<uint8_t> SecondBody = Body(B);
  Joined.insert(Joined.end(), SecondBody.begin(), SecondBody.end());
  Fail = (Control & 8) != 0;
  gFailNextAllocation = Fail;
  CheckResult(AppendDevicePath(AsPath(A), AsPath(B)), Fail, Joined);
  gFailNextAllocation = false;

  Check(gPool.empty());
  gFirstBuffer.Clear();
  gSecondBuffer.Clear();
  return 0;
}
