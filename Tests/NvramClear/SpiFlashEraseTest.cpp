// SPI flash identification and block erase, linked statically with the board: the
// probe table, the register sequences, the retries, a controller that never reports
// done, and where the read-back after an erase looks.
#include "NvramClearPei/SpiFlash.h"
#include "NvramClearBench.h"

#include <array>

using namespace nvramtest;
using sim::FlashMaker;
using simtest::R;
using simtest::W;

namespace {

using Menu = std::array<uint8_t, 8>;
constexpr Menu kMenuA = {0x02, 0x03, 0x20, 0x05, 0x90, 0x01, 0x06, 0x50};
constexpr Menu kMenuB = {0x02, 0x03, 0x20, 0x05, 0x90, 0x01, 0x06, 0x00};
constexpr Menu kMenuC = {0x02, 0x03, 0xD8, 0x05, 0x9F, 0x01, 0x06, 0x00};
Menu WithSlot2(Menu M, uint8_t Opcode) {
  M[2] = Opcode;
  return M;
}

struct ProbeCase {
  const char *What;
  sim::SpiFlashPart Part;
  uint16_t IdentificationWord; // what the matching (or last) probe read
  Menu LeftInController;
  uint32_t BlockSize;
  unsigned IdReads;       // probes that ran
  size_t EraseSequences;  // with every block erasing on the first try
};

TEST(SpiFlashIdentify, ProbeTable) {
  const ProbeCase Cases[] = {
      {"St page erase", sim::KnownFlashPart(FlashMaker::St), 0x8020, WithSlot2(kMenuC, 0xDB), 256,
       1, 256},
      {"Spansion on the first probe", sim::KnownFlashPart(FlashMaker::Spansion), 0x0201, kMenuC,
       4096, 1, 16},
      {"Pmc behind continuation code", sim::KnownFlashPart(FlashMaker::Pmc), 0x9D7F,
       WithSlot2(kMenuC, 0xD7), 4096, 1, 16},
      {"Sst 0x41", sim::KnownFlashPart(FlashMaker::Sst), 0x41BF, kMenuA, 4096, 2, 16},
      {"Sst 0x44", PartAnswering(0x44BF, 0x25BF), 0x44BF, kMenuA, 4096, 2, 16},
      {"Sst 0x80", PartAnswering(0x80BF, 0x25BF), 0x80BF, kMenuA, 4096, 2, 16},
      {"Macronix 0x12", PartAnswering(0x12C2, 0x20C2), 0x12C2, kMenuA, 4096, 2, 16},
      {"Macronix 0x13, other word under 0x9F", sim::KnownFlashPart(FlashMaker::Macronix), 0x13C2,
       kMenuA, 4096, 2, 16},
      {"Macronix 0x15", PartAnswering(0x15C2, 0x20C2), 0x15C2, kMenuA, 4096, 2, 16},
      {"Winbond on menu B", sim::KnownFlashPart(FlashMaker::Winbond), 0x13EF, kMenuB, 4096, 3, 16},
      {"unknown maker", sim::KnownFlashPart(FlashMaker::Unknown), 0x0662, kMenuC, 4096, 4, 16},
      {"nothing answers", PartAnswering(0xFFFF, 0xFFFF), 0xFFFF, kMenuC, 4096, 4, 16},
      {"0x90 word of a 0x9F part", PartAnswering(0x0201, 0x1234), 0x1234, kMenuC, 4096, 4, 16},
  };
  for (const ProbeCase &C : Cases) {
    SCOPED_TRACE(C.What);
    Bench B(C.Part);
    UINT32 BlockSize = 0;
    SpiFlashIdentify(&BlockSize);
    EXPECT_EQ(BlockSize, C.BlockSize);
    EXPECT_EQ(B.Devices.Spi.Menu(), C.LeftInController);
    EXPECT_EQ(B.Devices.Spi.Register16(0x96), 0x543B);
    EXPECT_EQ(B.SpiWrites(0x91, 0x4142), C.IdReads);
    auto Accesses = B.SpiAccesses();
    auto LastId = std::find_if(Accesses.rbegin(), Accesses.rend(), [](const sim::Access &A) {
      return A.Address == kSpiBase + 0x10 && A.Width == 16;
    });
    ASSERT_NE(LastId, Accesses.rend());
    EXPECT_EQ(LastId->Value, C.IdentificationWord);

    size_t Before = B.Board.GetTrace().Size();
    std::vector<uint8_t> Outside = B.OutsideNvramArea();
    SpiFlashErase(kNvramBase);
    EXPECT_EQ(B.SpiWrites(0x91, 0x0026, Before), C.EraseSequences);
    EXPECT_EQ(B.SpiWrites(0x91, 0x0066, Before), C.EraseSequences);
    // Blocks in order from the base, one block size apart.
    std::vector<uint64_t> Addresses = B.EraseAddresses();
    Addresses.erase(Addresses.begin(), Addresses.end() - (ptrdiff_t)C.EraseSequences);
    for (size_t Index = 0; Index < Addresses.size(); Index++) {
      ASSERT_EQ(Addresses[Index], kNvramBase + Index * C.BlockSize) << "erase " << Index;
    }
    // Each erase used slot 2 as identification left it, and did what it means on the part.
    EXPECT_EQ(B.Devices.Flash.CommandsWith(C.LeftInController[2]).size(), C.EraseSequences);
    EXPECT_TRUE(B.NvramAreaErased());
    EXPECT_EQ(B.OutsideNvramArea(), Outside);
  }
}

TEST(SpiFlashIdentify, ProbeSequenceAndExtraWrite) {
  Bench B(sim::KnownFlashPart(FlashMaker::St));
  UINT32 BlockSize = 0;
  ASSERT_TRUE(SpiProbeStSpansionPmc(&BlockSize));
  EXPECT_EQ(BlockSize, 256u);

  std::vector<Step> Expected;
  for (unsigned Slot = 0; Slot < 8; Slot++) {
    Expected.push_back(Spi(W, 0x98 + Slot, 8, kMenuC[Slot]));
  }
  Expected.push_back(Spi(W, 0x96, 16, 0x543B));
  Expected.push_back(Spi(W, 0x08, 32, 0xFFFFFFF0));
  Expected.push_back(Spi(W, 0x91, 16, 0x4142));
  Expected.push_back(Spi(R, 0x90, 8, 0x04));
  Expected.push_back(Spi(W, 0x90, 8, 0x04));
  for (int Write = 0; Write < 200; Write++) {
    Expected.push_back(Port(0xEB, 0xFF));
  }
  Expected.push_back(Spi(R, 0x10, 16, 0x8020));
  Expected.push_back(Spi(W, 0x9A, 8, 0xDB));
  EXPECT_TRUE(SameSteps(B.Board.GetTrace().All(), Expected));
}

TEST(SpiFlashIdentify, FailedProbeKeepsItsMenuAndLeavesBlockSizeAlone) {
  Bench B(sim::KnownFlashPart(FlashMaker::Winbond));
  UINT32 BlockSize = 1234;
  EXPECT_FALSE(SpiProbeSstMacronix(&BlockSize));
  EXPECT_EQ(BlockSize, 1234u);
  EXPECT_EQ(B.Devices.Spi.Menu(), kMenuA);
  EXPECT_FALSE(SpiProbeSpansion(&BlockSize));
  EXPECT_EQ(B.Devices.Spi.Menu(), kMenuC);
  EXPECT_TRUE(SpiProbeWinbond(&BlockSize));
  EXPECT_EQ(BlockSize, 4096u);
}

TEST(SpiFlashIdentify, NullOutParameterTouchesNothing) {
  Bench B;
  SpiFlashIdentify(nullptr);
  EXPECT_FALSE(SpiProbeStSpansionPmc(nullptr));
  EXPECT_EQ(B.Board.GetTrace().Size(), 0u);
}

TEST(SpiFlashErase, RegisterSequenceOfOneTry) {
  Bench B;
  SpiFlashErase(kNvramBase);
  auto All = B.SpiAccesses();
  auto First = std::find_if(All.begin(), All.end(), [](const sim::Access &A) {
    return A.Address == kSpiBase + 0x91 && A.Value == 0x0066;
  });
  ASSERT_NE(First, All.end());
  std::vector<sim::Access> OneTry(First, First + 12);
  EXPECT_TRUE(SameSteps(OneTry, {
                                    Spi(W, 0x91, 16, 0x0066), // write enable, old address
                                    Spi(R, 0x90, 8, 0x04),
                                    Spi(W, 0x90, 8, 0x04),
                                    Spi(W, 0x08, 32, kNvramBase),
                                    Spi(W, 0x91, 16, 0x0026), // erase
                                    Spi(R, 0x90, 8, 0x04),
                                    Spi(W, 0x90, 8, 0x04),
                                    Spi(W, 0x08, 32, kNvramBase), // read back this block
                                    Spi(W, 0x91, 16, 0x4012),
                                    Spi(R, 0x90, 8, 0x04),
                                    Spi(W, 0x90, 8, 0x04),
                                    Spi(R, 0x10, 8, 0xFF),
                                }));
  // The controller ran each as the part expects: the platform's prefix opcode and
  // slot 6 (write enable), then the prefix and slot 2 at the block, then a read.
  std::vector<uint8_t> Opcodes;
  for (const sim::SpiFlashCommand &C : B.Devices.Flash.Commands()) {
    if (C.Opcode != 0x05 && C.Opcode != 0x90 && C.Opcode != 0x9F) {
      Opcodes.push_back(C.Opcode);
    }
  }
  ASSERT_GE(Opcodes.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(Opcodes.begin(), Opcodes.begin() + 6),
            (std::vector<uint8_t>{0x06, 0x06, 0x06, 0x20, 0x03, 0x06}));
}

struct RetryCase {
  const char *What;
  uint32_t RefusingBlock;   // 4 KiB block index
  unsigned RefusedErases;   // how many erases of it fail
  uint8_t ByteOneMiBAbove;  // flash byte at base + 1 MiB
  size_t EraseSequences;
  uint32_t BlocksErased;    // from block 0 on
};

TEST(SpiFlashErase, RetriesAndGivingUp) {
  const RetryCase Cases[] = {
      {"every block on the first try", 0, 0, 0x00, 16, 16},
      {"block 2 on the third try", 2, 2, 0xFF, 18, 16},
      {"block 7 on the fifth try", 7, 4, 0x00, 20, 16},
      {"block 0 never: five tries, then stop", 0, ~0u, 0xFF, 5, 0},
      {"block 5 never: later blocks stay", 5, ~0u, 0x00, 10, 5},
  };
  for (const RetryCase &C : Cases) {
    SCOPED_TRACE(C.What);
    Bench B;
    sim::SpiFlash &Flash = B.Devices.Flash;
    // The byte one MiB above the base says nothing about the NVRAM blocks; whatever
    // it holds must not change the outcome.
    Flash.Bytes()[0x100000] = C.ByteOneMiBAbove;
    if (C.RefusedErases > 0) {
      Flash.RefuseErase(C.RefusingBlock * 4096, 4096, C.RefusedErases);
    }
    std::vector<uint8_t> Before = Flash.Bytes();

    SpiFlashErase(kNvramBase);

    EXPECT_EQ(B.SpiWrites(0x91, 0x0066), C.EraseSequences);
    EXPECT_EQ(B.SpiWrites(0x91, 0x0026), C.EraseSequences);
    // Every read-back looks at the block that was just erased.
    std::vector<uint64_t> Erased = B.EraseAddresses();
    auto Accesses = B.SpiAccesses();
    std::vector<uint64_t> ReadBacks;
    for (size_t Index = 0; Index + 1 < Accesses.size(); Index++) {
      if (Accesses[Index].Address == kSpiBase + 0x08 && Accesses[Index + 1].Value == 0x4012) {
        ReadBacks.push_back(Accesses[Index].Value);
      }
    }
    EXPECT_EQ(ReadBacks, Erased);

    for (uint32_t Block = 0; Block < 16; Block++) {
      bool Erased = Block < C.BlocksErased;
      bool Kept = std::equal(Before.begin() + Block * 4096, Before.begin() + (Block + 1) * 4096,
                             Flash.Bytes().begin() + Block * 4096);
      bool AllFf = std::all_of(Flash.Bytes().begin() + Block * 4096,
                               Flash.Bytes().begin() + (Block + 1) * 4096,
                               [](uint8_t Byte) { return Byte == 0xFF; });
      EXPECT_TRUE(Erased ? AllFf : Kept) << "block " << Block;
    }
    EXPECT_TRUE(std::equal(Before.begin() + kNvramSize, Before.end(),
                           Flash.Bytes().begin() + kNvramSize));
  }
}

// The atomic cycles run prefix opcode 0 as the platform left it; the module never
// programs it. Write enable there (the power-on content here) or a harmless opcode
// lets the erase work; write disable there undoes every write enable.
TEST(SpiFlashErase, DependsOnThePlatformsPrefixOpcode) {
  const struct {
    uint16_t PrefixOpcodes;
    bool Erases;
  } Cases[] = {{0x5006, true}, {0x0000, true}, {0x5004, false}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.PrefixOpcodes);
    Bench B;
    B.Devices.Spi.SetPrefixOpcodes(C.PrefixOpcodes);
    SpiFlashErase(kNvramBase);
    EXPECT_EQ(B.NvramAreaErased(), C.Erases);
    EXPECT_EQ(B.SpiWrites(0x91, 0x0026), C.Erases ? 16u : 5u);
    EXPECT_EQ(B.Devices.Spi.Register16(0x94), C.PrefixOpcodes);
  }
}

TEST(SpiFlashErase, UnalignedBaseTouchesNothing) {
  Bench B;
  SpiFlashErase(kNvramBase + 0x1000);
  EXPECT_EQ(B.Board.GetTrace().Size(), 0u);
}

TEST(SpiWaitCycleDone, PollsUntilDoneAndIsBoundedWhenDoneNeverComes) {
  struct Case {
    const char *Name;
    unsigned DoneAfterPolls; // 0: never
    size_t StatusReads;
  };
  const Case Cases[] = {{"done at once", 1, 1}, {"done on the 7th poll", 7, 7},
                        {"done never comes", 0, 65535}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    bool Never = C.DoneAfterPolls == 0;
    Bench B;
    UINT32 BlockSize = 0;
    SpiFlashIdentify(&BlockSize); // programs the read opcode
    B.Devices.Spi.SetDoneNeverComes(Never);
    B.Devices.Spi.SetDoneAfterPolls(C.DoneAfterPolls);
    // The cycle still runs on the part: the byte arrives, only the bit is missing.
    B.Devices.Flash.Bytes()[0x1234] = 0x5A;
    size_t Before = B.Board.GetTrace().Size();
    EXPECT_EQ(SpiReadByte(kNvramBase + 0x1234), 0x5A);
    auto All = B.SpiAccesses(Before);
    size_t StatusReads = (size_t)std::count_if(All.begin(), All.end(), [](const sim::Access &A) {
      return A.Address == kSpiBase + 0x90 && A.Dir == R;
    });
    EXPECT_EQ(StatusReads, C.StatusReads);
    // The clearing write follows the last status read in both cases.
    ASSERT_GE(All.size(), 3u);
    EXPECT_TRUE(SameSteps({All.end() - 3, All.end() - 1},
                          {Spi(R, 0x90, 8, Never ? 0x00 : 0x04), Spi(W, 0x90, 8, 0x04)}));
  }
}

TEST(SpiWaitCycleDone, ClearsALateDoneSoTheNextWaitPolls) {
  Bench B;
  // Left set by a cycle whose wait already gave up.
  B.Devices.Spi.MmioWrite(kSpiBase + 0x91, 2, 0x4012);
  B.Devices.Spi.SetDoneNeverComes(true);
  SpiWaitCycleDone();
  EXPECT_EQ(B.Devices.Spi.Register8(0x90) & 0x04, 0);
  size_t Before = B.Board.GetTrace().Size();
  SpiWaitCycleDone();
  EXPECT_EQ(B.SpiAccesses(Before).size(), 65536u);
}

} // namespace
