// The 32-bit PEI services as an emulated PEIM calls them: the services table, the
// platform's PPIs and each thunk's checks of the pointers it is handed.
#include "Library/Primitives/Host/HostBus.h"
#include "Simulator/Core/DxeCore.h"
#include "Simulator/Core/PeiCore.h"
#include "Simulator/Core/SmbusHost.h"
#include "Simulator/Core/SmmCore.h"
#include "Simulator/Emulator/EfiRunner.h"
#include "Simulator/Emulator/GdbServer.h"
#include "Simulator/Emulator/GuestMemory.h"
#include "Simulator/Emulator/PeImage.h"
#include "FvPack.h"
#include "Tests/FvPack/CraftedPe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "EmulatorTestImages.h"

using namespace emutest;

namespace {

TEST(EmulatedStop, ProtectedModeImageReadsPeiServicesThroughTheThirtyTwoBitTable) {
  sim::Board B;
  sim::PeiCore Pei(B);
  Pei.SetBootMode(BOOT_ON_S3_RESUME);
  emu::EfiRunner Runner(B);
  // push eax (a slot for the mode); mov eax, [esp+12] (PeiServices); push esp;
  // push eax; mov eax, [eax]; call [eax + 0x28] (GetBootMode); add esp, 8; pop eax; ret
  // -> returns the boot mode the core reported through the stack-passed pointer.
  const Bytes Code = {0x50, 0x8B, 0x44, 0x24, 0x0C, 0x54, 0x50, 0x8B, 0x00,
                      0xFF, 0x50, 0x28, 0x83, 0xC4, 0x08, 0x58, 0xC3};
  EXPECT_EQ(Pei.LoadAndStart("ModeReader", WriteImage("ModeReader", false, Code), "FaultyEntry"),
            (EFI_STATUS)BOOT_ON_S3_RESUME);
  EXPECT_TRUE(Runner.Faults().empty());
}

// A 32-bit image whose entry calls its first argument with the rest as the caller's
// stack arguments (pop eax; xchg eax, [esp]; jmp eax), at +8 returns its first
// argument (mov eax, [esp+4]; ret) and at +16 its stack pointer (mov eax, esp; ret): a
// test reaches the core's 32-bit services exactly as an image's call would, with
// whatever arguments a faulty image might pass.
class PeiThunks : public ::testing::Test {
protected:
  void SetUp() override {
    Smbus.InstallPpi(Pei);
    const Bytes Code = {0x58, 0x87, 0x04, 0x24, 0xFF, 0xE0, 0x90, 0x90, 0x8B, 0x44, 0x24,
                        0x04, 0xC3, 0x90, 0x90, 0x90, 0x89, 0xE0, 0xC3};
    ASSERT_TRUE(Runner.LoadImage("Caller", WriteImage("Caller", false, Code), "FaultyEntry", Image));
    Base = (uint64_t)(uintptr_t)Image.Base;
    Services = Identity((uint64_t)(uintptr_t)Pei.Services());
    Table = Read32(Services);
    StackAtEntry = Runner.Call((const uint8_t *)Image.Base + 0x1010, {});
  }
  uint64_t Identity(uint64_t Value) { return Runner.Call((const uint8_t *)Image.Base + 0x1008, {Value}); }
  uint64_t Invoke(uint64_t Target, std::vector<uint64_t> Args) {
    Args.insert(Args.begin(), Target);
    return sim::WidenStatus(Runner.Call(Image.Entry, Args));
  }
  static uint32_t Read32(uint64_t Address) {
    uint32_t Value;
    std::memcpy(&Value, (const void *)(uintptr_t)Address, 4);
    return Value;
  }
  // Scratch memory the image may write: the room above its stack's top, which no call
  // at the outermost level pushes into.
  uint64_t Scratch(size_t Offset) { return StackAtEntry + 0x100 + Offset; }
  // Memory inside the image: the host may write it, the image only reads it.
  uint64_t InImage(size_t Offset) { return Base + 0x1100 + Offset; }
  // The last byte the image arena holds (the image is its latest allocation).
  uint64_t LastByte() { return Base + 0x2000 - 1; }
  uint64_t PciCfg() { return Read32(Table + 0x64); }
  // The 32-bit SMBus PPI, through LocatePpi as an image finds it.
  uint64_t SmbusPpi() {
    const EFI_GUID Guid = EFI_PEI_SMBUS_PPI_GUID_VALUE;
    std::memcpy((void *)(uintptr_t)Scratch(0), &Guid, sizeof Guid);
    EXPECT_EQ(Invoke(Read32(Table + 0x20), {Services, Scratch(0), 0, 0, Scratch(16)}), EFI_SUCCESS);
    return Read32(Scratch(16));
  }
  uint64_t SmbusExecute(uint64_t ServicesArg, uint64_t Ppi, uint32_t Operation, uint32_t Length,
                        uint64_t Buffer) {
    std::memcpy((void *)(uintptr_t)Scratch(32), &Length, 4);
    return Invoke(Read32(Ppi), {ServicesArg, Ppi, 0x2C, 0, Operation, 0, Scratch(32), Buffer});
  }

  sim::Board B;
  sim::PeiCore Pei{B};
  sim::SmbusHost Smbus{B};
  emu::EfiRunner Runner{B};
  sim::LoadedImage Image;
  uint64_t Base = 0, Services = 0, Table = 0, StackAtEntry = 0;
};

// The services pointer and This an image passes are checked as a real PPI would
// check them; a slip (the table instead of the pointer to it, another record) is
// refused, never answered as if sound.
TEST_F(PeiThunks, PciCfgRefusesAWrongServicesPointerOrThis) {
  struct Case {
    const char *What;
    bool GoodServices, GoodThis;
    uint64_t Want;
  } Cases[] = {
      {"sound call", true, true, EFI_SUCCESS},
      {"the table for the services pointer", false, true, EFI_INVALID_PARAMETER},
      {"the services pointer for This", true, false, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    for (uint32_t Slot : {0u, 4u}) {
      uint64_t Status = Invoke(Read32(PciCfg() + Slot), {C.GoodServices ? Services : Table,
                                                         C.GoodThis ? PciCfg() : Services,
                                                         EfiPeiPciCfgWidthUint8, 0, 0, Scratch(0)});
      EXPECT_EQ(Status, C.Want) << C.What << (Slot ? " (write)" : " (read)");
    }
  }
}

TEST_F(PeiThunks, SmbusPpiSeesTheServicesPointerTheImagePassed) {
  uint64_t Ppi = SmbusPpi();
  SmbusExecute(Services, Ppi, EfiSmbusQuickWrite, 0, 0);
  EXPECT_EQ(Smbus.Calls().size(), 1u);
  EXPECT_EQ(SmbusExecute(Table, Ppi, EfiSmbusQuickWrite, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmbusExecute(0, Ppi, EfiSmbusQuickWrite, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Smbus.BadServicePointerCalls(), 2u);
  EXPECT_EQ(Smbus.Calls().size(), 1u);
}

// A buffer is memory the image may reach, with its permissions, for every byte the
// core reads or writes: one that runs off the arena's end, or one the core would
// write that is the image's own code (flash), stops the call with a line naming the
// service and the argument before the host touches it.
TEST_F(PeiThunks, BuffersMustHoldTheWholeTransferWithTheImagesPermissions) {
  struct Case {
    const char *What;
    uint32_t Slot; // 0 Read (the core writes the buffer), 4 Write (it reads it)
    uint32_t Width;
    uint64_t Buffer;
    const char *Fault; // null: the call runs
  } Cases[] = {
      {"read into the stack", 0, EfiPeiPciCfgWidthUint32, Scratch(0), nullptr},
      {"write from the image's last byte", 4, EfiPeiPciCfgWidthUint8, LastByte(), nullptr},
      {"write from the image's last dword", 4, EfiPeiPciCfgWidthUint32, LastByte() - 3, nullptr},
      {"read into the image's code", 0, EfiPeiPciCfgWidthUint8, InImage(0),
       "PciCfg.Read argument Buffer: write into Caller's code"},
      {"word off the arena", 4, EfiPeiPciCfgWidthUint16, LastByte(), "PciCfg.Write argument Buffer: read of unmapped"},
      {"dword off the arena", 4, EfiPeiPciCfgWidthUint32, LastByte() - 2, "read of unmapped"},
      {"unknown width", 4, 0xFFFFFFFF, LastByte(), nullptr},
  };
  size_t Faults = 0;
  for (const Case &C : Cases) {
    uint64_t Status = Invoke(Read32(PciCfg() + C.Slot), {Services, PciCfg(), C.Width, 0, 0, C.Buffer});
    if (C.Fault == nullptr) {
      EXPECT_NE(Status, emu::EfiRunner::kFaultStatus) << C.What;
      continue;
    }
    EXPECT_EQ(Status, emu::EfiRunner::kFaultStatus) << C.What;
    ASSERT_EQ(Runner.Faults().size(), ++Faults) << C.What;
    EXPECT_NE(Runner.Faults().back().find(C.Fault), std::string::npos) << Runner.Faults().back();
    EXPECT_NE(Runner.Faults().back().find("Caller at 0x"), std::string::npos) << Runner.Faults().back();
  }
  // The flash byte is what it was: the core never wrote it.
  EXPECT_EQ(*(const uint8_t *)(uintptr_t)InImage(0), 0);
  uint64_t Ppi = SmbusPpi();
  EXPECT_EQ(SmbusExecute(Services, Ppi, EfiSmbusWriteByte, 4, LastByte() - 2), emu::EfiRunner::kFaultStatus);
  EXPECT_NE(Runner.Faults().back().find("Smbus.Execute argument Buffer"), std::string::npos);
  EXPECT_EQ(SmbusExecute(Services, Ppi, EfiSmbusReadByte, 1, InImage(0)), emu::EfiRunner::kFaultStatus);
  EXPECT_EQ(SmbusExecute(Services, Ppi, EfiSmbusWriteByte, 1, LastByte()), EFI_DEVICE_ERROR);
}

// Every thunk takes the services pointer the core handed out, and nothing else.
TEST_F(PeiThunks, EveryServiceRefusesAWrongServicesPointer) {
  const EFI_GUID Guid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE;
  std::memcpy((void *)(uintptr_t)Scratch(0), &Guid, sizeof Guid);
  std::memset((void *)(uintptr_t)Scratch(16), 0, 64);
  uint64_t Variable = 0;
  ASSERT_EQ(Invoke(Read32(Table + 0x20), {Services, Scratch(0), 0, 0, Scratch(16)}), EFI_SUCCESS);
  Variable = Read32(Scratch(16));
  struct Case {
    const char *What;
    uint64_t Function;
    std::vector<uint64_t> Rest;
  } Cases[] = {
      {"InstallPpi", Read32(Table + 0x18), {Scratch(32)}},
      {"LocatePpi", Read32(Table + 0x20), {Scratch(0), 0, 0, Scratch(16)}},
      {"GetBootMode", Read32(Table + 0x28), {Scratch(16)}},
      {"GetVariable", Read32(Variable), {Scratch(48), Scratch(0), 0, Scratch(16), Scratch(24)}},
  };
  for (const Case &C : Cases) {
    for (uint64_t Wrong : {Table, uint64_t{0}, Scratch(0)}) {
      std::vector<uint64_t> Args = {Wrong};
      Args.insert(Args.end(), C.Rest.begin(), C.Rest.end());
      EXPECT_EQ(Invoke(C.Function, Args), EFI_INVALID_PARAMETER) << C.What << " with " << Wrong;
    }
  }
  EXPECT_TRUE(Runner.Faults().empty());
}

// A host pointer a 32-bit image cannot hold stops the call with a line that says so;
// the image never runs with a NULL or truncated pointer in its place.
TEST_F(PeiThunks, HostPointerAboveFourGiBIsALogicError) {
  try {
    Identity(0x123456789000ull);
    ADD_FAILURE() << "the call ran";
  } catch (const std::logic_error &Error) {
    EXPECT_NE(std::string(Error.what()).find("0x123456789000 handed to a 32-bit image"), std::string::npos)
        << Error.what();
  }
  EXPECT_EQ(Identity(0x12345678), 0x12345678u);
}

// A 32-bit PPI list is installed only when it ends in the terminator, as the core
// installs a host list: one that runs to the bound or off guest memory is refused
// and leaves nothing behind.
TEST_F(PeiThunks, InstallPpiNeedsATerminatedList) {
  const EFI_GUID Guid = {0x6A3D1E52, 0x0F7B, 0x4C19, {0x9E, 0x21, 0x5B, 0x83, 0x44, 0x0D, 0x7A, 0x16}};
  std::memcpy((void *)(uintptr_t)Scratch(0), &Guid, sizeof Guid);
  auto Write = [&](uint64_t At, size_t Count, bool Terminate) {
    for (size_t Index = 0; Index < Count; Index++) {
      uint32_t Entry[3] = {EFI_PEI_PPI_DESCRIPTOR_PPI, (uint32_t)Scratch(0), (uint32_t)Scratch(0)};
      if (Terminate && Index + 1 == Count) {
        Entry[0] |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
      }
      std::memcpy((void *)(uintptr_t)(At + 12 * Index), Entry, sizeof Entry);
    }
  };
  auto Installed = [&] {
    VOID *Ppi = nullptr;
    return Pei.DoLocatePpi(&Guid, 0, nullptr, &Ppi) == EFI_SUCCESS;
  };
  const uint64_t InstallPpi = Read32(Table + 0x18);
  Write(Scratch(64), 64, false);
  EXPECT_EQ(Invoke(InstallPpi, {Services, Scratch(64)}), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Installed());
  // Runs off the arena's end after two entries: the core's read of the third stops it.
  uint64_t Tail = LastByte() + 1 - 24;
  Write(Tail, 2, false);
  EXPECT_EQ(Invoke(InstallPpi, {Services, Tail}), emu::EfiRunner::kFaultStatus);
  ASSERT_EQ(Runner.Faults().size(), 1u);
  EXPECT_NE(Runner.Faults()[0].find("InstallPpi argument PpiList: read of unmapped"), std::string::npos)
      << Runner.Faults()[0];
  EXPECT_FALSE(Installed());
  Write(Scratch(64), 64, true);
  EXPECT_EQ(Invoke(InstallPpi, {Services, Scratch(64)}), EFI_SUCCESS);
  EXPECT_TRUE(Installed());
}


// A list with a bad entry is refused whole, on the host core and through the 32-bit
// thunk alike: the entries before the bad one are not installed either.
TEST_F(PeiThunks, AnInvalidPpiListInstallsNothing) {
  const EFI_GUID First = {0x1B0D7C3E, 0x55A1, 0x4E0F, {0x8C, 0x11, 0x2A, 0x93, 0x6D, 0x40, 0xE5, 0x07}};
  std::memcpy((void *)(uintptr_t)Scratch(0), &First, sizeof First);
  const uint32_t Ppi = EFI_PEI_PPI_DESCRIPTOR_PPI, End = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  struct Case {
    const char *What;
    uint32_t SecondFlags;
    bool SecondGuid;
  } Cases[] = {
      {"second entry not a PPI", End, true},
      {"second entry without a GUID", Ppi | End, false},
  };
  auto Installed = [&] {
    VOID *Found = nullptr;
    return Pei.DoLocatePpi(&First, 0, nullptr, &Found) == EFI_SUCCESS;
  };
  for (const Case &C : Cases) {
    EFI_PEI_PPI_DESCRIPTOR Host[2] = {{Ppi, &First, &First}, {C.SecondFlags, C.SecondGuid ? &First : nullptr, &First}};
    EXPECT_EQ(Pei.DoInstallPpi(Host), EFI_INVALID_PARAMETER) << C.What;
    EXPECT_FALSE(Installed()) << C.What << " (host)";
    uint32_t Guest[6] = {Ppi, (uint32_t)Scratch(0), (uint32_t)Scratch(0),
                         C.SecondFlags, C.SecondGuid ? (uint32_t)Scratch(0) : 0u, (uint32_t)Scratch(0)};
    std::memcpy((void *)(uintptr_t)Scratch(64), Guest, sizeof Guest);
    EXPECT_EQ(Invoke(Read32(Table + 0x18), {Services, Scratch(64)}), EFI_INVALID_PARAMETER) << C.What;
    EXPECT_FALSE(Installed()) << C.What << " (32-bit)";
  }
}

// The 32-bit tables are the image's to corrupt: a slot it overwrote is what the next
// call goes through, not a fresh copy.
TEST_F(PeiThunks, ACorruptedServicesTableIsNotHealed) {
  // push eax; mov eax, [esp+12]; push esp; push eax; mov eax, [eax]; call [eax+0x28]
  // (GetBootMode); add esp, 8; pop eax; ret
  const Bytes Code = {0x50, 0x8B, 0x44, 0x24, 0x0C, 0x54, 0x50, 0x8B, 0x00,
                      0xFF, 0x50, 0x28, 0x83, 0xC4, 0x08, 0x58, 0xC3};
  sim::LoadedImage Reader;
  ASSERT_TRUE(Runner.LoadImage("ModeReader", WriteImage("ModeReader", false, Code), "FaultyEntry", Reader));
  EXPECT_EQ(Runner.Call(Reader.Entry, {0, Services}), (uint64_t)BOOT_WITH_FULL_CONFIGURATION);
  uint32_t Zero = 0;
  std::memcpy((void *)(uintptr_t)(Table + 0x28), &Zero, 4);
  EXPECT_EQ(Runner.Call(Reader.Entry, {0, Services}), emu::EfiRunner::kFaultStatus);
  ASSERT_EQ(Runner.Faults().size(), 1u);
  EXPECT_NE(Runner.Faults()[0].find("call to 0x0, where no code is"), std::string::npos) << Runner.Faults()[0];
}

// A 32-bit image's return value is a status only where the caller's type says so.
TEST_F(PeiThunks, StatusesAreWidenedOnlyWhereTheReturnTypeIsAStatus) {
  const void *Identity = (const uint8_t *)Image.Base + 0x1008;
  typedef UINT32(EFIAPI * RETURNS_UINT32)(UINT32);
  typedef EFI_STATUS(EFIAPI * RETURNS_STATUS)(UINT32);
  typedef VOID *(EFIAPI * RETURNS_POINTER)(UINT32);
  EXPECT_EQ(sim::CallImage((RETURNS_UINT32)Identity, 0x80000005u), 0x80000005u);
  EXPECT_EQ(sim::CallImage((RETURNS_STATUS)Identity, 0x80000005u), ENCODE_ERROR(5));
  EXPECT_EQ(sim::CallImage((RETURNS_STATUS)Identity, 0x00000005u), 5u);
  EXPECT_EQ(sim::CallImage((RETURNS_POINTER)Identity, 0x80000005u), (VOID *)(uintptr_t)0x80000005u);
}

// The PI services as a 32-bit PEIM calls them: every slot of the published table at
// its offset, the statuses PI gives, and a pointer the image may not reach stopped
// with a line naming the service and the argument. The FFS services walk a crafted
// volume, and their handles are its flash addresses.
class PeiServiceThunks : public PeiThunks {
protected:
  static constexpr uint64_t kFlash = 0xFFF00000;
  void SetUp() override {
    PeiThunks::SetUp();
    std::vector<fvpack::FileInput> Files = {
        {kAlpha, fvpack::pi::kFileTypePeim, "", {{fvpack::pi::kSectionRaw, {1, 2, 3, 4}}}},
        {kBeta, fvpack::pi::kFileTypePeim, "", {{fvpack::pi::kSectionRaw, {5}}}},
    };
    fvpack::VolumeOptions Options;
    Options.BlockSize = 0x1000;
    Bytes Volume = fvpack::BuildVolume(Files, Options, &Map);
    Flash.assign(emu::PageRound(Volume.size()), 0xFF);
    std::copy(Volume.begin(), Volume.end(), Flash.begin());
    // The core reads the volume from the part's bytes; the handles are its flash
    // addresses, which these calls never dereference in the guest.
    Pei.AddVolume(kFlash, std::span<const uint8_t>(Flash.data(), Volume.size()));
  }
  uint64_t Slot(uint32_t Offset) { return Read32(Table + Offset); }
  uint64_t FileHandle(size_t Index) const { return kFlash + Map[Index].Offset; }

  static constexpr fwdesc::Guid kAlpha = {0xA1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr fwdesc::Guid kBeta = {0xB2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Bytes Flash;
  std::vector<fvpack::Placement> Map;
};

TEST_F(PeiServiceThunks, EachServiceAnswersAsPiSays) {
  std::memset((void *)(uintptr_t)Scratch(0), 0, 256);
  std::memcpy((void *)(uintptr_t)Scratch(200), kBeta.data(), 16);
  auto At = [](uint64_t Address) { return Read32(Address); };
  struct Case {
    const char *What;
    uint32_t Slot; // byte offset in the 32-bit services table
    std::vector<uint64_t> Rest;
    uint64_t Want;
    std::function<void()> Then = nullptr;
  };
  const std::vector<Case> Cases = {
      {"SetBootMode", 0x2C, {BOOT_ON_S3_RESUME}, EFI_SUCCESS},
      {"GetBootMode after SetBootMode", 0x28, {Scratch(0)}, EFI_SUCCESS,
       [&] { EXPECT_EQ(At(Scratch(0)), BOOT_ON_S3_RESUME); }},
      {"GetHobList: the hand-off HOB", 0x30, {Scratch(4)}, EFI_SUCCESS,
       [&] {
         EXPECT_EQ(At(At(Scratch(4))) & 0xFFFF, EFI_HOB_TYPE_HANDOFF);
         EXPECT_EQ(At(At(Scratch(4)) + 12), BOOT_ON_S3_RESUME) << "the hand-off HOB's boot mode";
       }},
      {"GetHobList: nowhere to put it", 0x30, {0}, EFI_INVALID_PARAMETER},
      {"CreateHob: rounded to 8", 0x34, {0x8000, 13, Scratch(8)}, EFI_SUCCESS,
       [&] { EXPECT_EQ(At(At(Scratch(8))), 0x00108000u); }},
      {"CreateHob: shorter than its header", 0x34, {0x8000, 4, Scratch(8)}, EFI_INVALID_PARAMETER},
      {"AllocatePool: a memory-pool HOB's data", 0x4C, {100, Scratch(12)}, EFI_SUCCESS,
       [&] { EXPECT_EQ(At(At(Scratch(12)) - 8), 0x00700007u); }},
      {"AllocatePool: more than a HOB holds", 0x4C, {0x10000, Scratch(12)}, EFI_OUT_OF_RESOURCES},
      {"AllocatePages: a page, 64-bit address", 0x48, {EfiBootServicesData, 1, Scratch(16)}, EFI_SUCCESS,
       [&] {
         EXPECT_EQ(At(Scratch(16)) & 0xFFF, 0u);
         EXPECT_EQ(At(Scratch(20)), 0u);
       }},
      {"AllocatePages: conventional memory", 0x48, {EfiConventionalMemory, 1, Scratch(16)}, EFI_INVALID_PARAMETER},
      {"InstallPeiMemory: two 64-bit arguments", 0x44, {0x100000, 0, 0x7F00000, 0}, EFI_SUCCESS,
       [&] { EXPECT_EQ(Pei.PermanentMemory(), (std::pair<uint64_t, uint64_t>{0x100000, 0x7F00000})); }},
      {"ReportStatusCode", 0x58, {1, 0x03020000, 0, 0, 0}, EFI_SUCCESS,
       [&] {
         ASSERT_EQ(Pei.StatusCodes().size(), 1u);
         EXPECT_EQ(Pei.StatusCodes()[0].Value, 0x03020000u);
       }},
      {"FfsFindNextVolume", 0x38, {0, Scratch(24)}, EFI_SUCCESS, [&] { EXPECT_EQ(At(Scratch(24)), kFlash); }},
      {"FfsFindNextVolume: past the last", 0x38, {1, Scratch(24)}, EFI_NOT_FOUND},
      {"FfsFindNextFile: the first PEIM's header", 0x3C, {6, kFlash, Scratch(28)}, EFI_SUCCESS,
       [&] { EXPECT_EQ(At(Scratch(28)), FileHandle(0)); }},
      {"FfsFindNextFile: the next", 0x3C, {6, kFlash, Scratch(28)}, EFI_SUCCESS,
       [&] { EXPECT_EQ(At(Scratch(28)), FileHandle(1)); }},
      {"FfsFindNextFile: after the last", 0x3C, {6, kFlash, Scratch(28)}, EFI_NOT_FOUND},
      {"FfsFindNextFile: no such volume", 0x3C, {6, kFlash + 8, Scratch(32)}, EFI_NOT_FOUND},
      {"FfsFindSectionData: where the data lies in flash", 0x40, {0x19, FileHandle(0), Scratch(36)}, EFI_SUCCESS,
       [&] { EXPECT_EQ(Flash[At(Scratch(36)) - kFlash], 1); }},
      {"FfsFindSectionData: a type the file lacks", 0x40, {0x10, FileHandle(0), Scratch(36)}, EFI_NOT_FOUND},
      {"FfsFindFileByName", 0x68, {}, EFI_SUCCESS, [&] { EXPECT_EQ(At(Scratch(40)), FileHandle(1)); }},
      {"FfsGetFileInfo", 0x6C, {}, EFI_SUCCESS,
       [&] {
         EXPECT_EQ(std::memcmp((const void *)(uintptr_t)Scratch(64), kAlpha.data(), 16), 0);
         EXPECT_EQ(*(const uint8_t *)(uintptr_t)Scratch(80), fvpack::pi::kFileTypePeim);
         EXPECT_EQ(At(Scratch(88)), FileHandle(0) + 24);
         EXPECT_EQ(At(Scratch(92)), Map[0].Size - 24);
       }},
      {"FfsGetFileInfo: a handle that is no file", 0x6C, {}, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    std::vector<uint64_t> Args = {Services};
    Args.insert(Args.end(), C.Rest.begin(), C.Rest.end());
    // The services PI gives no services pointer take their own arguments.
    if (C.Slot == 0x68) {
      Args = {Scratch(200), 0, Scratch(40)};
    } else if (C.Slot == 0x6C) {
      Args = {std::string(C.What).find("no file") != std::string::npos ? kFlash + 4 : FileHandle(0), Scratch(64)};
    }
    EXPECT_EQ(Invoke(Slot(C.Slot), Args), C.Want) << C.What;
    if (C.Then) {
      C.Then();
    }
  }
  // CopyMem and SetMem take no services pointer and give no status.
  std::memcpy((void *)(uintptr_t)Scratch(100), "\x01\x02\x03\x04", 4);
  Invoke(Slot(0x50), {Scratch(102), Scratch(100), 4});
  EXPECT_EQ(std::memcmp((const void *)(uintptr_t)Scratch(100), "\x01\x02\x01\x02\x03\x04", 6), 0);
  Invoke(Slot(0x54), {Scratch(100), 2, 0xAB});
  EXPECT_EQ(At(Scratch(100)), 0x0201ABABu);
  EXPECT_TRUE(Runner.Faults().empty()) << Runner.Faults()[0];
}

// What an image hands that it may not reach, or memory it may not write, stops the
// call with one line; the core never reads or writes it.
TEST_F(PeiServiceThunks, UnreachableArgumentsStopTheCallWithItsName) {
  struct Case {
    const char *What;
    uint32_t Slot;
    std::vector<uint64_t> Args; // the services pointer first where the service takes one
    const char *Line;
  };
  const std::vector<Case> Cases = {
      {"a PPI descriptor at 0xDEADBEEF", 0x18, {Services, 0xDEADBEEF}, "InstallPpi argument PpiList: read of unmapped"},
      {"a notify list at 0xDEADBEEF", 0x24, {Services, 0xDEADBEEF}, "NotifyPpi argument NotifyList: read of unmapped"},
      {"a HOB pointer into the image's code", 0x34, {Services, 0x8000, 16, InImage(0)},
       "CreateHob argument Hob: write into Caller's code"},
      {"copying into the image's code", 0x50, {InImage(0), Scratch(0), 4},
       "CopyMem argument Destination: write into Caller's code"},
      {"copying from off the arena", 0x50, {Scratch(0), LastByte() - 1, 4}, "CopyMem argument Source: read of unmapped"},
      {"filling with a NULL buffer", 0x54, {0, 4, 0}, "SetMem of 0x4 bytes with a NULL destination"},
      {"file information into the image's code", 0x6C, {FileHandle(0), InImage(0)},
       "FfsGetFileInfo argument FileInfo: write into Caller's code"},
  };
  size_t Faults = 0;
  for (const Case &C : Cases) {
    EXPECT_EQ(Invoke(Slot(C.Slot), C.Args), emu::EfiRunner::kFaultStatus) << C.What;
    ASSERT_EQ(Runner.Faults().size(), ++Faults) << C.What;
    EXPECT_NE(Runner.Faults().back().find(C.Line), std::string::npos) << C.What << ": " << Runner.Faults().back();
  }
  EXPECT_EQ(*(const uint8_t *)(uintptr_t)InImage(0), 0) << "the core never wrote the image";
}

// Notify functions of a 32-bit image run on the emulated processor: a callback when the
// PPI is installed, a dispatch notification when the PEIM that installed it returns.
TEST_F(PeiServiceThunks, NotificationsCallTheImagesFunction) {
  const EFI_GUID Guid = {0x6A3D1E52, 0x0F7B, 0x4C19, {0x9E, 0x21, 0x5B, 0x83, 0x44, 0x0D, 0x7A, 0x16}};
  std::memcpy((void *)(uintptr_t)Scratch(0), &Guid, sizeof Guid);
  const uint32_t Nowhere = 0x1234;
  // A callback whose function is nowhere: its call is the line that proves the core made it.
  uint32_t Notify[3] = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                        (uint32_t)Scratch(0), Nowhere};
  std::memcpy((void *)(uintptr_t)Scratch(32), Notify, sizeof Notify);
  uint32_t Ppi[3] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, (uint32_t)Scratch(0),
                     (uint32_t)Scratch(0)};
  std::memcpy((void *)(uintptr_t)Scratch(48), Ppi, sizeof Ppi);
  EXPECT_EQ(Invoke(Slot(0x24), {Services, Scratch(32)}), EFI_SUCCESS);
  EXPECT_TRUE(Runner.Faults().empty());
  EXPECT_EQ(Invoke(Slot(0x18), {Services, Scratch(48)}), EFI_SUCCESS);
  ASSERT_EQ(Runner.Faults().size(), 1u);
  EXPECT_NE(Runner.Faults()[0].find("call to 0x1234, where no code is"), std::string::npos) << Runner.Faults()[0];
  // A dispatch notification with a real function: nothing until the round after the PEIM.
  Notify[0] = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Notify[2] = (uint32_t)(Base + 0x1008);
  std::memcpy((void *)(uintptr_t)Scratch(64), Notify, sizeof Notify);
  EXPECT_EQ(Invoke(Slot(0x24), {Services, Scratch(64)}), EFI_SUCCESS);
  // The image's calls, as its cost table counts them.
  auto Calls = [&] {
    uint64_t Total = 0;
    for (const auto &Row : Runner.Costs()) {
      Total += Row.Calls;
    }
    return Total;
  };
  const uint64_t Before = Calls();
  Pei.ProcessDispatchNotifications();
  EXPECT_EQ(Calls(), Before + 1) << "one call of the notify function";
  Pei.ProcessDispatchNotifications();
  EXPECT_EQ(Calls(), Before + 1) << "once per installation";
  EXPECT_EQ(Runner.Faults().size(), 1u);
}

} // namespace
