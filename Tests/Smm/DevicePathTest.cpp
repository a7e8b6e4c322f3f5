// The device-path routines on hand-made paths: sizes, copies and joins, including
// paths whose walk stops before an end node, and failed allocations.
#include "Library/Support/SmmSupport.h"
#include "Tests/Support/SimFixture.h"

#include <cstring>

using namespace simtest;

namespace {

using Bytes = std::vector<uint8_t>;

// A node starts with a type byte, a subtype byte and a two-byte little-endian length that counts
// this 4-byte header, so 04 00 means the end node is a header and nothing more.
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};
const Bytes kNode6 = {0x01, 0x01, 0x06, 0x00, 0xAA, 0xBB};      // one 6-byte node
const Bytes kPath10 = {0x01, 0x01, 0x06, 0x00, 0xAA, 0xBB, 0x7F, 0xFF, 0x04, 0x00};
// 24 bytes: a 20-byte node and the end node.
const Bytes kPath24 = {0x04, 0x07, 0x14, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                       13, 14, 15, 16, 0x7F, 0xFF, 0x04, 0x00};

// Joins the pieces byte for byte and checks nothing, which is what lets the cases below put
// malformed nodes in the middle of a path.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

// The result points into B's own storage, so B has to outlive every use of it; the cases keep
// their vectors in named arrays for that reason.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &B) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data());
}

class DevicePathTest : public SimFixture {
protected:
  DevicePathTest() { InitializeModuleGlobals(ImageHandle, Core.SystemTable()); }

  // The bytes of a routine's result (a pool buffer the test now frees), checked to
  // be a new pool buffer of exactly the size its own walk gives.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *Result) {
    EXPECT_NE(Result, nullptr);
    // EXPECT_NE does not stop the test, so this return keeps a null result out of the walk below.
    // No case expects empty bytes, so the caller's comparison fails as well.
    if (Result == nullptr) {
      return {};
    }
    EXPECT_TRUE(Core.IsPool(Result));
    // The size and the copy must both be taken before FreePool, since the walk reads the buffer
    // itself.
    size_t Size = DevicePathSize(Result);
    Bytes Out(reinterpret_cast<uint8_t *>(Result), reinterpret_cast<uint8_t *>(Result) + Size);
    EXPECT_EQ(Core.FreePool(Result), EFI_SUCCESS);
    return Out;
  }
};

TEST_F(DevicePathTest, Sizes) {
  // Size counts every node walked plus the end node if one is reached: node, end of instance and
  // end give 6 + 4 + 4 = 14. When a node stops the walk, neither it nor anything after it counts,
  // so those cases give 6 although kEnd follows.
  const struct {
    const char *What;
    Bytes Path;
    UINTN Size;
  } Cases[] = {
      {"end node alone", kEnd, 4},
      {"6-byte node and end", kPath10, 10},
      {"type 0xFF is an end node too", {0xFF, 0xFF, 0x04, 0x00}, 4},
      {"end node's Length is not read", {0x7F, 0xFF, 0x00, 0x00}, 4},
      {"end of instance is an ordinary node", Cat({kNode6, {0x7F, 0x01, 0x04, 0x00}, kEnd}), 14},
      {"Length 0 stops without the end", Cat({kNode6, {0x04, 0x04, 0x00, 0x00}, kEnd}), 6},
      {"Type 0 stops without the end", Cat({kNode6, {0x00, 0x01, 0x08, 0x00}, kEnd}), 6},
      {"Length 2 cannot hold a header", Cat({kNode6, {0x02, 0x01, 0x02, 0x00}, kEnd}), 6},
      {"stop at the first node", Cat({{0x01, 0x01, 0x00, 0x00}, kEnd}), 0},
      {"end of instance with Length 0 stops", Cat({kNode6, {0x7F, 0x01, 0x00, 0x00}, kEnd}), 6},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(DevicePathSize(AsPath(C.Path)), C.Size) << C.What;
  }
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
}

TEST_F(DevicePathTest, DuplicateCopiesAndAlwaysTerminates) {
  // A copy is the walked bytes, plus an end node only if the walk met none: the stopped path walks
  // 6 bytes and its copy has 6 + 4 = 10. An end node that was met is copied with its odd Length
  // intact.
  const struct {
    const char *What;
    Bytes Path;
    Bytes Copy;
  } Cases[] = {
      {"end node alone", kEnd, kEnd},
      {"two nodes", kPath24, kPath24},
      {"end node kept as it was", Cat({kNode6, {0xFF, 0xFF, 0x09, 0x00}}),
       Cat({kNode6, {0xFF, 0xFF, 0x09, 0x00}})},
      {"stopped walk gets an end node", Cat({kNode6, {0x04, 0x04, 0x00, 0x00}}), kPath10},
      {"nothing before the stop", {0x00, 0x00, 0x00, 0x00}, kEnd},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(Take(DuplicateDevicePath(AsPath(C.Path))), C.Copy) << C.What;
  }
  // Null in gives null out here, whereas AppendDevicePath turns two nulls into a lone end node.
  EXPECT_EQ(DuplicateDevicePath(nullptr), nullptr);
  EXPECT_EQ(Core.LiveAllocations(), 0u);
}

TEST_F(DevicePathTest, AppendJoinsFirstBodyWithWholeSecond) {
  // Its walk gives 6 bytes with no end node among them, so taking 4 off for one would cut into the
  // node's data.
  const Bytes Stopped = Cat({kNode6, {0x04, 0x04, 0x00, 0x00}});   // walk stops after 6 bytes
  const Bytes StoppedAtOnce = {0x00, 0x7F, 0xFF, 0x04};             // walk stops at once
  const struct {
    const char *What;
    // An empty optional stands for a null argument, which has to stay distinct from a path whose
    // walk gives 0 bytes.
    std::optional<Bytes> First, Second;
    Bytes Joined;
  } Cases[] = {
      {"both null", std::nullopt, std::nullopt, kEnd},
      {"first null", std::nullopt, kPath24, kPath24},
      {"second null", kPath10, std::nullopt, kPath10},
      {"10 + 24 bytes give 30", kPath10, kPath24, Cat({kNode6, kPath24})},
      {"end node alone first", kEnd, kPath10, kPath10},
      {"second's own end node ends it", kPath10, {{0xFF, 0xFF, 0x00, 0x00}},
       Cat({kNode6, {0xFF, 0xFF, 0x00, 0x00}})},
      {"first without end: nothing dropped", Stopped, kPath24, Cat({kNode6, kPath24})},
      {"first empty: no 4 taken from 0", StoppedAtOnce, kPath24, kPath24},
      {"second without end: terminated", kPath10, Stopped, Cat({kNode6, kNode6, kEnd})},
  };
  // The first path gives up its end node only if it has one: 10 - 4 + 24 = 30 and, for Stopped, 6
  // + 24 = 30. With Stopped as second, an end node is added: 6 + 6 + 4 = 16.
  for (const auto &C : Cases) {
    const EFI_DEVICE_PATH_PROTOCOL *First = C.First ? AsPath(*C.First) : nullptr;
    const EFI_DEVICE_PATH_PROTOCOL *Second = C.Second ? AsPath(*C.Second) : nullptr;
    EXPECT_EQ(Take(AppendDevicePath(First, Second)), C.Joined) << C.What;
  }
  EXPECT_EQ(Core.LiveAllocations(), 0u);
}

TEST_F(DevicePathTest, FailedAllocationGivesNullAndTouchesNothing) {
  Bytes First = kPath10;
  Core.FailAllocation(1);
  EXPECT_EQ(DuplicateDevicePath(AsPath(First)), nullptr);
  Core.FailAllocation(1);
  EXPECT_EQ(AppendDevicePath(AsPath(First), AsPath(kPath24)), nullptr);
  // Even two null arguments need a buffer for the lone end node, so this call can run out of
  // memory too.
  Core.FailAllocation(1);
  EXPECT_EQ(AppendDevicePath(nullptr, nullptr), nullptr);
  EXPECT_EQ(First, kPath10);
  EXPECT_EQ(Core.LiveAllocations(), 0u);
  EXPECT_TRUE(Core.PoolErrors().empty());
}

} // namespace
