#include "SmmSupport.h"

#include "../Primitives/Primitives.h"

namespace {

// End of the entire path: only the low seven bits of Type are compared.
constexpr UINT8 END_NODE_TYPE_MASK = 0x7F;
constexpr UINTN DEVICE_PATH_NODE_HEADER_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL);

const UINT8 mEndEntirePath[DEVICE_PATH_NODE_HEADER_SIZE] = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 0x04, 0x00};

BOOLEAN IsEndEntirePath(const UINT8 *Node) {
  return (BOOLEAN)((Node[0] & END_NODE_TYPE_MASK) == END_DEVICE_PATH_TYPE &&
                   Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE);
}

// Size of the nodes before the end node, or before the node that stops the walk.
// *Ended tells which. Every node counted is at least a header long, so each header
// read lies inside the counted bytes and a copy of them walks exactly as the
// original did; the walk advances at least 4 bytes per node.
UINTN PathBodySize(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN *Ended) {
  const UINT8 *Bytes = (const UINT8 *)Path;
  UINTN Total = 0;
  for (;;) {
    const UINT8 *Node = Bytes + Total;
    if (IsEndEntirePath(Node)) {
      *Ended = TRUE;
      return Total;
    }
    if (Node[0] == 0) {
      break;
    }
    UINTN Length = (UINTN)Node[2] | ((UINTN)Node[3] << 8);
    if (Length < DEVICE_PATH_NODE_HEADER_SIZE) {
      break;
    }
    Total += Length;
  }
  *Ended = FALSE;
  return Total;
}

// The body of First (may be null) followed by the whole of Second, terminated.
EFI_DEVICE_PATH_PROTOCOL *JoinPaths(const EFI_DEVICE_PATH_PROTOCOL *First,
                                    const EFI_DEVICE_PATH_PROTOCOL *Second) {
  BOOLEAN FirstEnded = FALSE;
  BOOLEAN SecondEnded = FALSE;
  UINTN FirstBody = First != nullptr ? PathBodySize(First, &FirstEnded) : 0;
  UINTN SecondBody = PathBodySize(Second, &SecondEnded);
  UINT8 *Buffer = (UINT8 *)AllocateBootPool(FirstBody + SecondBody + DEVICE_PATH_NODE_HEADER_SIZE);
  if (Buffer == nullptr) {
    return nullptr;
  }
  if (First != nullptr) {
    CopyMemory(Buffer, First, FirstBody);
  }
  CopyMemory(Buffer + FirstBody, Second, SecondBody);
  // Second's own end node when it has one, else the constant one.
  CopyMemory(Buffer + FirstBody + SecondBody,
             SecondEnded ? (const UINT8 *)Second + SecondBody : mEndEntirePath,
             DEVICE_PATH_NODE_HEADER_SIZE);
  return (EFI_DEVICE_PATH_PROTOCOL *)Buffer;
}

} // namespace

UINTN DevicePathSize(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL) {
  if (DevicePath == nullptr) {
    return 0;
  }
  BOOLEAN Ended = FALSE;
  UINTN Body = PathBodySize(DevicePath, &Ended);
  return Ended ? Body + DEVICE_PATH_NODE_HEADER_SIZE : Body;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL) {
  if (DevicePath == nullptr) {
    return nullptr;
  }
  return JoinPaths(nullptr, DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(IN CONST EFI_DEVICE_PATH_PROTOCOL *First OPTIONAL,
                                           IN CONST EFI_DEVICE_PATH_PROTOCOL *Second OPTIONAL) {
  if (First == nullptr && Second == nullptr) {
    return DuplicateDevicePath((const EFI_DEVICE_PATH_PROTOCOL *)mEndEntirePath);
  }
  if (First == nullptr) {
    return DuplicateDevicePath(Second);
  }
  if (Second == nullptr) {
    return DuplicateDevicePath(First);
  }
  return JoinPaths(First, Second);
}
