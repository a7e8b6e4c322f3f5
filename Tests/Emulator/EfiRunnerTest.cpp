// The emulated processor's stops: every unrecoverable fault inside an image ends that
// image's run with one line (image, instruction address, nearest symbol, reason) and
// the boot goes on. Crafted images hold exactly the faulting code; the PE loader
// refuses malformed files with an error rather than a stray access.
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

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Host code no image may call: the test's own.
__attribute__((noinline)) void LoadPeForTest() { asm volatile(""); }

template <typename T> void Put(Bytes &B, size_t At, T Value) { std::memcpy(&B[At], &Value, sizeof Value); }

// A one-section image: Code at RVA 0x1000 (the entry point), linked at 0.
Bytes MakePe(bool Pe32Plus, const Bytes &Code) {
  Bytes File(0x200 + ((Code.size() + 0x1FF) & ~size_t(0x1FF)), 0);
  Put<uint16_t>(File, 0, 0x5A4D);
  Put<uint32_t>(File, 0x3C, 0x40);
  Put<uint32_t>(File, 0x40, 0x00004550);
  size_t Coff = 0x44, Opt = Coff + 20;
  uint16_t OptSize = Pe32Plus ? 240 : 224;
  Put<uint16_t>(File, Coff, Pe32Plus ? 0x8664 : 0x14C);
  Put<uint16_t>(File, Coff + 2, 1);
  Put<uint16_t>(File, Coff + 16, OptSize);
  Put<uint16_t>(File, Coff + 18, 0x22);
  Put<uint16_t>(File, Opt, Pe32Plus ? 0x20B : 0x10B);
  Put<uint32_t>(File, Opt + 16, 0x1000);
  Put<uint32_t>(File, Opt + 32, 0x1000);
  Put<uint32_t>(File, Opt + 36, 0x200);
  Put<uint32_t>(File, Opt + 56, 0x1000 + ((Code.size() + 0xFFF) & ~size_t(0xFFF)));
  Put<uint32_t>(File, Opt + 60, 0x200);
  Put<uint16_t>(File, Opt + 68, 11);
  Put<uint32_t>(File, Opt + (Pe32Plus ? 108 : 92), 16);
  size_t Section = Opt + OptSize;
  std::memcpy(&File[Section], ".text", 5);
  Put<uint32_t>(File, Section + 8, (uint32_t)Code.size());
  Put<uint32_t>(File, Section + 12, 0x1000);
  Put<uint32_t>(File, Section + 16, (uint32_t)(File.size() - 0x200));
  Put<uint32_t>(File, Section + 20, 0x200);
  Put<uint32_t>(File, Section + 36, 0x60000020);
  std::memcpy(&File[0x200], Code.data(), Code.size());
  return File;
}

// Writes Name.efi and its link map (the entry symbol at the section's start, and
// further symbols at their offsets into the code).
std::string WriteImage(const std::string &Name, bool Pe32Plus, const Bytes &Code,
                       const std::vector<std::pair<std::string, uint32_t>> &Symbols = {}) {
  fs::path Dir = fs::path(::testing::TempDir()) / "emu-crafted";
  fs::create_directories(Dir);
  Bytes File = MakePe(Pe32Plus, Code);
  std::string Path = (Dir / (Name + ".efi")).string();
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(File.data()), (std::streamsize)File.size());
  std::ofstream(Dir / (Name + ".map")) << "\n  Address         Publics by Value              Rva+Base       Lib:Object\n\n"
                                       << " 0001:00000000       " << (Pe32Plus ? "" : "_")
                                       << "FaultyEntry           0000000000001000     Faulty.obj\n";
  std::ofstream Map(Dir / (Name + ".map"), std::ios::app);
  for (const auto &[Symbol, Offset] : Symbols) {
    char Address[17];
    std::snprintf(Address, sizeof Address, "%016X", 0x1000 + Offset);
    Map << " 0001:00000000       " << (Pe32Plus ? "" : "_") << Symbol << "           " << Address
        << "     Primitives.obj\n";
  }
  return Path;
}

// movabs rax, Address; then Tail.
Bytes AtAddress(uint64_t Address, const Bytes &Tail) {
  Bytes Code = {0x48, 0xB8};
  for (int Byte = 0; Byte < 8; Byte++) {
    Code.push_back((uint8_t)(Address >> (8 * Byte)));
  }
  Code.insert(Code.end(), Tail.begin(), Tail.end());
  return Code;
}
const Bytes kRead = {0x48, 0x8B, 0x00, 0xC3};                                          // mov rax, [rax]; ret
const Bytes kWrite = {0xC6, 0x00, 0x01, 0xC3};                                         // mov byte [rax], 1; ret
const Bytes kCall = {0x48, 0x83, 0xEC, 0x28, 0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3}; // call rax

struct Stop {
  const char *Name;
  Bytes Code;
  const char *Reason;
};

// Long mode.
const Stop kStops[] = {
    {"InvalidOpcode", {0x90, 0x0F, 0x0B}, "FaultyEntry+0x1): invalid opcode"},
    {"UnmappedRead", {0x48, 0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0xC3}, "read of unmapped memory at 0x10"},
    {"WriteIntoCode",
     {0x48, 0x8D, 0x05, 0x00, 0x00, 0x00, 0x00, 0xC6, 0x00, 0x90, 0xC3},
     "write into WriteIntoCode's code or constant data"},
    {"WriteIntoFlash", {0xB8, 0x00, 0x00, 0xFF, 0xFF, 0xC6, 0x00, 0x01, 0xC3}, "write into flash at 0xFFFF0000"},
    {"StackOverflow", {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, "stack overflow"},
    {"NeverReturns", {0xEB, 0xFE},
     "no return within 200000 instructions from the call to NeverReturns at 0x40"},
    {"CallToNowhere", {0x48, 0x31, 0xC0, 0xFF, 0xD0, 0xC3}, "call to 0x0, where no code is"},
    // Privileged instructions the board does not model stop rather than run on the
    // emulator's own state: lock cli; lmsw ax; fs: sgdt [rax]; invlpg [rax]; mov rax, dr7.
    {"LockedCli", {0xF0, 0xFA, 0xC3}, "invalid opcode (lock prefix)"},
    {"Lmsw", {0x0F, 0x01, 0xF0, 0xC3}, "lmsw (0F 01 /6): a privileged instruction the board does not model"},
    {"SgdtThroughFs", {0x64, 0x0F, 0x01, 0x00, 0xC3}, "through an FS, GS or address-size prefix"},
    {"Invlpg", {0x0F, 0x01, 0x38, 0xC3}, "invlpg (0F 01 /7): a privileged instruction the board does not model"},
    {"DebugRegister", {0x0F, 0x21, 0xF8, 0xC3}, "mov r, dr7 (0F 21): a privileged instruction the board does not model"},
    // Pointers handed to a service are checked before the core touches them.
    // mov rax, [rdx+0x60]; mov ecx, 0x10; xor edx, edx; xor r8d, r8d; LocateProtocol
    {"GuidAtSixteen",
     {0x48, 0x8B, 0x42, 0x60, 0xB9, 0x10, 0x00, 0x00, 0x00, 0x31, 0xD2, 0x45, 0x31, 0xC0, 0x48, 0x83, 0xEC, 0x28,
      0xFF, 0x90, 0x40, 0x01, 0x00, 0x00, 0x48, 0x83, 0xC4, 0x28, 0xC3},
     "LocateProtocol argument Guid: read of unmapped memory at 0x10"},
    // mov rax, [rdx+0x60]; mov rcx, rdx (a readable "GUID"); xor edx, edx; mov r8d, 0x10
    {"InterfaceAtSixteen",
     {0x48, 0x8B, 0x42, 0x60, 0x48, 0x89, 0xD1, 0x31, 0xD2, 0x41, 0xB8, 0x10, 0x00, 0x00, 0x00, 0x48, 0x83, 0xEC,
      0x28, 0xFF, 0x90, 0x40, 0x01, 0x00, 0x00, 0x48, 0x83, 0xC4, 0x28, 0xC3},
     "LocateProtocol argument Interface: write to unmapped memory at 0x10"},
    // mov rax, [rdx+0x60]; mov ecx, 4; mov edx, 16; lea r8, [rip] (its own code); AllocatePool
    {"PoolPointerIntoCode",
     {0x48, 0x8B, 0x42, 0x60, 0xB9, 0x04, 0x00, 0x00, 0x00, 0xBA, 0x10, 0x00, 0x00, 0x00, 0x4C, 0x8D, 0x05, 0x00,
      0x00, 0x00, 0x00, 0x48, 0x83, 0xEC, 0x28, 0xFF, 0x50, 0x40, 0x48, 0x83, 0xC4, 0x28, 0xC3},
     "AllocatePool argument Buffer: write into PoolPointerIntoCode's code"},
    // The board's protocols too: LocateProtocol(root bridge), then Pci.Read of one dword
    // into its own code, or with This pointing at a stack slot instead of the protocol
    // (the GUID after the code, 8-byte aligned as a compiler places it).
    {"PciReadIntoCode", {0x48, 0x8B, 0x42, 0x60, 0x48, 0x8D, 0x0D, 0x45, 0x00, 0x00, 0x00, 0x31, 0xD2, 0x4C, 0x8D, 0x44, 0x24, 0x08, 0x48, 0x83, 0xEC, 0x28, 0xFF, 0x90, 0x40, 0x01, 0x00, 0x00, 0x48, 0x83, 0xC4, 0x28, 0x48, 0x8B, 0x4C, 0x24, 0x08, 0x48, 0x89, 0xC8, 0xBA, 0x02, 0x00, 0x00, 0x00, 0x45, 0x31, 0xC0, 0x41, 0xB9, 0x01, 0x00, 0x00, 0x00, 0x4C, 0x8D, 0x15, 0x00, 0x00, 0x00, 0x00, 0x48, 0x83, 0xEC, 0x38, 0x4C, 0x89, 0x54, 0x24, 0x20, 0xFF, 0x50, 0x38, 0x48, 0x83, 0xC4, 0x38, 0xC3, 0x90, 0x90, 0xBB, 0x7E, 0x70, 0x2F, 0x1A, 0x4A, 0xD4, 0x11, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D},
     "PciRootBridgeIo.Pci.Read argument Buffer: write into PciReadIntoCode's code"},
    {"PciReadWithAStrayThis", {0x48, 0x8B, 0x42, 0x60, 0x48, 0x8D, 0x0D, 0x45, 0x00, 0x00, 0x00, 0x31, 0xD2, 0x4C, 0x8D, 0x44, 0x24, 0x08, 0x48, 0x83, 0xEC, 0x28, 0xFF, 0x90, 0x40, 0x01, 0x00, 0x00, 0x48, 0x83, 0xC4, 0x28, 0x48, 0x8B, 0x44, 0x24, 0x08, 0x48, 0x8D, 0x4C, 0x24, 0x08, 0xBA, 0x02, 0x00, 0x00, 0x00, 0x45, 0x31, 0xC0, 0x41, 0xB9, 0x01, 0x00, 0x00, 0x00, 0x4C, 0x8D, 0x54, 0x24, 0x10, 0x48, 0x83, 0xEC, 0x38, 0x4C, 0x89, 0x54, 0x24, 0x20, 0xFF, 0x50, 0x38, 0x48, 0x83, 0xC4, 0x38, 0xC3, 0x90, 0x90, 0xBB, 0x7E, 0x70, 0x2F, 0x1A, 0x4A, 0xD4, 0x11, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D},
     "PciRootBridgeIo.Pci.Read argument This: 0x"},
};

class EmulatedStop : public ::testing::TestWithParam<Stop> {};

TEST_P(EmulatedStop, EndsTheImageWithOneLineAndTheBootGoesOn) {
  sim::Board B;
  sim::DxeCore Dxe(B);
  emu::EfiRunner Runner(B);
  Runner.SetFlashWindow(0xFF000000, 0x01000000);
  Runner.SetInstructionBound(200000); // above the 1 MiB stack's 130000 calls
  const Stop &S = GetParam();
  EFI_STATUS Status = Dxe.LoadAndStart(S.Name, WriteImage(S.Name, true, S.Code), "FaultyEntry");
  EXPECT_EQ(Status, emu::EfiRunner::kFaultStatus);
  ASSERT_EQ(Runner.Faults().size(), 1u);
  const std::string &Line = Runner.Faults()[0];
  EXPECT_EQ(Line.rfind(std::string(S.Name) + " at 0x", 0), 0u) << Line;
  EXPECT_NE(Line.find("FaultyEntry"), std::string::npos) << Line;
  EXPECT_NE(Line.find(S.Reason), std::string::npos) << Line;

  // The next image runs as if nothing had happened: xor eax, eax; ret.
  EXPECT_EQ(Dxe.LoadAndStart("Next", WriteImage("Next", true, {0x31, 0xC0, 0xC3}), "FaultyEntry"), EFI_SUCCESS);
  EXPECT_EQ(Runner.Faults().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(LongMode, EmulatedStop, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<Stop> &Info) { return Info.param.Name; });

// Every instruction a primitive uses that needs ring 0 reaches the board as the host
// primitive's access would, in order, under the image's name; a wrong instruction
// length would run the sequence off the rails.
TEST(EmulatedPrivilegedInstructions, ReachTheBoardInOrder) {
  sim::Board B;
  sim::DxeCore Dxe(B);
  emu::EfiRunner Runner(B);
  B.Cpu().GdtBase = 0x12345000;
  B.Cpu().GdtLimit = 0x3F;
  B.Cpu().Msrs[0x1B] = 0xFEE00900;
  const Bytes Code = {
      0x0F, 0x20, 0xC0, 0x0F, 0x22, 0xC0,             // mov rax, cr0; mov cr0, rax
      0x0F, 0x09,                                     // wbinvd
      0x0F, 0x20, 0xE0, 0x0F, 0x22, 0xE0,             // mov rax, cr4; mov cr4, rax
      0x0F, 0x20, 0xD8,                               // mov rax, cr3
      0x9C, 0x58,                                     // pushfq; pop rax
      0x8C, 0xC8,                                     // mov eax, cs
      0x0F, 0x31,                                     // rdtsc
      0x48, 0x83, 0xEC, 0x10,                         // sub rsp, 16
      0x0F, 0x01, 0x04, 0x24, 0x0F, 0x01, 0x14, 0x24, // sgdt [rsp]; lgdt [rsp]
      0x0F, 0x01, 0x0C, 0x24, 0x0F, 0x01, 0x1C, 0x24, // sidt [rsp]; lidt [rsp]
      0x48, 0x83, 0xC4, 0x10,                         // add rsp, 16
      0xB9, 0x1B, 0x00, 0x00, 0x00, 0x0F, 0x32,       // mov ecx, 0x1B; rdmsr
      0x0F, 0x30,                                     // wrmsr
      0xFA, 0xFB, 0xF3, 0x90,                         // cli; sti; pause
      0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xC9, 0x0F, 0xA2, // mov eax, 1; xor ecx, ecx; cpuid
      0xE6, 0x80,                                     // out 0x80, al
      0x66, 0xBA, 0x2E, 0x00, 0xEC,                   // mov dx, 0x2E; in al, dx
      0x31, 0xC0, 0xC3,                               // xor eax, eax; ret
  };
  ASSERT_EQ(Dxe.LoadAndStart("Privileged", WriteImage("Privileged", true, Code), "FaultyEntry"), EFI_SUCCESS);
  ASSERT_TRUE(Runner.Faults().empty()) << Runner.Faults()[0];
  struct Expected {
    sim::AccessKind Kind;
    const char *Detail;
    sim::Direction Dir;
  };
  using sim::AccessKind;
  using sim::Direction;
  const Expected Want[] = {
      {AccessKind::Cpu, "cr0", Direction::Read},     {AccessKind::Cpu, "cr0", Direction::Write},
      {AccessKind::Cpu, "wbinvd", Direction::Write}, {AccessKind::Cpu, "cr4", Direction::Read},
      {AccessKind::Cpu, "cr4", Direction::Write},    {AccessKind::Cpu, "cr3", Direction::Read},
      {AccessKind::Cpu, "eflags", Direction::Read},  {AccessKind::Cpu, "cs", Direction::Read},
      {AccessKind::Cpu, "tsc", Direction::Read},     {AccessKind::Cpu, "gdtr", Direction::Read},
      {AccessKind::Cpu, "gdtr", Direction::Write},   {AccessKind::Cpu, "idtr", Direction::Read},
      {AccessKind::Cpu, "idtr", Direction::Write},   {AccessKind::Cpu, "msr", Direction::Read},
      {AccessKind::Cpu, "msr", Direction::Write},    {AccessKind::Cpu, "cli", Direction::Write},
      {AccessKind::Cpu, "sti", Direction::Write},    {AccessKind::Cpu, "pause", Direction::Write},
      {AccessKind::Cpu, "cpuid", Direction::Read},   {AccessKind::Io, "", Direction::Write},
      {AccessKind::Io, "", Direction::Read},
  };
  const auto &Trace = B.GetTrace().All();
  ASSERT_EQ(Trace.size(), std::size(Want));
  for (size_t Index = 0; Index < Trace.size(); Index++) {
    SCOPED_TRACE(sim::FormatAccess(Trace[Index]));
    EXPECT_EQ(Trace[Index].Kind, Want[Index].Kind);
    EXPECT_EQ(Trace[Index].Detail, Want[Index].Detail);
    EXPECT_EQ(Trace[Index].Dir, Want[Index].Dir);
    EXPECT_EQ(Trace[Index].Image, "Privileged");
  }
  // The GDTR went out and back unchanged; the MSR read is what was written back.
  EXPECT_EQ(Trace[10].Address, 0x3Fu);
  EXPECT_EQ(Trace[10].Value, 0x12345000u);
  EXPECT_EQ(Trace[14].Address, 0x1Bu);
  EXPECT_EQ(Trace[14].Value, 0xFEE00900u);
  EXPECT_EQ(Trace[18].Address, 1u);
  EXPECT_EQ(Trace[19].Address, 0x80u);
  EXPECT_EQ(Trace[20].Address, 0x2Eu);
}

// Prefixes change nothing about who answers: a privileged instruction with a segment
// override, an operand-size or a REP prefix still reaches the board, once.
TEST(EmulatedPrivilegedInstructions, ReachTheBoardWhateverTheirPrefixes) {
  struct Case {
    const char *What;
    Bytes Code;
    const char *Detail; // the CPU access the board records; "" for a port
    uint64_t Returns;   // rax afterwards, or ~0 when not checked
  } Cases[] = {
      {"cs: cli", {0x2E, 0xFA}, "cli", ~0ull},
      {"cs: cpuid", {0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xC9, 0x2E, 0x0F, 0xA2}, "cpuid", 0},
      {"cs: rdmsr", {0xB9, 0x1B, 0x00, 0x00, 0x00, 0x2E, 0x0F, 0x32}, "msr", 0xFEE00900},
      {"ds: rdtsc", {0x3E, 0x0F, 0x31}, "tsc", ~0ull},
      {"smsw eax", {0x0F, 0x01, 0xE0}, "cr0", 0x80000011},
      {"smsw [rsp-8]", {0x0F, 0x01, 0x64, 0x24, 0xF8, 0x48, 0x8B, 0x44, 0x24, 0xF8, 0x25, 0xFF, 0xFF, 0x00, 0x00},
       "cr0", 0x0011},
      {"cs: in al, dx", {0x66, 0xBA, 0x2E, 0x00, 0x2E, 0xEC}, "", ~0ull},
      {"es: ss: out 0x80, al", {0x26, 0x36, 0xE6, 0x80}, "", ~0ull},
      // A REX byte a legacy prefix follows is ignored: the instruction is still the
      // privileged one, not an unprefixed opcode the processor runs on its own state.
      {"rex.w cs: cpuid", {0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xC9, 0x48, 0x2E, 0x0F, 0xA2}, "cpuid", 0},
      {"rex o16: rdmsr", {0xB9, 0x1B, 0x00, 0x00, 0x00, 0x40, 0x66, 0x0F, 0x32}, "msr", 0xFEE00900},
      {"rex.b cs: wrmsr", {0xB9, 0x1B, 0x00, 0x00, 0x00, 0x41, 0x2E, 0x0F, 0x30}, "msr", ~0ull},
      {"cs: rex.w rdtsc", {0x2E, 0x48, 0x0F, 0x31}, "tsc", ~0ull},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::Board B;
    sim::DxeCore Dxe(B);
    emu::EfiRunner Runner(B);
    B.Cpu().Msrs[0x1B] = 0xFEE00900;
    B.Cpu().Cr0 = 0x80000011;
    Bytes Code = C.Code;
    Code.push_back(0xC3);
    sim::LoadedImage Image;
    ASSERT_TRUE(Runner.LoadImage("Prefixed", WriteImage("Prefixed", true, Code), "FaultyEntry", Image));
    uint64_t Rax = Runner.Call(Image.Entry, {});
    ASSERT_TRUE(Runner.Faults().empty()) << Runner.Faults()[0];
    const auto &Trace = B.GetTrace().All();
    ASSERT_EQ(Trace.size(), 1u);
    EXPECT_EQ(Trace[0].Detail, C.Detail);
    EXPECT_EQ(Trace[0].Image, "Prefixed");
    if (std::string(C.Detail) == "cpuid") {
      uint32_t Board[4] = {};
      B.Bus()->Cpuid(B.ImageContext("Prefixed"), 1, 0, Board);
      EXPECT_EQ((uint32_t)Rax, Board[0]);
    } else if (C.Returns != ~0ull) {
      EXPECT_EQ(Rax, C.Returns);
    }
  }
}

// Every system instruction the board does not model stops the image with one line
// naming it (and the image, address and symbol), and nothing reaches the board: it
// never runs on the emulator's own descriptor tables, segments or interrupt machinery.
TEST(EmulatedSystemInstructions, EachStopsTheImageWithItsName) {
  struct Case {
    bool Ia32;
    Bytes Code;
    const char *Reason;
  } Cases[] = {
      {false, {0x0F, 0x05}, "syscall (0F 05): a system call the board does not model"},
      {false, {0x48, 0x0F, 0x07}, "sysretq (0F 07): a system call the board does not model"},
      {false, {0x0F, 0x34}, "sysenter (0F 34): a system call the board does not model"},
      {false, {0xF4}, "hlt (F4): the processor halts here and nothing on the emulated board wakes it"},
      {false, {0xCC}, "int3 (CC): an interrupt the board does not model"},
      {false, {0xCD, 0x21}, "int 0x21 (CD 21): an interrupt the board does not model"},
      {false, {0xF1}, "int1 (F1): an interrupt the board does not model"},
      {false, {0x48, 0xCF}, "iretq (REX.W CF): an interrupt return the board does not model"},
      {false, {0xCB}, "far return (CB): a far transfer the board does not model"},
      {false, {0xFF, 0x2C, 0x24}, "far jump (FF /5): a far transfer the board does not model"},
      {false, {0x48, 0xFF, 0x1C, 0x24}, "far call (FF /3): a far transfer the board does not model"},
      {false, {0x8E, 0xD0}, "mov ss, r/m (8E /2): a segment register load the board does not model"},
      {false, {0x0F, 0xA9}, "pop gs (0F A9): a segment register load the board does not model"},
      {false, {0x0F, 0xB2, 0x04, 0x24}, "lss (0F B2): a segment register load the board does not model"},
      {false, {0x0F, 0x00, 0xD8}, "ltr (0F 00 /3): a descriptor-table instruction the board does not model"},
      {false, {0x0F, 0x00, 0xD0}, "lldt (0F 00 /2): a descriptor-table instruction the board does not model"},
      {false, {0x0F, 0x03, 0xC0}, "lsl (0F 03): a descriptor-table instruction the board does not model"},
      {false, {0x0F, 0x08}, "invd (0F 08): a privileged instruction the board does not model"},
      {false, {0x0F, 0x33}, "rdpmc (0F 33): a privileged instruction the board does not model"},
      {false, {0x0F, 0x01, 0xF8}, "swapgs (0F 01 F8): a privileged instruction the board does not model"},
      {false, {0xF3, 0x48, 0x0F, 0xAE, 0xD8}, "wrgsbase (F3 0F AE /3): a privileged instruction the board does not model"},
      {false, {0x0F, 0x01, 0xC1}, "vmcall (0F 01 C1): a virtualization instruction the board does not model"},
      {false, {0x0F, 0x01, 0xD8}, "vmrun (0F 01 D8): a virtualization instruction the board does not model"},
      // A VEX prefix makes a system opcode no instruction at all.
      {false, {0xC5, 0xF8, 0xA2}, "invalid opcode (a VEX prefix before 0F A2)"},
      {false, {0xC4, 0xE1, 0x78, 0x32}, "invalid opcode (a VEX prefix before 0F 32)"},
      // Protected mode: the encodings long mode dropped.
      {true, {0x17}, "pop ss (17): a segment register load the board does not model"},
      {true, {0xC4, 0x06}, "les (C4): a segment register load the board does not model"},
      {true, {0xEA, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00}, "far jump (EA): a far transfer the board does not model"},
      {true, {0xCE}, "into (CE): an interrupt the board does not model"},
      {true, {0xCF}, "iretd (CF): an interrupt return the board does not model"},
      {true, {0xF4}, "hlt (F4): the processor halts here and nothing on the emulated board wakes it"},
      {true, {0xC5, 0xF8, 0x30}, "invalid opcode (a VEX prefix before 0F 30)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Reason);
    sim::Board B;
    sim::PeiCore Pei(B);
    sim::DxeCore Dxe(B);
    emu::EfiRunner Runner(B);
    Bytes Code = C.Code;
    Code.push_back(0xC3);
    sim::LoadedImage Image;
    ASSERT_TRUE(Runner.LoadImage("System", WriteImage("System", !C.Ia32, Code), "FaultyEntry", Image));
    EXPECT_EQ(Runner.Call(Image.Entry, {}), emu::EfiRunner::kFaultStatus);
    ASSERT_EQ(Runner.Faults().size(), 1u);
    const std::string &Line = Runner.Faults()[0];
    EXPECT_EQ(Line.rfind("System at 0x", 0), 0u) << Line;
    const std::string Tail = std::string("(rva 0x1000, FaultyEntry): ") + C.Reason;
    EXPECT_TRUE(Line.size() > Tail.size() && Line.compare(Line.size() - Tail.size(), Tail.size(), Tail) == 0)
        << Line;
    EXPECT_TRUE(B.GetTrace().All().empty()) << sim::FormatAccess(B.GetTrace().All()[0]);
  }
}

// POPF at ring 0 writes the interrupt flag: the board's, as CLI and STI do. A POPF
// that leaves it as it was reaches nothing.
TEST(EmulatedPrivilegedInstructions, PopfSetsTheBoardsInterruptFlag) {
  sim::Board B;
  sim::DxeCore Dxe(B);
  emu::EfiRunner Runner(B);
  const Bytes Code = {
      0xFA,                                           // cli
      0x9C, 0x48, 0x81, 0x0C, 0x24, 0x00, 0x02, 0x00, 0x00, 0x9D, // pushfq; or qword [rsp], 0x200; popfq
      0x9C, 0x9D,                                     // pushfq; popfq
      0x66, 0x9C, 0x66, 0x81, 0x24, 0x24, 0xFF, 0xFD, 0x66, 0x9D, // pushf; and word [rsp], ~0x200; popf
      0x31, 0xC0, 0xC3,                               // xor eax, eax; ret
  };
  sim::LoadedImage Image;
  ASSERT_TRUE(Runner.LoadImage("Popf", WriteImage("Popf", true, Code), "FaultyEntry", Image));
  EXPECT_EQ(Runner.Call(Image.Entry, {}), 0u);
  ASSERT_TRUE(Runner.Faults().empty()) << Runner.Faults()[0];
  std::vector<std::string> Seen;
  for (const sim::Access &A : B.GetTrace().All()) {
    Seen.push_back(A.Detail);
  }
  EXPECT_EQ(Seen, (std::vector<std::string>{"cli", "eflags", "sti", "eflags", "eflags", "cli"}));
  EXPECT_EQ(B.Cpu().Eflags & 0x200, 0u);
}

// A device register access is one access of its width, wherever it lies: one that
// crosses a page boundary is not split into pieces the device would see.
TEST(EmulatedPrivilegedInstructions, AnMmioAccessIsOneAccessOfItsWidth) {
  struct Case {
    const char *What;
    Bytes Code; // movabs rax, 0xFED00FFE (two bytes before a page's end), then the access
    sim::Direction Dir;
    unsigned Width;
  } Cases[] = {
      {"dword read across a page", {0x8B, 0x00}, sim::Direction::Read, 4},
      {"qword read across a page", {0x48, 0x8B, 0x00}, sim::Direction::Read, 8},
      {"dword write across a page", {0xC7, 0x00, 0x44, 0x33, 0x22, 0x11}, sim::Direction::Write, 4},
      {"word read within a page", {0x66, 0x8B, 0x00}, sim::Direction::Read, 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    sim::Board B;
    sim::DxeCore Dxe(B);
    emu::EfiRunner Runner(B);
    Bytes Code = AtAddress(0xFED00FFE, C.Code);
    Code.push_back(0xC3);
    sim::LoadedImage Image;
    ASSERT_TRUE(Runner.LoadImage("Mmio", WriteImage("Mmio", true, Code), "FaultyEntry", Image));
    Runner.Call(Image.Entry, {});
    ASSERT_TRUE(Runner.Faults().empty()) << Runner.Faults()[0];
    const auto &Trace = B.GetTrace().All();
    ASSERT_EQ(Trace.size(), 1u);
    EXPECT_EQ(Trace[0].Kind, sim::AccessKind::Mmio);
    EXPECT_EQ(Trace[0].Dir, C.Dir);
    EXPECT_EQ(Trace[0].Address, 0xFED00FFEu);
    EXPECT_EQ(Trace[0].Width, 8 * C.Width);
    if (C.Dir == sim::Direction::Write) {
      EXPECT_EQ(Trace[0].Value, 0x11223344u);
    }
  }
}

// An access that runs from the device registers into the flash part above them is the
// device's for its own bytes only: a read takes the rest from flash and writes nothing
// there, a write stops before any of it lands; and the write of a read-modify-write
// across a page reaches the device after its read.
TEST(EmulatedPrivilegedInstructions, AnMmioAccessWritesNothingOutsideTheDevice) {
  constexpr uint64_t kFlash = 0xFFE00000, kFlashSize = 0x200000;
  struct Case {
    const char *What;
    bool Ia32;
    Bytes Code;
    uint64_t Address; // of the access
    std::vector<std::pair<sim::Direction, unsigned>> Accesses; // in bits
    uint64_t Returns;
    const char *Fault; // or null
  } Cases[] = {
      {"dword read two bytes below flash", false, AtAddress(kFlash - 2, {0x8B, 0x00}), kFlash - 2,
       {{sim::Direction::Read, 16}}, 0xA1A0'0000, nullptr},
      {"protected-mode dword read two bytes below flash", true, {0xB8, 0xFE, 0xFF, 0xDF, 0xFF, 0x8B, 0x00}, kFlash - 2,
       {{sim::Direction::Read, 16}}, 0xA1A0'0000, nullptr},
      {"qword read a byte below flash", false, AtAddress(kFlash - 1, {0x48, 0x8B, 0x00}), kFlash - 1,
       {{sim::Direction::Read, 8}}, 0xA7A6'A5A4'A3A2'A1A0 << 8, nullptr},
      {"dword write two bytes below flash", false, AtAddress(kFlash - 2, {0xC7, 0x00, 0x44, 0x33, 0x22, 0x11}), kFlash - 2, {}, 0,
       "a 4-byte write at 0xFFDFFFFE runs past the device registers at 0xFFE00000"},
      {"read-modify-write across a page", false, AtAddress(0xFED00FFE, {0x83, 0x00, 0x10, 0x8B, 0x00}), 0xFED00FFE,
       {{sim::Direction::Read, 32}, {sim::Direction::Write, 32}, {sim::Direction::Read, 32}}, 0x10, nullptr},
  };
  // One board for all (mapping the flash part is costly): each case is judged by what
  // it added to the trace and the fault lines.
  sim::Board B;
  sim::PeiCore Pei(B);
  sim::DxeCore Dxe(B);
  emu::EfiRunner Runner(B);
  std::vector<uint8_t> Flash(kFlashSize);
  for (size_t At = 0; At < Flash.size(); At++) {
    Flash[At] = (uint8_t)(0xA0 + At);
  }
  const std::vector<uint8_t> Before = Flash;
  Runner.MapFlash(kFlash, Flash.data(), Flash.size());
  unsigned Loaded = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    size_t Accesses = B.GetTrace().Size(), Faults = Runner.Faults().size();
    Bytes Code = C.Code;
    Code.push_back(0xC3);
    sim::LoadedImage Image;
    std::string Name = "Mmio" + std::to_string(++Loaded);
    ASSERT_TRUE(Runner.LoadImage(Name, WriteImage(Name, !C.Ia32, Code), "FaultyEntry", Image));
    uint64_t Rax = Runner.Call(Image.Entry, {});
    EXPECT_TRUE(Flash == Before);
    if (C.Fault != nullptr) {
      ASSERT_EQ(Runner.Faults().size(), Faults + 1);
      EXPECT_NE(Runner.Faults().back().find(std::string("(rva 0x100A, FaultyEntry+0xA): ") + C.Fault),
                std::string::npos)
          << Runner.Faults().back();
    } else {
      ASSERT_EQ(Runner.Faults().size(), Faults) << Runner.Faults().back();
      EXPECT_EQ(Rax, C.Returns);
    }
    const auto &Trace = B.GetTrace().All();
    ASSERT_EQ(Trace.size() - Accesses, C.Accesses.size());
    for (size_t Index = 0; Index < C.Accesses.size(); Index++) {
      const sim::Access &A = Trace[Accesses + Index];
      EXPECT_EQ(A.Kind, sim::AccessKind::Mmio);
      EXPECT_EQ(A.Dir, C.Accesses[Index].first);
      EXPECT_EQ(A.Width, C.Accesses[Index].second);
      EXPECT_EQ(A.Address, C.Address);
    }
  }
}

// The loops that never end stop the board as the host primitives do: one step of the
// loop, then a stop naming it.
TEST(EmulatedPrivilegedInstructions, DeadLoopAndHaltLoopStopTheBoard) {
  for (const char *Loop : {"DeadLoop", "HaltLoop"}) {
    sim::Board B;
    sim::PeiCore Pei(B);
    emu::EfiRunner Runner(B);
    // call Loop; Loop: jmp $ (or cli; hlt; jmp back)
    const Bytes Code = {0xE8, 0x00, 0x00, 0x00, 0x00, 0xFA, 0xF4, 0xEB, 0xFC};
    std::string Path = WriteImage(Loop, false, Code, {{Loop, 5}});
    EXPECT_THROW(Pei.LoadAndStart(Loop, Path, "FaultyEntry"), sim::BoardStop) << Loop;
    const auto &Trace = B.GetTrace().All();
    ASSERT_FALSE(Trace.empty());
    EXPECT_EQ(Trace.back().Detail, std::string("stop: ") + Loop);
    EXPECT_EQ(Trace.size(), std::string(Loop) == "DeadLoop" ? 2u : 3u);
    EXPECT_EQ(Trace.front().Detail, std::string(Loop) == "DeadLoop" ? "pause" : "cli");
  }
}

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

// The link map carries the entry check, the DeadLoop/HaltLoop model and the symbols of
// fault lines: an image without it is refused with the missing file's name, never run
// without them.
TEST(EmulatedImageFiles, AnImageWithoutItsLinkMapIsRefusedByName) {
  std::string Path = WriteImage("NoMap", true, {0xC3});
  fs::remove(Path.substr(0, Path.size() - 4) + ".map");
  sim::Board B;
  emu::EfiRunner Runner(B);
  sim::LoadedImage Image;
  try {
    Runner.LoadImage("NoMap", Path, "FaultyEntry", Image);
    ADD_FAILURE() << "loaded without its link map";
  } catch (const std::runtime_error &E) {
    EXPECT_NE(std::string(E.what()).find("NoMap.map"), std::string::npos) << E.what();
  }
  EXPECT_THROW(emu::EfiRunner::RequireImageFiles(Path), std::runtime_error);
  EXPECT_THROW(emu::EfiRunner::RequireImageFiles(Path + ".absent.efi"), std::runtime_error);
}

// After a rollback the images load again, not always the same ones in the same order
// (the fuzz target's SMM copies depend on Setup): each must run its own code, never
// what the emulator translated for another image that ran at its address.
TEST(EmulatedRollback, ImagesLoadedAfterARollbackRunTheirOwnCode) {
  sim::Board B;
  emu::EfiRunner Runner(B);
  emu::EfiRunner::Checkpoint Start = Runner.Save();
  sim::LoadedImage First, Second;
  ASSERT_TRUE(Runner.LoadImage("First", WriteImage("RollbackFirst", true, {0xB8, 1, 0, 0, 0, 0xC3}),
                               "FaultyEntry", First));
  EXPECT_EQ(Runner.Call(First.Entry, {}), 1u);
  Runner.Rollback(Start);
  ASSERT_TRUE(Runner.LoadImage("Second", WriteImage("RollbackSecond", true, {0xB8, 2, 0, 0, 0, 0xC3}),
                               "FaultyEntry", Second));
  EXPECT_EQ(Runner.Call(Second.Entry, {}), 2u);
  Runner.Rollback(Start);
  sim::LoadedImage Again;
  ASSERT_TRUE(Runner.LoadImage("First", WriteImage("RollbackFirst", true, {0xB8, 1, 0, 0, 0, 0xC3}),
                               "FaultyEntry", Again));
  EXPECT_EQ(Again.Entry, First.Entry) << "a file loads again where it ran";
  EXPECT_EQ(Runner.Call(Again.Entry, {}), 1u);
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

// A PEIM not rebased to where it lies is refused naming the fixup, not the first byte
// that differs inside it: rebasing 0 to 0xFFF00000 leaves a fixup's low bytes as they
// were, so the first differing byte lies two bytes into it.
TEST(PeImage, TheFirstUnappliedFixupIsNamedByItsOwnAddress) {
  crafted::Crafted C;
  C.Blocks = {{0x200, {crafted::HighLow(0x10), crafted::HighLow(0x20), crafted::Absolute(0)}}};
  const emu::PeImage Pe = emu::ParsePe(C.Build());
  std::vector<uint8_t> Linked(Pe.SizeOfImage), Loaded(Pe.SizeOfImage);
  emu::LoadPe(Pe, Linked.data(), 0);
  emu::LoadPe(Pe, Loaded.data(), 0xFFF00000);
  struct Case {
    const char *What;
    std::vector<uint8_t> Flash;
    std::optional<uint32_t> Want;
  } Cases[] = {
      {"packed as linked", Linked, 0x210},
      {"the first fixup applied, the second not",
       [&] {
         std::vector<uint8_t> Half = Linked;
         std::copy_n(Loaded.begin() + 0x210, 4, Half.begin() + 0x210);
         return Half;
       }(),
       0x220},
      {"rebased", Loaded, std::nullopt},
  };
  for (const Case &K : Cases) {
    EXPECT_EQ(emu::EfiRunner::FirstUnappliedFixup(Pe, Loaded.data(), K.Flash.data()), K.Want) << K.What;
  }
  EXPECT_EQ(Linked[0x210], Loaded[0x210]) << "the low byte of the fixup does not change";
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

TEST(PeImage, MalformedImagesAreRefused) {
  Bytes Good = MakePe(true, {0xC3});
  struct Case {
    const char *What;
    size_t Offset;
    uint32_t Value;
  } Cases[] = {
      {"no MZ", 0, 0},
      {"PE header beyond the file", 0x3C, 0x7FFFFFF0},
      {"entry beyond the image", 0x44 + 20 + 16, 0x100000},
      {"section beyond the file", 0x44 + 20 + 240 + 20, 0x10000},
      {"relocations beyond the image", 0x44 + 20 + 112 + 5 * 8, 0x1FF0},
  };
  for (const Case &C : Cases) {
    Bytes Bad = Good;
    Put<uint32_t>(Bad, C.Offset, C.Value);
    if (std::string(C.What) == "relocations beyond the image") {
      Put<uint32_t>(Bad, C.Offset + 4, 0x100);
    }
    EXPECT_THROW(emu::ParsePe(Bad), std::runtime_error) << C.What;
  }
  Bytes Truncated(Good.begin(), Good.begin() + 0x80);
  EXPECT_THROW(emu::ParsePe(Truncated), std::runtime_error);
  EXPECT_NO_THROW(emu::ParsePe(Good));
}

TEST(PeImage, BaseRelocationsMoveAbsoluteAddresses) {
  // .text holds a 64-bit and a 32-bit absolute address; one relocation block names both.
  Bytes Code(0x40, 0);
  Put<uint64_t>(Code, 0x00, 0x1010);
  Put<uint32_t>(Code, 0x08, 0x1020);
  // Relocation block at RVA 0x1030: page 0x1000, DIR64 at +0, HIGHLOW at +8, padding.
  Put<uint32_t>(Code, 0x30, 0x1000);
  Put<uint32_t>(Code, 0x34, 12);
  Put<uint16_t>(Code, 0x38, 0xA000);
  Put<uint16_t>(Code, 0x3A, 0x3008);
  emu::PeImage Image = emu::ParsePe(MakePe(true, Code));
  Image.RelocRva = 0x1030;
  Image.RelocSize = 12;
  Bytes Memory(Image.SizeOfImage);
  emu::LoadPe(Image, Memory.data(), 0x40000000);
  uint64_t Wide;
  uint32_t Narrow;
  std::memcpy(&Wide, &Memory[0x1000], 8);
  std::memcpy(&Narrow, &Memory[0x1008], 4);
  EXPECT_EQ(Wide, 0x40001010u);
  EXPECT_EQ(Narrow, 0x40001020u);
  Put<uint16_t>(Memory, 0x1038, 0x7000); // an unknown relocation type
  Image.File = MakePe(true, Bytes(Memory.begin() + 0x1000, Memory.begin() + 0x1040));
  EXPECT_THROW(emu::LoadPe(Image, Memory.data(), 0x40000000), std::runtime_error);
}

} // namespace

namespace {

// The same stop seen through the debugger: a client speaking gdb's remote protocol
// gets the x86-64 description, steps, then the fault's one-line reason as console
// output and SIGSEGV; the call ends as without a debugger, and the end of the boot
// reaches the client as the program's exit.
class RemoteClient {
public:
  explicit RemoteClient(uint16_t Port) {
    Socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Where{};
    Where.sin_family = AF_INET;
    Where.sin_port = htons(Port);
    Where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connected = connect(Socket, reinterpret_cast<sockaddr *>(&Where), sizeof Where) == 0;
  }
  ~RemoteClient() { close(Socket); }
  bool Connected = false;

  void Send(const std::string &Payload) {
    uint8_t Sum = 0;
    for (char C : Payload) {
      Sum += (uint8_t)C;
    }
    char Tail[4];
    std::snprintf(Tail, sizeof Tail, "#%02x", Sum);
    std::string Frame = "$" + Payload + Tail;
    (void)!send(Socket, Frame.data(), Frame.size(), MSG_NOSIGNAL);
  }
  // The next packet's payload (acks skipped, each packet acked); empty at the end.
  std::string Receive() {
    char C = 0;
    while (recv(Socket, &C, 1, 0) == 1 && C != '$') {
    }
    std::string Payload;
    while (recv(Socket, &C, 1, 0) == 1 && C != '#') {
      Payload += C;
    }
    char Sum[2];
    if (recv(Socket, Sum, 2, MSG_WAITALL) != 2) {
      return "";
    }
    (void)!send(Socket, "+", 1, MSG_NOSIGNAL);
    return Payload;
  }
  std::string Ask(const std::string &Payload) {
    Send(Payload);
    return Receive();
  }

private:
  int Socket = -1;
};

std::string FromHex(const std::string &Hex) {
  std::string Out;
  for (size_t At = 0; At + 1 < Hex.size(); At += 2) {
    Out += (char)std::stoi(Hex.substr(At, 2), nullptr, 16);
  }
  return Out;
}

TEST(EmulatedStop, ReachesADebuggerWithItsReasonAndTheBootGoesOn) {
  sim::Board B;
  sim::DxeCore Dxe(B);
  emu::EfiRunner Runner(B);
  emu::GdbServer Server(Runner, B, "127.0.0.1:0", "");
  std::vector<std::string> Seen; // what the client got, in order
  std::thread Client([&] {
    RemoteClient C(Server.Port());
    if (!C.Connected) {
      return;
    }
    Seen.push_back(C.Ask("?"));
    std::string Xml = C.Ask("qXfer:features:read:target.xml:0,3fff");
    Seen.push_back(Xml.find("<architecture>i386:x86-64</architecture>") != std::string::npos ? "x86-64" : Xml);
    Seen.push_back(std::to_string(C.Ask("g").size()));
    // Read as gdb does; left unread, the next stop would say the image list changed.
    C.Ask("qXfer:libraries:read::0,3fff");
    Seen.push_back(C.Ask("p10")); // rip at the entry
    Seen.push_back(C.Ask("s"));
    Seen.push_back(C.Ask("p10")); // one nop further
    C.Send("c");
    Seen.push_back(FromHex(C.Receive().substr(1)));
    Seen.push_back(C.Receive());
    // Without a signal the instruction runs again (and faults again); passing the
    // fault's signal ends the image's call.
    C.Send("vCont;c");
    Seen.push_back(FromHex(C.Receive().substr(1)));
    Seen.push_back(C.Receive());
    C.Send("C0b");
    Seen.push_back(FromHex(C.Receive().substr(1)));
    Seen.push_back(C.Receive());
  });
  // nop; ud2
  EFI_STATUS Status = Dxe.LoadAndStart("Faulty", WriteImage("Faulty", true, {0x90, 0x0F, 0x0B}), "FaultyEntry");
  EXPECT_TRUE(Server.Finish());
  Client.join();
  EXPECT_EQ(Status, emu::EfiRunner::kFaultStatus);
  ASSERT_EQ(Seen.size(), 12u);
  EXPECT_EQ(Seen[0], "T05");
  EXPECT_EQ(Seen[1], "x86-64");
  // rax..r15, rip, eflags, six segments, eight x87 and eight control registers,
  // sixteen xmm, mxcsr: 536 bytes.
  EXPECT_EQ(Seen[2], "1072");
  EXPECT_EQ(Seen[4], "T05");
  uint64_t Entry = 0, Stepped = 0;
  for (auto [Hex, Value] : {std::pair{Seen[3], &Entry}, std::pair{Seen[5], &Stepped}}) {
    std::string Bytes = FromHex(Hex);
    ASSERT_EQ(Bytes.size(), 8u) << Hex;
    std::memcpy(Value, Bytes.data(), 8);
  }
  EXPECT_EQ(Stepped, Entry + 1);
  EXPECT_EQ(Seen[6].rfind("image fault: Faulty at 0x", 0), 0u) << Seen[6];
  EXPECT_NE(Seen[6].find("FaultyEntry+0x1): invalid opcode\n"), std::string::npos) << Seen[6];
  EXPECT_EQ(Seen[7], "T0b");
  EXPECT_EQ(Seen[8], Seen[6]);
  EXPECT_EQ(Seen[9], "T0b");
  EXPECT_EQ(Seen[10], "boardsim: end of boot\n");
  EXPECT_EQ(Seen[11], "W00");
  ASSERT_EQ(Runner.Faults().size(), 1u);
}

// gdb writes RAM; the flash part and SMRAM only when the user asked for it, as one
// stray write there changes every later phase of the boot.
TEST(EmulatedStop, ADebuggerWritesRamButFlashAndSmramOnlyWhenAllowed) {
  for (bool Allowed : {false, true}) {
    SCOPED_TRACE(Allowed ? "allowed" : "refused");
    sim::Board B;
    sim::DxeCore Dxe(B);
    emu::EfiRunner Runner(B);
    std::vector<uint8_t> Flash(0x200000, 0xFF);
    Runner.MapFlash(0xFFE00000, Flash.data(), Flash.size());
    emu::GdbServer Server(Runner, B, "127.0.0.1:0", "");
    Server.WritesFlashAndSmram = Allowed;
    const uint64_t Smram = Runner.SmramWindow().first;
    std::vector<std::string> Replies;
    std::thread Client([&] {
      RemoteClient C(Server.Port());
      if (!C.Connected) {
        return;
      }
      C.Ask("?");
      C.Ask("qXfer:libraries:read::0,3fff"); // else the next stop reports a new image list
      std::string Rsp = FromHex(C.Ask("p7"));
      uint64_t Stack = 0;
      std::memcpy(&Stack, Rsp.data(), std::min<size_t>(Rsp.size(), 8));
      char Where[32];
      std::snprintf(Where, sizeof Where, "%llx", (unsigned long long)(Stack - 64));
      Replies.push_back(C.Ask(std::string("M") + Where + ",4:01020304"));
      Replies.push_back(C.Ask(std::string("m") + Where + ",4"));
      Replies.push_back(C.Ask("Mffe00010,2:5aa5"));
      std::snprintf(Where, sizeof Where, "%llx", (unsigned long long)(Smram + 0x10));
      Replies.push_back(C.Ask(std::string("M") + Where + ",1:00"));
      C.Send("c");
      for (std::string Reply = C.Receive(); !Reply.empty() && Reply[0] != 'W'; Reply = C.Receive()) {
      }
    });
    EXPECT_EQ(Dxe.LoadAndStart("Written", WriteImage("Written", true, {0x31, 0xC0, 0xC3}), "FaultyEntry"),
              EFI_SUCCESS);
    EXPECT_TRUE(Server.Finish());
    Client.join();
    ASSERT_EQ(Replies.size(), 4u);
    EXPECT_EQ(Replies[0], "OK");
    EXPECT_EQ(Replies[1], "01020304");
    // Allowed, the write reaches the flash part; SMRAM is not mapped for the DXE
    // processor, so the write fails there rather than being refused.
    EXPECT_EQ(Replies[2], Allowed ? "OK" : "E0D");
    EXPECT_EQ(Replies[3], Allowed ? "E14" : "E0D");
    EXPECT_EQ(Flash[0x10], Allowed ? 0x5A : 0xFF);
    EXPECT_EQ(Flash[0x11], Allowed ? 0xA5 : 0xFF);
  }
}

} // namespace
