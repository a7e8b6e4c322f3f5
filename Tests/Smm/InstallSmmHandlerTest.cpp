// InstallSmmHandler against a scripted SMM base protocol: which calls each run makes,
// in which order, and which status ends it.
#include "SmmFixture.h"

#include <optional>

using namespace simtest;

namespace {

// The SMM base GUID is both installed and hidden by the tests; the other two are only hidden, to
// make building the image's path fail.
const EFI_GUID kSmmBaseGuid = EFI_SMM_BASE_PROTOCOL_GUID_VALUE;
const EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID_VALUE;
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID_VALUE;

// What the scripted protocol answers, and what it saw.
struct Script {
  // The defaults describe a run outside SMM where every step succeeds, so a case sets only what
  // differs.
  BOOLEAN InSmm = FALSE;
  EFI_STATUS SmstStatus = EFI_SUCCESS;
  EFI_STATUS RegisterStatus = EFI_SUCCESS;
  EFI_STATUS NotInSmmStatus = EFI_SUCCESS;
  EFI_STATUS InSmmStatus = EFI_SUCCESS;
  std::vector<std::string> Calls;
  std::vector<uint8_t> RegisteredPath;
  bool PathWasPool = false;
};
// The fakes are plain functions called through the protocol table and get no pointer to the test,
// so they reach its script and core through these globals. The fixture's constructor must set them
// before any run.
Script *gScript = nullptr;
sim::DxeCore *gCore = nullptr;
// Only the address matters: it serves as the SMST pointer and is compared, while the int behind it
// is never read as a table.
int gSmstRecord = 0;

EFI_STATUS EFIAPI FakeRegister(EFI_SMM_BASE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                               UINTN SourceSize, EFI_HANDLE *Handle, BOOLEAN Legacy) {
  gScript->Calls.push_back("Register");
  EXPECT_EQ(Source, nullptr);
  EXPECT_EQ(SourceSize, 0u);
  EXPECT_NE(Handle, nullptr);
  EXPECT_EQ(Legacy, FALSE);
  // Path has to be examined and copied during the call, because the tests expect the buffer to be
  // freed by the time InstallSmmHandler returns.
  gScript->PathWasPool = gCore->IsPool(Path);
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  gScript->RegisteredPath.assign(Bytes, Bytes + DevicePathSize(Path));
  return gScript->RegisterStatus;
}
EFI_STATUS EFIAPI FakeInSmm(EFI_SMM_BASE_PROTOCOL *, BOOLEAN *Answer) {
  gScript->Calls.push_back("InSmm");
  *Answer = gScript->InSmm;
  // The status is not looked at: only the answer counts.
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI FakeGetSmstLocation(EFI_SMM_BASE_PROTOCOL *, EFI_SMM_SYSTEM_TABLE **Smst) {
  gScript->Calls.push_back("GetSmstLocation");
  // Smst is written only on success, so a failing run cannot pick up a table from here.
  if (!EFI_ERROR(gScript->SmstStatus)) {
    *Smst = reinterpret_cast<EFI_SMM_SYSTEM_TABLE *>(&gSmstRecord);
  }
  return gScript->SmstStatus;
}
EFI_STATUS EFIAPI NotInSmmFunction(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gScript->Calls.push_back("NotInSmmFunction");
  return gScript->NotInSmmStatus;
}
EFI_STATUS EFIAPI InSmmFunction(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gScript->Calls.push_back("InSmmFunction");
  return gScript->InSmmStatus;
}

struct Case {
  const char *What;
  // A plain function pointer, so the lambdas in the table capture nothing and work only on the
  // script and core passed to them.
  void (*Arrange)(Script &, sim::DxeCore &);
  bool WithNotInSmm;
  EFI_STATUS Expected;
  // The complete list in order: a step missing from its end shows that the run stopped before it.
  std::vector<std::string> Calls;
};
// GoogleTest finds this overload by name and prints the case's label instead of its raw bytes.
void PrintTo(const Case &C, std::ostream *Out) { *Out << C.What; }

const std::vector<std::string> kOutside = {"InSmm", "NotInSmmFunction", "Register"};
// The order of steps shows in the lists: the not-in-SMM function runs before the path is built, so
// a missing loaded image or device path still leaves its call recorded. Status 4 has the top bit
// clear and is no error, so the run goes on and returns Register's success, not the 4.
const Case kCases[] = {
    {"in SMM: the SMST, then the in-SMM function's status",
     [](Script &S, sim::DxeCore &) {
       S.InSmm = TRUE;
       // An error no other step returns, so seeing it as the result proves that the in-SMM
       // function's status is passed through.
       S.InSmmStatus = EFI_ABORTED;
     },
     true, EFI_ABORTED, {"InSmm", "GetSmstLocation", "InSmmFunction"}},
    {"in SMM: any non-zero answer counts", [](Script &S, sim::DxeCore &) { S.InSmm = 0x80; }, true,
     EFI_SUCCESS, {"InSmm", "GetSmstLocation", "InSmmFunction"}},
    {"in SMM: GetSmstLocation fails",
     [](Script &S, sim::DxeCore &) {
       S.InSmm = TRUE;
       S.SmstStatus = EFI_NOT_READY;
     },
     true, EFI_NOT_READY, {"InSmm", "GetSmstLocation"}},
    {"outside: the status of Register",
     [](Script &S, sim::DxeCore &) { S.RegisterStatus = EFI_DEVICE_ERROR; }, true,
     EFI_DEVICE_ERROR, kOutside},
    {"outside: no not-in-SMM function", [](Script &, sim::DxeCore &) {}, false, EFI_SUCCESS,
     {"InSmm", "Register"}},
    {"outside: the not-in-SMM function fails",
     [](Script &S, sim::DxeCore &) { S.NotInSmmStatus = EFI_UNSUPPORTED; }, true, EFI_UNSUPPORTED,
     {"InSmm", "NotInSmmFunction"}},
    {"outside: a warning from it goes on",
     [](Script &S, sim::DxeCore &) { S.NotInSmmStatus = 4; }, // top bit clear
     true, EFI_SUCCESS, kOutside},
    {"no SMM base", [](Script &, sim::DxeCore &C) { C.HideProtocol(kSmmBaseGuid); }, true,
     EFI_NOT_FOUND, {}},
    {"no loaded image", [](Script &, sim::DxeCore &C) { C.HideProtocol(kLoadedImageGuid); }, true,
     EFI_UNSUPPORTED, {"InSmm", "NotInSmmFunction"}},
    {"no device path on the device",
     [](Script &, sim::DxeCore &C) { C.HideProtocol(kDevicePathGuid); }, true, EFI_UNSUPPORTED,
     {"InSmm", "NotInSmmFunction"}},
    {"path cannot be built: Register is not called",
     [](Script &, sim::DxeCore &C) { C.FailAllocation(1); }, true, EFI_OUT_OF_RESOURCES,
     {"InSmm", "NotInSmmFunction"}},
};

class InstallSmmHandlerTest : public SimFixture {
protected:
  InstallSmmHandlerTest() {
    // Both are globals that outlive a test, so they are cleared here; otherwise a pointer left by
    // an earlier test could satisfy or spoil the checks on them.
    gSmmBase = nullptr;
    gSmst = nullptr;
    gScript = &S;
    gCore = &Core;
    Base.Register = FakeRegister;
    Base.InSmm = FakeInSmm;
    Base.GetSmstLocation = FakeGetSmstLocation;
    Core.Install(Core.NewHandle("SmmBase"), kSmmBaseGuid, &Base);
    Image = Core.NewImageHandle("SmmDriver", "/nowhere/SmmDriver.so", "SmmDriverEntry");
    // Needs the image handle, so it comes after NewImageHandle.
    InitializeModuleGlobals(Image, Core.SystemTable());
  }
  // S is destroyed along with the fixture, so the global must not go on pointing at it.
  ~InstallSmmHandlerTest() override { gScript = nullptr; }

  EFI_STATUS Run(bool WithNotInSmm = true) {
    return InstallSmmHandler(Image, Core.SystemTable(), InSmmFunction,
                             WithNotInSmm ? NotInSmmFunction : nullptr);
  }

  Script S;
  EFI_SMM_BASE_PROTOCOL Base{};
  EFI_HANDLE Image;
};

class InstallSmmHandlerCases : public InstallSmmHandlerTest,
                               public ::testing::WithParamInterface<Case> {};

TEST_P(InstallSmmHandlerCases, CallsInOrderAndTheStatusThatEndsThem) {
  const Case &C = GetParam();
  // Has to precede Run, since the script and any hidden protocols are consulted while the call is
  // under way.
  C.Arrange(S, Core);
  EXPECT_EQ(Run(C.WithNotInSmm), C.Expected);
  EXPECT_EQ(S.Calls, C.Calls);
  // Whatever happened, no built path stays behind.
  EXPECT_EQ(Core.LiveAllocations(), 0u);
  EXPECT_TRUE(Core.PoolErrors().empty());
}
INSTANTIATE_TEST_SUITE_P(Runs, InstallSmmHandlerCases, ::testing::ValuesIn(kCases));

TEST_F(InstallSmmHandlerTest, OutsideSmmRegistersTheImagesFullPathFromPool) {
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(gSmmBase, &Base);
  // Outside SMM GetSmstLocation is not called, so the null set by the constructor remains.
  EXPECT_EQ(gSmst, nullptr);
  EXPECT_TRUE(S.PathWasPool);
  // The device's path followed by the image's file path: the same full path the
  // core keeps for the image.
  const auto *Full =
      static_cast<const uint8_t *>(Core.FindOnHandle(Image, kLoadedImageDevicePathGuid));
  // ASSERT rather than EXPECT, because the next lines read through Full.
  ASSERT_NE(Full, nullptr);
  // Takes only as many bytes as were registered, so a path cut short would still match; comparing
  // Full's walked size below rules that out.
  std::vector<uint8_t> Expected(Full, Full + S.RegisteredPath.size());
  EXPECT_EQ(S.RegisteredPath, Expected);
  EXPECT_EQ(DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Full)),
            S.RegisteredPath.size());
  EXPECT_EQ(Core.LiveAllocations(), 0u);
}

TEST_F(InstallSmmHandlerTest, InsideSmmKeepsTheSmstLocation) {
  S.InSmm = TRUE;
  EXPECT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(gSmmBase, &Base);
  EXPECT_EQ(gSmst, reinterpret_cast<EFI_SMM_SYSTEM_TABLE *>(&gSmstRecord));
}

TEST_F(InstallSmmHandlerTest, NullInSmmFunctionIsRefusedBeforeAnyCall) {
  EXPECT_EQ(InstallSmmHandler(Image, Core.SystemTable(), nullptr, NotInSmmFunction),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(S.Calls.empty());
  // The core saw no calls either, so the argument is refused before the SMM base protocol is even
  // looked up.
  EXPECT_TRUE(Core.Calls().empty());
}

} // namespace
