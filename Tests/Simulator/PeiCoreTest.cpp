// The simulated PEI core's services as a host PEIM calls them: through the services
// table, with PI's statuses for every argument PI rules out, on a crafted volume.
#include "FvPack.h"
#include "Library/FirmwareServices/SystemTable.h"
#include "Simulator/Core/PeiCore.h"
#include "Simulator/Devices/ResetControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using fvpack::Bytes;
using fvpack::FileInput;

// Calls the simulated PEI core through its services table and checks statuses, outputs and the
// state left behind. The fixture builds a small firmware volume in memory and hands it to the
// core; volume and file handles are then plain addresses inside that buffer. Most tests are tables
// of cases which RunCases works through in order, and later cases build on what earlier ones
// installed, found or allocated, so cases can't be moved freely. Notifications are observed
// through one global list that is emptied before each fixture test. The damaged-file test builds
// its own board, core and volume for each kind of damage.
const fwdesc::Guid kAlpha = {0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const fwdesc::Guid kBeta = {0xB2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const fwdesc::Guid kGamma = {0xC3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// No file in the crafted volume is named by this GUID, so the file tests also use it as a name
// that can't be found.
const EFI_GUID kPpiA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const EFI_GUID kPpiB = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

// Copies the 16 bytes in the order in which the volume stores them, so the result equals a GUID
// read straight from a file header in memory.
EFI_GUID Efi(const fwdesc::Guid &G) {
  EFI_GUID Out;
  std::memcpy(&Out, G.data(), sizeof Out);
  return Out;
}

// Two PEIMs around a freeform file: Alpha (raw data 1..4, a user-interface name),
// Beta (freeform), Gamma (raw data 9).
Bytes CraftedVolume(std::vector<fvpack::Placement> &Map) {
  std::vector<FileInput> Files = {
      {kAlpha, fvpack::pi::kFileTypePeim, "Alpha", {{fvpack::pi::kSectionRaw, {1, 2, 3, 4}}}},
      {kBeta, fvpack::pi::kFileTypeFreeform, "", {{fvpack::pi::kSectionRaw, {7}}}},
      {kGamma, fvpack::pi::kFileTypePeim, "", {{fvpack::pi::kSectionRaw, {9}}}},
  };
  fvpack::VolumeOptions Options;
  Options.BlockSize = 0x100;
  // Map is filled in the order of Files, so index 0 is Alpha, 1 is Beta and 2 is Gamma; the tests
  // count on those positions.
  return fvpack::BuildVolume(Files, Options, &Map);
}

// Notify functions record what they were called with.
struct NotifyCall {
  const void *Descriptor;
  const void *Ppi;
};
// Global because a notify function is a plain function pointer and can't carry the test object
// with it. SetUp empties it, so that counts start at zero in each fixture test.
std::vector<NotifyCall> gCalls;
EFI_STATUS EFIAPI Recorder(CONST EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  gCalls.push_back({Descriptor, Ppi});
  return EFI_SUCCESS;
}

class PeiServicesTable : public ::testing::Test {
protected:
  // The volume must be built before it is added, since its handle is the address of its data. The
  // buffer must not be resized or reassigned afterwards, or handles already given out would
  // dangle. 0x80000 is the volume's place in flash.
  void SetUp() override {
    gCalls.clear();
    Volume = CraftedVolume(Map);
    Pei.AddVolume(VolumeHandle(), Volume, 0x80000);
  }
  uint64_t VolumeHandle() const { return (uint64_t)(uintptr_t)Volume.data(); }
  // A file's handle is the address of its header within Volume; the cast is needed because the
  // handle type isn't const.
  EFI_PEI_FILE_HANDLE FileHandle(size_t Index) const {
    return const_cast<uint8_t *>(Volume.data() + Map[Index].Offset);
  }
  // Services() yields a pointer to the table pointer. Calls go through the table itself, while S()
  // below is the double pointer that most services expect as their first argument.
  const EFI_PEI_SERVICES *T() { return *Pei.Services(); }
  CONST EFI_PEI_SERVICES **S() { return Pei.Services(); }

  sim::Board B;
  // Has to stay below the board: members are constructed in the order of declaration, and this one
  // is built on it.
  sim::PeiCore Pei{B};
  Bytes Volume;
  std::vector<fvpack::Placement> Map;
};

struct Case {
  const char *What;
  // Held as a function so that the call is made when its turn comes, with the state that the cases
  // before it have left.
  std::function<EFI_STATUS()> Call;
  EFI_STATUS Want;
  std::function<void()> Then = nullptr; // further checks after a call that returned Want
};

void RunCases(const std::vector<Case> &Cases) {
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A wrong status is recorded but doesn't stop the table: Then and the remaining cases still
    // run, and may fail in turn because of it.
    EXPECT_EQ(C.Call(), C.Want) << C.What;
    if (C.Then) {
      // An ASSERT inside Then leaves just that lambda; the loop goes on with the next case.
      C.Then();
    }
  }
}

TEST_F(PeiServicesTable, PpiDatabaseAndNotifications) {
  // The addresses are what counts: they stand for the PPI interfaces and tell the instances apart
  // in the checks.
  static int PpiOne = 1, PpiTwo = 2, PpiThree = 3;
  EFI_PEI_PPI_DESCRIPTOR First = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPpiA, &PpiOne};
  EFI_PEI_PPI_DESCRIPTOR Second = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPpiA, &PpiTwo};
  EFI_PEI_PPI_DESCRIPTOR Replacement = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPpiA,
                                        &PpiThree};
  // Lacks the PPI flag, so installing it must be refused. It also serves as the old PPI that was
  // never installed and as the unusable new descriptor for ReInstallPpi.
  EFI_PEI_PPI_DESCRIPTOR NotAPpi = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPpiB, &PpiOne};
  EFI_PEI_PPI_DESCRIPTOR LaterB = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPpiB, &PpiTwo};
  // The notify descriptors point to these copies while the PPI descriptors point to the constants,
  // so a notification fires only if the GUIDs are compared by content and not by address.
  EFI_GUID GuidA = kPpiA, GuidB = kPpiB;
  // A callback on A (installed already: it runs at once), a dispatch notification on
  // B (it waits for the end of the PEIM), and a callback on B.
  EFI_PEI_NOTIFY_DESCRIPTOR Notes[3] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA, Recorder},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &GuidB, Recorder},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidB, Recorder}};
  EFI_PEI_NOTIFY_DESCRIPTOR NoKind = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidA, Recorder};
  // Has no terminator on purpose. The core must give up after at most 64 entries, or it would read
  // past the end of this array; it must also refuse the list before running any of its callbacks.
  EFI_PEI_NOTIFY_DESCRIPTOR Unterminated[64];
  for (EFI_PEI_NOTIFY_DESCRIPTOR &N : Unterminated) {
    N = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &GuidA, Recorder};
  }
  VOID *Found = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *FoundDescriptor = nullptr;
  RunCases({
      {"InstallPpi: no list", [&] { return T()->InstallPpi(S(), nullptr); }, EFI_INVALID_PARAMETER},
      {"InstallPpi: an entry that is no PPI", [&] { return T()->InstallPpi(S(), &NotAPpi); }, EFI_INVALID_PARAMETER,
       [&] { EXPECT_FALSE(Pei.HasPpi(kPpiB)); }},
      {"InstallPpi", [&] { return T()->InstallPpi(S(), &First); }, EFI_SUCCESS},
      {"InstallPpi: a second instance", [&] { return T()->InstallPpi(S(), &Second); }, EFI_SUCCESS},
      {"LocatePpi: instance 1", [&] { return T()->LocatePpi(S(), &kPpiA, 1, &FoundDescriptor, &Found); }, EFI_SUCCESS,
       [&] {
         // Instances count from 0 in the order of installation, so instance 1 is the PPI that
         // Second brought in.
         EXPECT_EQ(Found, &PpiTwo);
         EXPECT_EQ(FoundDescriptor, &Second);
       }},
      {"LocatePpi: past the last instance", [&] { return T()->LocatePpi(S(), &kPpiA, 2, nullptr, &Found); },
       EFI_NOT_FOUND},
      {"LocatePpi: no GUID", [&] { return T()->LocatePpi(S(), nullptr, 0, nullptr, &Found); }, EFI_INVALID_PARAMETER},
      {"NotifyPpi: an entry asking for no notification", [&] { return T()->NotifyPpi(S(), &NoKind); },
       EFI_INVALID_PARAMETER},
      {"NotifyPpi: no terminator within the bound", [&] { return T()->NotifyPpi(S(), Unterminated); },
       EFI_INVALID_PARAMETER, [&] { EXPECT_TRUE(gCalls.empty()); }},
      {"NotifyPpi: a callback on an installed PPI runs at once, for each instance",
       [&] { return T()->NotifyPpi(S(), Notes); }, EFI_SUCCESS,
       [&] {
         // Two calls, because A has two instances by now. The entries for B add nothing, as no PPI
         // with that GUID has been installed yet.
         ASSERT_EQ(gCalls.size(), 2u);
         EXPECT_EQ(gCalls[0].Descriptor, &Notes[0]);
         EXPECT_EQ(gCalls[0].Ppi, &PpiOne);
         EXPECT_EQ(gCalls[1].Ppi, &PpiTwo);
       }},
      {"InstallPpi: B's callback runs inside the call, its dispatch notification waits",
       [&] { return T()->InstallPpi(S(), &LaterB); }, EFI_SUCCESS,
       [&] {
         // The third call comes from Notes[2]; the dispatch entry Notes[1] is registered for the
         // same GUID but has to wait for ProcessDispatchNotifications.
         ASSERT_EQ(gCalls.size(), 3u);
         EXPECT_EQ(gCalls[2].Descriptor, &Notes[2]);
         Pei.ProcessDispatchNotifications();
         ASSERT_EQ(gCalls.size(), 4u);
         EXPECT_EQ(gCalls[3].Descriptor, &Notes[1]);
         EXPECT_EQ(gCalls[3].Ppi, &PpiTwo);
         Pei.ProcessDispatchNotifications();
         EXPECT_EQ(gCalls.size(), 4u); // once per installation
       }},
      {"ReInstallPpi: an old PPI never installed", [&] { return T()->ReInstallPpi(S(), &NotAPpi, &Replacement); },
       EFI_NOT_FOUND},
      {"ReInstallPpi: a new descriptor that is no PPI", [&] { return T()->ReInstallPpi(S(), &First, &NotAPpi); },
       EFI_INVALID_PARAMETER},
      {"ReInstallPpi: replaces that instance and calls A's callback",
       [&] { return T()->ReInstallPpi(S(), &First, &Replacement); }, EFI_SUCCESS,
       [&] {
         // Instance 0 is looked up because First held that position: the replacement takes over
         // its place instead of being added at the end.
         EXPECT_EQ(T()->LocatePpi(S(), &kPpiA, 0, nullptr, &Found), EFI_SUCCESS);
         EXPECT_EQ(Found, &PpiThree);
         // One more than before, so the two refused ReInstallPpi calls ran no callback.
         ASSERT_EQ(gCalls.size(), 5u);
         EXPECT_EQ(gCalls[4].Ppi, &PpiThree);
       }},
  });
}

TEST_F(PeiServicesTable, BootModeHobsAndMemory) {
  VOID *Hobs = nullptr, *Hob = nullptr, *Pool = nullptr;
  EFI_BOOT_MODE Mode = 0;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  // Hobs is null until the GetHobList case has filled it, so cases that use HandOff or End must
  // come after that one.
  auto HandOff = [&] { return static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Hobs); };
  // Reads the address from the hand-off HOB at each use, because the end of the list moves
  // whenever a HOB is added.
  auto End = [&] { return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>((uintptr_t)HandOff()->EfiEndOfHobList); };
  RunCases({
      {"GetHobList: nowhere to put it", [&] { return T()->GetHobList(S(), nullptr); }, EFI_INVALID_PARAMETER},
      {"GetHobList: the hand-off HOB, then the end of the list", [&] { return T()->GetHobList(S(), &Hobs); },
       EFI_SUCCESS,
       [&] {
         EXPECT_EQ(HandOff()->Header.HobType, EFI_HOB_TYPE_HANDOFF);
         EXPECT_EQ(HandOff()->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
         EXPECT_EQ(End()->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
         // The end marker is a bare 8-byte header, and free memory starts right behind it.
         EXPECT_EQ(HandOff()->EfiFreeMemoryBottom, HandOff()->EfiEndOfHobList + 8);
       }},
      {"SetBootMode", [&] { return T()->SetBootMode(S(), BOOT_ON_S3_RESUME); }, EFI_SUCCESS,
       [&] { EXPECT_EQ(HandOff()->BootMode, BOOT_ON_S3_RESUME); }},
      {"GetBootMode", [&] { return T()->GetBootMode(S(), &Mode); }, EFI_SUCCESS,
       [&] { EXPECT_EQ(Mode, BOOT_ON_S3_RESUME); }},
      {"GetBootMode: nowhere to put it", [&] { return T()->GetBootMode(S(), nullptr); }, EFI_INVALID_PARAMETER},
      {"CreateHob: shorter than a HOB header", [&] { return T()->CreateHob(S(), 0x8000, 4, &Hob); },
       EFI_INVALID_PARAMETER},
      {"CreateHob: its length rounded up to 8, the end of the list after it",
       [&] { return T()->CreateHob(S(), 0x8000, 13, &Hob); }, EFI_SUCCESS,
       [&] {
         // Length 13 becomes 16, the next multiple of 8. The new HOB takes the place of the old
         // end marker, so the new marker must lie exactly 16 bytes after it.
         auto *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
         EXPECT_EQ(Header->HobType, 0x8000);
         EXPECT_EQ(Header->HobLength, 16);
         EXPECT_EQ((const void *)End(), (const uint8_t *)Hob + 16);
         EXPECT_EQ(End()->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
       }},
      {"AllocatePool: a memory-pool HOB's data", [&] { return T()->AllocatePool(S(), 100, &Pool); }, EFI_SUCCESS,
       [&] {
         // The pool pointer is the data of a HOB, so its header lies 8 bytes before. The length is
         // 100 + 8 = 108, rounded up to 112.
         auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>((const uint8_t *)Pool - 8);
         EXPECT_EQ(Header->HobType, EFI_HOB_TYPE_MEMORY_POOL);
         EXPECT_EQ(Header->HobLength, 112);
       }},
      {"AllocatePool: more than a HOB holds", [&] { return T()->AllocatePool(S(), 0x10000, &Pool); },
       EFI_OUT_OF_RESOURCES},
      {"AllocatePool: nowhere to put it", [&] { return T()->AllocatePool(S(), 8, nullptr); }, EFI_INVALID_PARAMETER},
      {"AllocatePages: conventional memory is no type to allocate",
       [&] { return T()->AllocatePages(S(), EfiConventionalMemory, 1, &Pages); }, EFI_INVALID_PARAMETER},
      {"AllocatePages: whole pages off the top of free memory",
       [&] { return T()->AllocatePages(S(), EfiBootServicesData, 2, &Pages); }, EFI_SUCCESS,
       [&] {
         // Pages come off the top downwards: the allocation starts at the lowered free top, on a 4
         // KiB boundary. Its two pages, 0x2000 bytes, reach up to the top of memory only because
         // no earlier case has taken pages.
         EXPECT_EQ(Pages & 0xFFF, 0u);
         EXPECT_EQ(Pages, HandOff()->EfiFreeMemoryTop);
         EXPECT_EQ(Pages + 0x2000, HandOff()->EfiMemoryTop);
       }},
      {"AllocatePages: more than is free", [&] { return T()->AllocatePages(S(), EfiBootServicesData, 0x1000, &Pages); },
       EFI_OUT_OF_RESOURCES},
      {"AllocatePages: nowhere to put it", [&] { return T()->AllocatePages(S(), EfiBootServicesData, 1, nullptr); },
       EFI_INVALID_PARAMETER},
      {"CreateHob: until temporary RAM is full", [&] {
         // 0xFFF8 is the largest multiple of 8 that fits the 16-bit HOB length, so memory fills in
         // few steps. The limit of 100 keeps the loop finite: if the core never ran out, the case
         // would return EFI_SUCCESS and fail.
         EFI_STATUS Status = EFI_SUCCESS;
         for (int Index = 0; Index < 100 && !EFI_ERROR(Status); Index++) {
           Status = T()->CreateHob(S(), 0x8000, 0xFFF8, &Hob);
         }
         return Status;
       },
       EFI_OUT_OF_RESOURCES, [&] { EXPECT_LE(HandOff()->EfiFreeMemoryBottom, HandOff()->EfiFreeMemoryTop); }},
      {"InstallPeiMemory: no memory", [&] { return T()->InstallPeiMemory(S(), 0x100000, 0); }, EFI_INVALID_PARAMETER},
      {"InstallPeiMemory", [&] { return T()->InstallPeiMemory(S(), 0x100000, 0x7F00000); }, EFI_SUCCESS,
       [&] { EXPECT_EQ(Pei.PermanentMemory(), (std::pair<uint64_t, uint64_t>{0x100000, 0x7F00000})); }},
  });
  uint8_t Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A plain forward byte copy would read bytes it had already overwritten and give 1, 2, 1, 2, 1,
  // 2, 7, 8.
  T()->CopyMem(Bytes + 2, Bytes, 4); // overlapping: as if through a buffer
  EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 7, 8}));
  // The size comes before the value, the reverse of memset: bytes 1 to 3 become 0xEE.
  T()->SetMem(Bytes + 1, 3, 0xEE);
  EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + 8), (std::vector<uint8_t>{1, 0xEE, 0xEE, 0xEE, 3, 4, 7, 8}));
}

TEST_F(PeiServicesTable, FirmwareFileServices) {
  // Hides the fixture's buffer of the same name, while VolumeHandle() still uses the buffer. The
  // first case fills it, and the last one passes it as a file handle: a valid address, but of a
  // volume and not of a file.
  EFI_PEI_FV_HANDLE Volume = nullptr;
  // Both input and output of the walk: null starts at the first file, and a handle continues
  // behind that file. The FfsFindNextFile cases therefore depend on what the one before left here.
  EFI_PEI_FILE_HANDLE File = nullptr;
  VOID *Data = nullptr;
  EFI_FV_FILE_INFO Info{};
  const EFI_GUID Gamma = Efi(kGamma), Nobody = kPpiA;
  auto Next = [&](EFI_FV_FILETYPE Type) {
    return T()->FfsFindNextFile(S(), Type, reinterpret_cast<EFI_PEI_FV_HANDLE>(VolumeHandle()), &File);
  };
  RunCases({
      {"FfsFindNextVolume: the boot volume", [&] { return T()->FfsFindNextVolume(S(), 0, &Volume); }, EFI_SUCCESS,
       [&] { EXPECT_EQ((uint64_t)(uintptr_t)Volume, VolumeHandle()); }},
      {"FfsFindNextVolume: past the last", [&] { return T()->FfsFindNextVolume(S(), 1, &Volume); }, EFI_NOT_FOUND},
      {"FfsFindNextVolume: nowhere to put it", [&] { return T()->FfsFindNextVolume(S(), 0, nullptr); },
       EFI_INVALID_PARAMETER},
      {"FfsFindNextFile: the first PEIM's handle is its file header", [&] { return Next(6); },
       EFI_SUCCESS, [&] { EXPECT_EQ(File, FileHandle(0)); }},
      {"FfsFindNextFile: the next PEIM skips the freeform file", [&] { return Next(6); }, EFI_SUCCESS,
       [&] { EXPECT_EQ(File, FileHandle(2)); }},
      {"FfsFindNextFile: after the last PEIM", [&] { return Next(6); }, EFI_NOT_FOUND},
      {"FfsFindNextFile: any type from the start", [&] {
         // Restarts the walk, whatever the finished search for PEIMs has left in File.
         File = nullptr;
         return Next(EFI_FV_FILETYPE_ALL);
       },
       EFI_SUCCESS, [&] { EXPECT_EQ(File, FileHandle(0)); }},
      {"FfsFindNextFile: any type goes on to the freeform file", [&] { return Next(EFI_FV_FILETYPE_ALL); },
       EFI_SUCCESS, [&] { EXPECT_EQ(File, FileHandle(1)); }},
      {"FfsFindNextFile: a handle that is no file's header", [&] {
         // Points into the middle of Alpha's header, where no file begins, so the walk has nowhere
         // to continue from.
         File = (uint8_t *)FileHandle(0) + 4;
         return Next(6);
       },
       EFI_NOT_FOUND},
      {"FfsFindNextFile: a volume handle that is no volume", [&] {
         // Cleared so that the volume handle, which is really a file's address, is the one bad
         // argument in this call.
         File = nullptr;
         return T()->FfsFindNextFile(S(), 6, FileHandle(0), &File);
       },
       EFI_NOT_FOUND},
      {"FfsFindNextFile: nowhere to put it",
       [&] { return T()->FfsFindNextFile(S(), 6, reinterpret_cast<EFI_PEI_FV_HANDLE>(VolumeHandle()), nullptr); },
       EFI_INVALID_PARAMETER},
      {"FfsFindSectionData: the raw section's data",
       [&] { return T()->FfsFindSectionData(S(), fvpack::pi::kSectionRaw, FileHandle(0), &Data); }, EFI_SUCCESS,
       [&] { EXPECT_EQ(std::memcmp(Data, "\x01\x02\x03\x04", 4), 0); }},
      {"FfsFindSectionData: a type the file lacks",
       [&] { return T()->FfsFindSectionData(S(), fvpack::pi::kSectionPe32, FileHandle(0), &Data); }, EFI_NOT_FOUND},
      {"FfsFindSectionData: nowhere to put it",
       [&] { return T()->FfsFindSectionData(S(), fvpack::pi::kSectionRaw, FileHandle(0), nullptr); },
       EFI_INVALID_PARAMETER},
      {"FfsFindFileByName: in every volume", [&] { return T()->FfsFindFileByName(&Gamma, nullptr, &File); },
       EFI_SUCCESS, [&] { EXPECT_EQ(File, FileHandle(2)); }},
      {"FfsFindFileByName: a name no file has",
       [&] { return T()->FfsFindFileByName(&Nobody, reinterpret_cast<EFI_PEI_FV_HANDLE>(VolumeHandle()), &File); },
       EFI_NOT_FOUND},
      {"FfsFindFileByName: no name", [&] { return T()->FfsFindFileByName(nullptr, nullptr, &File); },
       EFI_INVALID_PARAMETER},
      {"FfsGetFileInfo: name, type and the data after the header",
       [&] { return T()->FfsGetFileInfo(FileHandle(0), &Info); }, EFI_SUCCESS,
       [&] {
         EXPECT_TRUE(Info.FileName == Efi(kAlpha));
         EXPECT_EQ(Info.FileType, fvpack::pi::kFileTypePeim);
         // The data begins after the 24-byte file header, and Map's size counts that header, hence
         // the same 24 taken off the size below.
         EXPECT_EQ(Info.Buffer, (uint8_t *)FileHandle(0) + 24);
         EXPECT_EQ(Info.BufferSize, Map[0].Size - 24);
       }},
      {"FfsGetFileInfo: a handle that is no file", [&] { return T()->FfsGetFileInfo(Volume, &Info); },
       EFI_INVALID_PARAMETER},
  });
}

// A file whose checksum fails ends the walk there, with one line naming where it
// lies in flash: the files after it are not found, the ones before it are.
TEST(PeiCoreWalk, ADamagedFileEndsTheWalk) {
  struct Damage {
    const char *What;
    // The first two kinds flip one bit without adjusting a checksum: byte 18 lies in the header,
    // and byte 24 + 4 is the first data byte after the file header and the 4-byte section header.
    std::function<void(uint8_t *Header)> Break; // the second file's header
    const char *Line;
  } Cases[] = {
      {"header checksum", [](uint8_t *H) { H[18] ^= 0x01; }, "the file header checksum fails"},
      {"data checksum", [](uint8_t *H) { H[24 + 4] ^= 0x01; }, "the file data checksum fails"},
      {"an unchecked file without 0xAA",
       [](uint8_t *H) {
         // Clearing this bit lowers the sum of the header bytes by 0x40, and raising byte 16 by
         // 0x40 on the next line makes up for it. Without that, the header checksum would fail
         // first and the rule about 0xAA would never be reached.
         H[19] &= (uint8_t)~0x40; // no data checksum: its byte must then hold 0xAA
         H[16] = (uint8_t)(H[16] + 0x40); // the header still sums to zero
       },
       "where an unchecked file holds 0xAA"},
  };
  for (const Damage &D : Cases) {
    SCOPED_TRACE(D.What);
    sim::Board Board;
    std::vector<fvpack::Placement> Placed;
    Bytes Damaged = CraftedVolume(Placed);
    // The damage is done before the volume is handed to the core, so the core never sees the file
    // intact. Placed[1] is Beta, which lies between the two PEIMs.
    D.Break(Damaged.data() + Placed[1].Offset);
    sim::PeiCore Core(Board);
    Core.AddVolume((uint64_t)(uintptr_t)Damaged.data(), Damaged, 0x80000);
    const EFI_PEI_SERVICES *Table = *Core.Services();
    EFI_PEI_FILE_HANDLE File = nullptr;
    auto Handle = reinterpret_cast<EFI_PEI_FV_HANDLE>(Damaged.data());
    // Alpha lies ahead of the damage and is found. The next search must fail although Gamma is an
    // intact PEIM: the walk has to get past Beta, and checks it even though its type isn't the one
    // asked for.
    EXPECT_EQ(Table->FfsFindNextFile(Core.Services(), 6, Handle, &File), EFI_SUCCESS);
    EXPECT_EQ(Table->FfsFindNextFile(Core.Services(), 6, Handle, &File), EFI_NOT_FOUND);
    // Exactly one line is expected. The ASSERT also guards the indexing of Problems() below.
    ASSERT_EQ(Core.Problems().size(), 1u);
    char Offset[40];
    // The place reported is the volume's flash offset plus the file's offset in it, not an address
    // in host memory. The text takes at most 34 bytes with a 64-bit offset, so the buffer is large
    // enough.
    std::snprintf(Offset, sizeof Offset, "flash offset 0x%zX: ", 0x80000 + Placed[1].Offset);
    // rfind with position 0 can match at the start alone, so this checks that the line begins with
    // the offset.
    EXPECT_EQ(Core.Problems()[0].rfind(Offset, 0), 0u) << Core.Problems()[0];
    EXPECT_NE(Core.Problems()[0].find(std::string(D.Line) + "; the walk ends there"), std::string::npos)
        << Core.Problems()[0];
  }
}

TEST_F(PeiServicesTable, StatusCodesAndReset) {
  const EFI_GUID Caller = kPpiB;
  EXPECT_EQ(T()->ReportStatusCode(S(), 1, 0x03020000, 0, &Caller, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Pei.StatusCodes().size(), 1u);
  EXPECT_EQ(Pei.StatusCodes()[0].Value, 0x03020000u);
  // Compares the GUID's content and not its address.
  EXPECT_TRUE(*Pei.StatusCodes()[0].CallerId == Caller);
  // With no reset control on the board the call returns; with one the boot ends.
  EXPECT_EQ(T()->ResetSystem(S()), EFI_DEVICE_ERROR);
  // Takes its place on the board when constructed, which is why the same service call behaves
  // differently from here on.
  sim::ResetControl Reset(B);
  // The exception passes out through the service call, so code that asks for a reset doesn't
  // continue after it.
  EXPECT_THROW(T()->ResetSystem(S()), sim::BoardReset);
  // A single entry: the earlier call, made without a reset control, has left nothing here.
  EXPECT_EQ(Reset.Resets(), std::vector<uint8_t>{0x06});
}

} // namespace
