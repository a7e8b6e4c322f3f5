// The emulated images' files and loader, rollback, and the debugger's view of a stop:
// the PE loader refuses malformed files with an error rather than a stray access.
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
