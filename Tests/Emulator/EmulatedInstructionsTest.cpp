// The emulated processor's stops and the instructions the board sees: every
// unrecoverable fault inside an image ends that image's run with one line (image,
// instruction address, nearest symbol, reason) and the boot goes on; privileged and
// system instructions reach the board in order or stop with their name.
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

} // namespace
