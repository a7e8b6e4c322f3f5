// The SMM memory policy and the records an image reaches: SMRAM only in SMM, the
// SMM core's records in SMRAM, host records only through their windows, stacks and
// budgets that stop with a name. Crafted images hold exactly the faulting code.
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

// SMRAM is a window the board opens only in SMM, and SMM code under the memory policy
// reaches SMRAM, the device window and the current communication buffer, and calls
// only the SMM core's services. Each detector with the fault planted in a crafted image.
class SmmPolicy : public ::testing::Test {
protected:
  // Loads Code as an image and returns its code address.
  uint64_t Load(const std::string &Name, const Bytes &Code) {
    sim::LoadedImage Image;
    EXPECT_TRUE(Runner.LoadImage(Name, WriteImage(Name, true, Code), "FaultyEntry", Image));
    return (uint64_t)(uintptr_t)Image.Base + 0x1000;
  }
  // Runs Code from an SMRAM copy, in SMM, after ready-to-boot.
  uint64_t RunInSmm(const Bytes &Code) {
    uint64_t Handler = Load("Handler" + std::to_string(++Loaded) + "(SMRAM)", Code);
    B.SetSmm(true);
    Runner.SetReadyToBootPassed(true);
    uint64_t Result = Runner.Call((const void *)(uintptr_t)Handler, {});
    B.SetSmm(false);
    return Result;
  }
  std::string LastFault() { return Runner.Faults().empty() ? std::string() : Runner.Faults().back(); }
  // Runs Code in SMM as an SMRAM copy's handler, or outside SMM as a 64-bit image's entry
  // point (handed the system table).
  uint64_t Run(const Bytes &Code, bool InSmm) {
    if (InSmm) {
      return RunInSmm(Code);
    }
    uint64_t Entry = Load("Outside" + std::to_string(++Loaded), Code);
    return Runner.Call((const void *)(uintptr_t)Entry, {0, (uint64_t)(uintptr_t)Dxe.SystemTable()});
  }

  sim::Board B;
  sim::DxeCore Dxe{B};
  sim::SmmCore Smm{Dxe};
  emu::EfiRunner Runner{B};
  unsigned Loaded = 0;
};

TEST_F(SmmPolicy, EachDetectorStopsItsPlantedFault) {
  std::vector<uint8_t> HostHeap(64, 0x5A);
  uint64_t Heap = (uint64_t)(uintptr_t)HostHeap.data();
  uint64_t NormalCode = Load("Normal", {0x31, 0xC0, 0xC3});
  uint64_t Smram = Load("Target(SMRAM)", {0x31, 0xC0, 0xC3});
  struct Case {
    const char *What;
    Bytes Code;
    bool InSmm;
    const char *Fault;
  } Cases[] = {
      {"SMM read of a host heap buffer", AtAddress(Heap, kRead), true, "SMM read outside SMRAM at "},
      {"SMM write into a host heap buffer", AtAddress(Heap, kWrite), true, "SMM write outside SMRAM at "},
      {"SMM call into a non-SMRAM image", AtAddress(NormalCode, kCall), true, "SMM fetch outside SMRAM at "},
      {"SMM call of a boot service",
       AtAddress(Runner.GuestFunction((uint64_t)(uintptr_t)Dxe.BootServices()->AllocatePool), kCall), true,
       "SMM code called a boot service (the entry at byte offset 0x40 of the table) after ready-to-boot, "
       "outside the SMM core's services"},
      {"SMM call of GetVariable",
       AtAddress(Runner.GuestFunction((uint64_t)(uintptr_t)Dxe.RuntimeServices()->GetVariable), kCall), true,
       "SMM code called a runtime service (the entry at byte offset 0x48 of the table)"},
      {"SMM call of a boot service's own address", AtAddress((uint64_t)(uintptr_t)Dxe.BootServices()->FreePool, kCall),
       true, "SMM fetch outside SMRAM at "},
      {"SMM call of other host code", AtAddress((uint64_t)(uintptr_t)&LoadPeForTest, kCall), true,
       "SMM fetch outside SMRAM at "},
      {"read of SMRAM outside SMM", AtAddress(Smram, kRead), false, "read of SMRAM outside SMM at "},
      {"write into SMRAM outside SMM", AtAddress(Smram, kWrite), false, "write of SMRAM outside SMM at "},
      {"call into SMRAM outside SMM", AtAddress(Smram, kCall), false, "fetch of SMRAM outside SMM at "},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    size_t Before = Runner.Faults().size();
    uint64_t Status = Run(C.Code, C.InSmm);
    EXPECT_EQ(Status, emu::EfiRunner::kFaultStatus);
    ASSERT_EQ(Runner.Faults().size(), Before + 1);
    EXPECT_NE(LastFault().find(C.Fault), std::string::npos) << LastFault();
    EXPECT_NE(LastFault().find("(rva 0x10"), std::string::npos) << LastFault();
  }
  EXPECT_EQ(HostHeap[0], 0x5A);
}

// The host memory an image reaches is the records it was handed, byte for byte, and the
// host code it calls is the functions those records held: the rest of the simulator
// (the SMM core's own state beside its protocol records, a record's owner pointer, a
// buffer of the host's, code inside a service or the test's own) is a refusal naming
// the image, and nothing else changes.
TEST_F(SmmPolicy, ImagesReachOnlyTheRecordsTheyWereHanded) {
  std::vector<uint8_t> HostHeap(64, 0x5A);
  const auto Heap = (uint64_t)(uintptr_t)HostHeap.data();
  const auto Owner = (uint64_t)(uintptr_t)Smm.Base() + sizeof(EFI_SMM_BASE_PROTOCOL);
  // A periodic handler's registration, which DXE code must not redirect.
  uint64_t Tick = Load("Tick(SMRAM)", {0x31, 0xC0, 0xC3});
  EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT Context = {160000000, sim::SmmCore::PeriodicIntervals[2], 0};
  EFI_HANDLE Handle = nullptr;
  B.SetSmm(true);
  ASSERT_EQ(Smm.RegisterPeriodic((EFI_SMM_PERIODIC_TIMER_DISPATCH)(uintptr_t)Tick, &Context, &Handle), EFI_SUCCESS);
  B.SetSmm(false);
  const auto Registration = (uint64_t)(uintptr_t)&Smm.PeriodicHandlers()[0].Function;
  const auto Signature = (uint64_t)(uintptr_t)&Dxe.BootServices()->Hdr.Signature;
  const auto AllocatePool = (uint64_t)(uintptr_t)Dxe.BootServices()->AllocatePool;
  const auto TestCode = (uint64_t)(uintptr_t)&LoadPeForTest;
  const auto Slot = (uint64_t)(uintptr_t)&Dxe.BootServices()->FreePool;
  const auto Smram = Runner.SmramWindow().first + 0x100000;
  uint8_t SmramBefore[16];
  std::memcpy(SmramBefore, (const void *)(uintptr_t)Smram, sizeof SmramBefore);
  // The GUID of a protocol nobody installed, in the flash window (whose guest addresses
  // are no host addresses).
  std::vector<uint8_t> Flash(0x10000, 0xFF);
  Runner.MapFlash(0xFFFF0000, Flash.data(), Flash.size());
  // sub rsp, 0x38; mov rax, [rdx+0x60]; movabs rcx, Guid; xor edx, edx; lea r8, [rsp+0x30];
  // call [rax+0x140] (LocateProtocol); add rsp, 0x38; ret
  Bytes LocateFromFlash = {0x48, 0x83, 0xEC, 0x38, 0x48, 0x8B, 0x42, 0x60, 0x48, 0xB9};
  for (int Byte = 0; Byte < 8; Byte++) {
    LocateFromFlash.push_back((uint8_t)(0xFFFF0100ull >> (8 * Byte)));
  }
  LocateFromFlash.insert(LocateFromFlash.end(), {0x31, 0xD2, 0x4C, 0x8D, 0x44, 0x24, 0x30, 0xFF, 0x90, 0x40, 0x01,
                                                 0x00, 0x00, 0x48, 0x83, 0xC4, 0x38, 0xC3});
  // sub rsp, 0x28; mov rcx, [rdx+0x30] (ConIn); movabs rdx, Smram; call [rcx+8]
  // (ReadKeyStroke); add rsp, 0x28; ret
  Bytes KeyIntoSmram = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x4A, 0x30, 0x48, 0xBA};
  for (int Byte = 0; Byte < 8; Byte++) {
    KeyIntoSmram.push_back((uint8_t)(Smram >> (8 * Byte)));
  }
  KeyIntoSmram.insert(KeyIntoSmram.end(), {0xFF, 0x51, 0x08, 0x48, 0x83, 0xC4, 0x28, 0xC3});
  // movabs rcx, TestCode; mov [rax], rcx (rewrites FreePool's slot); call rcx
  Bytes RewrittenSlot = {0x48, 0xB9};
  for (int Byte = 0; Byte < 8; Byte++) {
    RewrittenSlot.push_back((uint8_t)(TestCode >> (8 * Byte)));
  }
  RewrittenSlot.insert(RewrittenSlot.end(), {0x48, 0x89, 0x08, 0x48, 0x83, 0xEC, 0x28, 0xFF, 0xD1, 0x48, 0x83, 0xC4,
                                             0x28, 0xC3});
  // The same, with a service's own address (movabs rcx, AllocatePool; mov [rax], rcx;
  // mov rcx, [rax]; call rcx): it reads back as written, and there is no code there.
  Bytes RewrittenToAService = {0x48, 0xB9};
  for (int Byte = 0; Byte < 8; Byte++) {
    RewrittenToAService.push_back((uint8_t)(AllocatePool >> (8 * Byte)));
  }
  RewrittenToAService.insert(RewrittenToAService.end(), {0x48, 0x89, 0x08, 0x48, 0x8B, 0x08, 0x48, 0x83, 0xEC, 0x28,
                                                         0xFF, 0xD1, 0x48, 0x83, 0xC4, 0x28, 0xC3});
  const auto AllocatePoolSlot = (uint64_t)(uintptr_t)&Dxe.BootServices()->AllocatePool;
  // Function slots read as thunks: the boot services' outside SMRAM, the SMM core's in it.
  const uint64_t FreePoolThunk = Runner.GuestFunction((uint64_t)(uintptr_t)Dxe.BootServices()->FreePool);
  const uint64_t InSmmThunk = Runner.GuestFunction((uint64_t)(uintptr_t)Smm.Base()->InSmm, true);
  EXPECT_NE(FreePoolThunk, (uint64_t)(uintptr_t)Dxe.BootServices()->FreePool);
  EXPECT_EQ(Runner.HostFunction(FreePoolThunk), (uint64_t)(uintptr_t)Dxe.BootServices()->FreePool);
  EXPECT_FALSE(FreePoolThunk >= Runner.SmramWindow().first &&
               FreePoolThunk - Runner.SmramWindow().first < Runner.SmramWindow().second);
  EXPECT_TRUE(InSmmThunk >= Runner.SmramWindow().first &&
              InSmmThunk - Runner.SmramWindow().first < Runner.SmramWindow().second);
  // SMM code holds the SMM base protocol as its copy in SMRAM (as LocateProtocol hands
  // it to the SMRAM copy's entry point): movabs rcx, the copy; mov rax, [rcx+InSmm];
  // xor edx, edx; call rax
  const auto HostBase = (uint64_t)(uintptr_t)Smm.Base();
  const auto Base = Runner.SmramCopy(HostBase);
  EXPECT_NE(Base, HostBase);
  EXPECT_EQ(Runner.HostRecord(Base + 8), HostBase + 8);
  EXPECT_TRUE(Base >= Runner.SmramWindow().first && Base - Runner.SmramWindow().first < Runner.SmramWindow().second);
  const uint64_t InSmmSlot = FW_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, InSmm);
  Bytes InSmm = {0x48, 0xB9};
  for (int Byte = 0; Byte < 8; Byte++) {
    InSmm.push_back((uint8_t)(Base >> (8 * Byte)));
  }
  InSmm.insert(InSmm.end(), {0x48, 0x8B, 0x41, (uint8_t)FW_OFFSET_OF(EFI_SMM_BASE_PROTOCOL, InSmm), 0x31, 0xD2, 0x48,
                             0x83, 0xEC, 0x28, 0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3});
  struct Case {
    const char *What;
    Bytes Code;
    bool InSmm;
    const char *Fault; // null: the call returns Result
    uint64_t Result;
  } Cases[] = {
      // Unmapped, or simulator memory where it shares a page with a record.
      {"read of a host heap buffer", AtAddress(Heap, kRead), false, " memory at ", 0},
      {"write over a protocol record's owner", AtAddress(Owner, kWrite), false, "write of simulator memory at ", 0},
      {"write over a periodic handler's registration", AtAddress(Registration, kWrite), false, " memory at ", 0},
      {"read of the boot services table", AtAddress(Signature, kRead), false, nullptr, 0x56524553544F4F42ull},
      {"read of a function slot", AtAddress(Slot, kRead), false, nullptr, FreePoolThunk},
      {"SMM read of the SMM core's function slot", AtAddress(Base + InSmmSlot, kRead), true, nullptr, InSmmThunk},
      {"SMM read of the SMM core's host record", AtAddress(HostBase + InSmmSlot, kRead), true,
       "SMM read outside SMRAM at ", 0},
      {"read of the SMM core's record outside SMM", AtAddress(Base + InSmmSlot, kRead), false,
       "read of SMRAM outside SMM at ", 0},
      {"write into the SMM core's record outside SMM", AtAddress(Base + InSmmSlot, kWrite), false,
       "write of SMRAM outside SMM at ", 0},
      {"call of a service's own address", AtAddress(AllocatePool, kCall), false, ", where no code is", 0},
      {"call through a slot rewritten to a service's own address", AtAddress(AllocatePoolSlot, RewrittenToAService),
       false, ", where no code is", 0},
      {"call into the middle of a service", AtAddress(AllocatePool + 5, kCall), false, ", where no code is", 0},
      {"call of the simulator's own code", AtAddress(TestCode, kCall), false, ", where no code is", 0},
      {"call through a slot the image rewrote", AtAddress(Slot, RewrittenSlot), false, ", where no code is", 0},
      {"a GUID in flash", LocateFromFlash, false, nullptr, EFI_NOT_FOUND},
      {"a key read into SMRAM", KeyIntoSmram, false,
       "ConIn.ReadKeyStroke argument Key: write of SMRAM outside SMM at ", 0},
      {"InSmm through the SMM base protocol at SMI time", InSmm, true, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    size_t Before = Runner.Faults().size();
    uint64_t Status = Run(C.Code, C.InSmm);
    if (C.Fault == nullptr) {
      EXPECT_EQ(Status, C.Result);
      EXPECT_EQ(Runner.Faults().size(), Before) << LastFault();
      continue;
    }
    EXPECT_EQ(Status, emu::EfiRunner::kFaultStatus);
    ASSERT_EQ(Runner.Faults().size(), Before + 1);
    EXPECT_NE(LastFault().find(C.Fault), std::string::npos) << LastFault();
    EXPECT_EQ(LastFault().rfind(C.InSmm ? "Handler" : "Outside", 0), 0u) << LastFault();
  }
  EXPECT_EQ(HostHeap[0], 0x5A);
  EXPECT_EQ(std::memcmp(SmramBefore, (const void *)(uintptr_t)Smram, sizeof SmramBefore), 0);
  auto *Record = reinterpret_cast<sim::SmmCore::Bound<EFI_SMM_BASE_PROTOCOL> *>(Smm.Base());
  EXPECT_EQ(Record->Owner, &Smm);
  EXPECT_EQ((uint64_t)(uintptr_t)Smm.PeriodicHandlers()[0].Function, Tick);
}

// A renewed processor (the fuzz targets renew theirs every so many rollbacks) opens
// its windows onto host records again: a function slot still reads as its thunk, and
// what shares the page with a record stays out of reach.
TEST_F(SmmPolicy, ARenewedProcessorStillReachesRecordsOnlyThroughTheirWindows) {
  const auto Slot = (uint64_t)(uintptr_t)&Dxe.BootServices()->FreePool;
  const uint64_t Thunk = Runner.GuestFunction((uint64_t)(uintptr_t)Dxe.BootServices()->FreePool);
  const auto Owner = (uint64_t)(uintptr_t)Smm.Base() + sizeof(EFI_SMM_BASE_PROTOCOL);
  EXPECT_EQ(Run(AtAddress(Slot, kRead), false), Thunk);
  for (emu::Machine *Cpu : Runner.Processors()) {
    Cpu->Renew();
  }
  EXPECT_EQ(Run(AtAddress(Slot, kRead), false), Thunk);
  EXPECT_EQ(Run(AtAddress(Owner, kRead), false), emu::EfiRunner::kFaultStatus);
  EXPECT_NE(LastFault().find("read of simulator memory at "), std::string::npos) << LastFault();
}

// A function handed to images must declare its arguments: a board protocol with one
// more function than its declaration lists is refused before any 64-bit image runs.
TEST_F(SmmPolicy, AServiceWithoutADeclarationIsRefusedBeforeAnImageSeesIt) {
  EXPECT_TRUE(Runner.UndeclaredServices().empty());
  EFI_CONSOLE_CONTROL_PROTOCOL Console{};
  Console.LockStdIn = reinterpret_cast<VOID *>(&LoadPeForTest);
  const EFI_GUID Guid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID_VALUE;
  Dxe.Install(Dxe.NewHandle("Console"), Guid, &Console);
  ASSERT_EQ(Runner.UndeclaredServices(), std::vector<std::string>{"a board protocol+0x10"});
  sim::LoadedImage Image;
  EXPECT_THROW(Runner.LoadImage("Late", WriteImage("Late", true, {0x31, 0xC0, 0xC3}), "FaultyEntry", Image),
               std::logic_error);
}

// A 32-bit image cannot reach SMRAM either.
TEST_F(SmmPolicy, ProtectedModeCodeCannotReadSmram) {
  uint64_t Smram = Load("Target(SMRAM)", {0x31, 0xC0, 0xC3});
  sim::LoadedImage Image;
  // mov eax, [Smram]; ret
  const Bytes Code = {0xA1, (uint8_t)Smram, (uint8_t)(Smram >> 8), (uint8_t)(Smram >> 16), (uint8_t)(Smram >> 24),
                      0xC3};
  ASSERT_TRUE(Runner.LoadImage("Pei32", WriteImage("Pei32", false, Code), "FaultyEntry", Image));
  EXPECT_EQ(Runner.Call(Image.Entry, {}), emu::EfiRunner::kFaultStatus);
  EXPECT_NE(LastFault().find("read of SMRAM outside SMM at "), std::string::npos) << LastFault();
}

// What SMM code may reach: its stack, the records the SMM core hands it and the
// device window are in SMRAM or the hardware; the SMM core's services answer; the
// communication buffer of the current dispatch is lent for the dispatch only.
TEST_F(SmmPolicy, HandlersReachSmramTheirContextTheDevicesAndTheCommunicationBuffer) {
  // mov eax, edx; out 0x80, eax (the context's address); mov eax, esp; out 0x80, eax;
  // mov rax, [rdx]; out 0x80, eax (the period); movabs eax, [0xFED00000] (a device
  // register); ret
  const Bytes Handler = {0x89, 0xD0, 0xE7, 0x80, 0x89, 0xE0, 0xE7, 0x80, 0x48, 0x8B, 0x02, 0xE7, 0x80,
                         0xA1, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0x00, 0x00, 0x00, 0xC3};
  uint64_t Code = Load("Tick(SMRAM)", Handler);
  B.SetSmm(true);
  EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT Context = {160000000, sim::SmmCore::PeriodicIntervals[2], 0};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Smm.RegisterPeriodic((EFI_SMM_PERIODIC_TIMER_DISPATCH)(uintptr_t)Code, &Context, &Handle), EFI_SUCCESS);
  B.SetSmm(false);
  Runner.SetReadyToBootPassed(true);
  Smm.FirePeriodicSmi();
  ASSERT_TRUE(Runner.Faults().empty()) << LastFault();
  std::vector<uint64_t> Out;
  for (const auto &Access : B.GetTrace().All()) {
    if (Access.Kind == sim::AccessKind::Io && Access.Address == 0x80) {
      Out.push_back(Access.Value);
    }
  }
  ASSERT_EQ(Out.size(), 3u);
  auto [SmramBase, SmramSize] = Runner.SmramWindow();
  EXPECT_TRUE(Out[0] >= SmramBase && Out[0] - SmramBase < SmramSize) << "context at " << Out[0];
  EXPECT_TRUE(Out[1] >= SmramBase && Out[1] - SmramBase < SmramSize) << "stack at " << Out[1];
  EXPECT_EQ(Out[2], 160000000u);

  // A communication buffer outside SMRAM: readable while lent, not after.
  std::vector<uint8_t> Buffer(32, 0x77);
  const Bytes Reader = AtAddress((uint64_t)(uintptr_t)Buffer.data(), kRead);
  Runner.SetCommunicationBuffer(Buffer.data(), Buffer.size());
  EXPECT_EQ(RunInSmm(Reader), 0x7777777777777777u);
  Runner.SetCommunicationBuffer(nullptr, 0);
  EXPECT_EQ(RunInSmm(Reader), emu::EfiRunner::kFaultStatus);
  EXPECT_NE(LastFault().find("SMM read outside SMRAM"), std::string::npos) << LastFault();
}

// A frame that runs off its stack is a stack overflow on every stack: PEI's, DXE's,
// SMRAM's for a handler and for an SMRAM copy's entry point (which may still reach
// pool memory below SMRAM); in the guard below the stack, or past it.
TEST_F(SmmPolicy, AStackOverflowIsNamedOnEveryStack) {
  auto Frame = [](bool Ia32, uint32_t Size) { // sub rsp, Size; mov byte [rsp], 1; ret
    Bytes Code = {0x48, 0x81, 0xEC};
    if (Ia32) {
      Code.erase(Code.begin());
    }
    for (int Byte = 0; Byte < 4; Byte++) {
      Code.push_back((uint8_t)(Size >> (8 * Byte)));
    }
    Code.insert(Code.end(), {0xC6, 0x04, 0x24, 0x01, 0xC3});
    return Code;
  };
  enum Where { Pei, DxeStack, SmmHandler, SmmEntry };
  struct Case {
    const char *What;
    Where Stack;
    uint32_t Frame;
  } Cases[] = {
      {"PEI, into the guard", Pei, 0x41000},          {"PEI, past the guard", Pei, 0x100000},
      {"DXE, into the guard", DxeStack, 0x101000},    {"DXE, past the guard", DxeStack, 0x200000},
      {"SMM handler, into the guard", SmmHandler, 0x41000},
      {"SMM handler, past the guard", SmmHandler, 0x200000},
      {"SMRAM copy's entry point, into the guard", SmmEntry, 0x41000},
      {"SMRAM copy's entry point, over pool memory", SmmEntry, 0x200000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    size_t Before = Runner.Faults().size();
    uint64_t Status = 0;
    std::string Name = "Frame" + std::to_string(++Loaded);
    if (C.Stack == SmmEntry) {
      B.SetSmm(true);
      Status = Dxe.LoadAndStart(Name + "(SMRAM)", WriteImage(Name, true, Frame(false, C.Frame)), "FaultyEntry");
      B.SetSmm(false);
    } else if (C.Stack == SmmHandler) {
      Status = RunInSmm(Frame(false, C.Frame));
    } else {
      sim::LoadedImage Image;
      ASSERT_TRUE(Runner.LoadImage(Name, WriteImage(Name, C.Stack != Pei, Frame(C.Stack == Pei, C.Frame)),
                                   "FaultyEntry", Image));
      Status = Runner.Call(Image.Entry, {});
    }
    EXPECT_EQ(Status, emu::EfiRunner::kFaultStatus);
    ASSERT_EQ(Runner.Faults().size(), Before + 1);
    EXPECT_NE(LastFault().find("(rva 0x10"), std::string::npos) << LastFault();
    EXPECT_NE(LastFault().find(": stack overflow (write at 0x"), std::string::npos) << LastFault();
  }
}

// Code run from the stack is a fetch from memory that holds no code, wherever that
// stack lies (SMRAM's included), and a fault in an SMRAM copy names the copy, its
// SMRAM address and the symbol.
TEST_F(SmmPolicy, FaultsInSmramNameTheCopyAndWhatWasReached) {
  // mov rax, rsp; call rax
  RunInSmm({0x48, 0x89, 0xE0, 0xFF, 0xD0, 0xC3});
  auto [SmramBase, SmramSize] = Runner.SmramWindow();
  const std::string Stack = LastFault();
  size_t At = Stack.find(": fetch from non-code memory at 0x");
  ASSERT_NE(At, std::string::npos) << Stack;
  uint64_t Fetched = std::strtoull(Stack.c_str() + At + 32, nullptr, 16);
  EXPECT_TRUE(Fetched >= SmramBase && Fetched - SmramBase < SmramSize) << Stack;
  EXPECT_NE(Stack.find(" (the stack)"), std::string::npos) << Stack;

  // call Helper; ret; Helper (+0x10): mov rax, [0x10]
  Bytes Code = {0xE8, 0x0B, 0x00, 0x00, 0x00, 0xC3};
  Code.resize(0x10, 0x90);
  Code.insert(Code.end(), {0x48, 0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0xC3});
  sim::LoadedImage Image;
  ASSERT_TRUE(Runner.LoadImage("Named(SMRAM)", WriteImage("Named", true, Code, {{"Helper", 0x10}}), "FaultyEntry",
                               Image));
  B.SetSmm(true);
  EXPECT_EQ(Runner.Call(Image.Entry, {}), emu::EfiRunner::kFaultStatus);
  B.SetSmm(false);
  uint64_t Helper = (uint64_t)(uintptr_t)Image.Base + 0x1010;
  EXPECT_TRUE(Helper >= SmramBase && Helper - SmramBase < SmramSize);
  EXPECT_EQ(LastFault().rfind("Named(SMRAM) at " + emu::Hex(Helper) + " (rva 0x1010, Helper): ", 0), 0u)
      << LastFault();
}

// The default budget stops a call that never returns within a fraction of a second,
// naming where it ran and the call it belongs to.
TEST_F(SmmPolicy, AnEndlessHandlerStopsWithinTheDefaultBudget) {
  EXPECT_EQ(RunInSmm({0xEB, 0xFE}), emu::EfiRunner::kFaultStatus);
  const std::string Line = LastFault();
  EXPECT_EQ(Line.rfind("Handler1(SMRAM) at 0x", 0), 0u) << Line;
  EXPECT_NE(Line.find("(rva 0x1000, FaultyEntry): no return within " +
                      std::to_string(emu::Machine::kDefaultInstructionBound) +
                      " instructions from the call to Handler1(SMRAM) at 0x"),
            std::string::npos)
      << Line;
}

TEST(EmulatedStop, SmmCodeCallingABootServiceAfterReadyToBootIsStopped) {
  sim::Board B;
  sim::DxeCore Dxe(B);
  emu::EfiRunner Runner(B);
  // mov rax, [rdx + 0x60] (BootServices); sub rsp, 0x28; call [rax + 0x40] (AllocatePool)
  const Bytes Code = {0x48, 0x8B, 0x42, 0x60, 0x48, 0x83, 0xEC, 0x28, 0xFF, 0x50, 0x40,
                      0x48, 0x83, 0xC4, 0x28, 0xC3};
  std::string Path = WriteImage("SmmCaller", true, Code);
  B.SetSmm(true);
  // Before ready-to-boot an SMRAM copy's entry point may (the call fails on its arguments).
  EXPECT_NE(Dxe.LoadAndStart("SmmCaller(SMRAM)", Path, "FaultyEntry"), emu::EfiRunner::kFaultStatus);
  Runner.SetReadyToBootPassed(true);
  // After it, the call is stopped (the thunk is planted in the code, as SMM code may
  // read nothing outside SMRAM).
  std::string Direct = WriteImage(
      "SmmDirect", true, AtAddress(Runner.GuestFunction((uint64_t)(uintptr_t)Dxe.BootServices()->AllocatePool), kCall));
  EXPECT_EQ(Dxe.LoadAndStart("SmmDirect(SMRAM)", Direct, "FaultyEntry"), emu::EfiRunner::kFaultStatus);
  ASSERT_EQ(Runner.Faults().size(), 1u);
  EXPECT_NE(Runner.Faults()[0].find("SMM code called a boot service (the entry at byte offset 0x40 of the table) after ready-to-boot"),
            std::string::npos)
      << Runner.Faults()[0];
  B.SetSmm(false);
  EXPECT_NE(Dxe.LoadAndStart("SmmCaller", Path, "FaultyEntry"), emu::EfiRunner::kFaultStatus);
}

TEST(EmulatedStop, SmramCopyRunsOnlyInSmm) {
  sim::Board B;
  sim::DxeCore Dxe(B);
  emu::EfiRunner Runner(B);
  std::string Path = WriteImage("Handler", true, {0x31, 0xC0, 0xC3}); // xor eax, eax; ret
  EXPECT_EQ(Dxe.LoadAndStart("Handler(SMRAM)", Path, "FaultyEntry"), emu::EfiRunner::kFaultStatus);
  ASSERT_EQ(Runner.Faults().size(), 1u);
  EXPECT_NE(Runner.Faults()[0].find("Handler(SMRAM) at 0x"), std::string::npos) << Runner.Faults()[0];
  EXPECT_NE(Runner.Faults()[0].find("SMRAM code called outside SMM"), std::string::npos);
  B.SetSmm(true);
  EXPECT_EQ(Dxe.LoadAndStart("Handler(SMRAM)", Path, "FaultyEntry"), EFI_SUCCESS);
  EXPECT_EQ(Runner.Faults().size(), 1u);
}

TEST(EmulatedStop, ProtectedModeImageStopsOnAnInvalidOpcode) {
  sim::Board B;
  sim::PeiCore Pei(B);
  emu::EfiRunner Runner(B);
  EXPECT_EQ(Pei.LoadAndStart("Pei32", WriteImage("Pei32", false, {0x0F, 0x0B}), "FaultyEntry"),
            emu::EfiRunner::kFaultStatus);
  ASSERT_EQ(Runner.Faults().size(), 1u);
  EXPECT_NE(Runner.Faults()[0].find("Pei32 at 0x"), std::string::npos);
  EXPECT_NE(Runner.Faults()[0].find("FaultyEntry): invalid opcode"), std::string::npos) << Runner.Faults()[0];
}


// The core calls a handler whose address holds no code: the call stops with a line,
// the host never jumps there.
TEST_F(SmmPolicy, AHandlerWhereNoCodeIsStopsTheCallNotTheHost) {
  B.SetSmm(true);
  EFI_SMM_PERIODIC_TIMER_DISPATCH_CONTEXT Context = {160000000, sim::SmmCore::PeriodicIntervals[2], 0};
  EFI_HANDLE Handle = nullptr;
  std::vector<uint8_t> Data(16);
  for (uint64_t Nowhere : {uint64_t{0x10}, (uint64_t)(uintptr_t)Data.data()}) {
    ASSERT_EQ(Smm.RegisterPeriodic((EFI_SMM_PERIODIC_TIMER_DISPATCH)(uintptr_t)Nowhere, &Context, &Handle), EFI_SUCCESS);
  }
  B.SetSmm(false);
  Smm.FirePeriodicSmi();
  ASSERT_EQ(Runner.Faults().size(), 2u);
  EXPECT_NE(Runner.Faults()[0].find("call to 0x10, where no code is"), std::string::npos) << Runner.Faults()[0];
  EXPECT_NE(Runner.Faults()[1].find("where no code is"), std::string::npos) << Runner.Faults()[1];
}

} // namespace
