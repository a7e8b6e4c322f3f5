// The board's descriptions: the tree's files parse to the copy programs carry, the names
// they give interfaces are the GUIDs the code uses, and the dependency-expression compiler
// emits the PI opcodes and refuses what a dispatcher could not evaluate.
#include "Descriptions.h"

#include "AnimatedLogoDxe/AnimatedLogoDxe.h"
#include "AnimatedLogoDxe/AnimationPlatform.h"
#include "Include/HwMonitor.h"
#include "Include/RegulatorInterfaces.h"
#include "Library/FirmwareServices/DxeProtocols.h"
#include "Library/FirmwareServices/PeiServices.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using fwdesc::Board;
using fwdesc::Guid;
using fwdesc::ModuleType;
namespace op = fwdesc::depex;

// Copies the 16 bytes as they lie in memory, so on a little-endian host Data1 to Data3 come out
// low byte first and Data4 in order. That is the layout ParseGuid returns, and it lets the two
// forms be compared byte for byte.
Guid FromEfi(const EFI_GUID &Value) {
  Guid Result{};
  std::memcpy(Result.data(), &Value, sizeof Value);
  return Result;
}

// Modules are compared index by index, so a change in their order fails here as well as a changed
// name or dependency expression.
TEST(Descriptions, TreeFilesAreTheBuiltInCopy) {
  std::string Error;
  std::optional<Board> FromTree = fwdesc::ReadBoard(FW_SOURCE_DIR, Error);
  ASSERT_TRUE(FromTree) << Error;
  const Board &BuiltIn = fwdesc::BuiltInBoard();
  // Must stop the test on a mismatch, since the loop below indexes both lists with the built-in
  // copy's count.
  ASSERT_EQ(FromTree->Modules.size(), BuiltIn.Modules.size());
  for (size_t Index = 0; Index < BuiltIn.Modules.size(); Index++) {
    EXPECT_EQ(FromTree->Modules[Index].Name, BuiltIn.Modules[Index].Name);
    EXPECT_EQ(FromTree->Modules[Index].Depex, BuiltIn.Modules[Index].Depex);
  }
  // The flash has to end exactly at 4 GiB, where an x86 processor fetches its first instruction: a
  // base of 0xFFE00000 with a size of 0x200000 gives 0x100000000. The sum needs 64 bits, as in 32
  // it would wrap to 0.
  EXPECT_EQ(BuiltIn.FlashBase + BuiltIn.FlashSize, 1ull << 32);
}

// A wrong digit in a [Guids] line would leave a module waiting for an interface nobody
// installs: every name must be the GUID the code itself uses.
TEST(Descriptions, GuidNamesMatchTheCode) {
  // Each value comes from the macro the code is compiled with, and each name is spelled as a
  // description spells it. An interface is covered only once it has a row here.
  const struct {
    const char *Name;
    EFI_GUID Value;
  } Cases[] = {
      {"EFI_PEI_READ_ONLY_VARIABLE_PPI", EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID_VALUE},
      {"EFI_PEI_SMBUS_PPI", EFI_PEI_SMBUS_PPI_GUID_VALUE},
      {"EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL", EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID_VALUE},
      {"EFI_SMBUS_HC_PROTOCOL", EFI_SMBUS_HC_PROTOCOL_GUID_VALUE},
      {"EFI_BOOT_SCRIPT_SAVE_PROTOCOL", EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID_VALUE},
      {"EFI_SMM_BASE_PROTOCOL", EFI_SMM_BASE_PROTOCOL_GUID_VALUE},
      {"EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL", EFI_SMM_PERIODIC_TIMER_DISPATCH_PROTOCOL_GUID_VALUE},
      {"EFI_SMM_SX_DISPATCH_PROTOCOL", EFI_SMM_SX_DISPATCH_PROTOCOL_GUID_VALUE},
      {"EFI_GRAPHICS_OUTPUT_PROTOCOL", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID_VALUE},
      {"EFI_CONSOLE_CONTROL_PROTOCOL", EFI_CONSOLE_CONTROL_PROTOCOL_GUID_VALUE},
      {"EFI_FIRMWARE_VOLUME2_PROTOCOL", EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_VALUE},
      {"ANIMATION_PLATFORM_PROTOCOL", ANIMATION_PLATFORM_PROTOCOL_GUID_VALUE},
      {"HW_MONITOR_PROTOCOL", HW_MONITOR_PROTOCOL_GUID_VALUE},
      {"UP62_REGULATOR_PPI", UP62_REGULATOR_PPI_GUID_VALUE},
      {"UP62_REGULATOR_PROTOCOL", UP62_REGULATOR_PROTOCOL_GUID_VALUE},
      {"ISL6_REGULATOR_PPI", ISL6_REGULATOR_PPI_GUID_VALUE},
      {"ISL6_REGULATOR_PROTOCOL", ISL6_REGULATOR_PROTOCOL_GUID_VALUE},
      {"GPIO_OUTPUT_PPI", GPIO_OUTPUT_PPI_GUID_VALUE},
  };
  const Board &B = fwdesc::BuiltInBoard();
  for (const auto &Case : Cases) {
    std::optional<Guid> Named = B.Resolve(Case.Name);
    ASSERT_TRUE(Named) << Case.Name;
    EXPECT_EQ(*Named, FromEfi(Case.Value)) << Case.Name;
  }
  // The logo's GUID is a field of the board and is not looked up by name, so the table above does
  // not reach it.
  EXPECT_EQ(B.LogoFileGuid, FromEfi(ANIMATED_LOGO_FILE_GUID_VALUE));
}

TEST(Descriptions, GuidTextRoundTrips) {
  // The text is in upper case because FormatGuid's result is compared with it exactly.
  const char *Text = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
  std::optional<Guid> Value = fwdesc::ParseGuid(Text);
  ASSERT_TRUE(Value);
  // Data1 is 8C8CE578, stored as 78 E5 8C 8C. Data4 starts at byte 8, after 4 + 2 + 2 bytes, and
  // keeps the order of the text, 99 35 and so on.
  EXPECT_EQ((*Value)[0], 0x78); // Data1 little-endian
  EXPECT_EQ((*Value)[8], 0x99); // Data4 in order
  EXPECT_EQ(fwdesc::FormatGuid(*Value), Text);
  // In turn: nothing at all, one digit short, a wrong separator, and a letter that is no hex digit
  // in text of the right length.
  for (const char *Bad : {"", "8C8CE578-8A3D-4F1C-9935-896185C32DD", "8C8CE578+8A3D-4F1C-9935-896185C32DD3",
                          "8C8CE57G-8A3D-4F1C-9935-896185C32DD3"}) {
    EXPECT_FALSE(fwdesc::ParseGuid(Bad)) << Bad;
  }
}

// A PUSH takes 17 bytes, the opcode and then the GUID in its memory layout. BEFORE and AFTER carry
// the GUID without this opcode, so their rows below spell it out.
std::vector<uint8_t> Push(const Guid &Value) {
  std::vector<uint8_t> Bytes{op::Push};
  Bytes.insert(Bytes.end(), Value.begin(), Value.end());
  return Bytes;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Result;
  for (const auto &Part : Parts) {
    Result.insert(Result.end(), Part.begin(), Part.end());
  }
  return Result;
}

// Every expression is compiled and then described from its bytes, so the two directions check each
// other. An operator's opcode follows its operands: A OR B AND NOT C becomes PUSH A, PUSH B, PUSH
// C, NOT, AND, OR, END. The description regains its parentheses from that order alone, which is
// why it may show a pair the source text left out.
TEST(Descriptions, DepexCompilesToPostfixOpcodes) {
  const Board &B = fwdesc::BuiltInBoard();
  Guid Smbus = *B.Resolve("EFI_PEI_SMBUS_PPI");
  Guid Variable = *B.Resolve("EFI_PEI_READ_ONLY_VARIABLE_PPI");
  Guid Gpio = *B.Resolve("GPIO_OUTPUT_PPI");
  // Find's result is dereferenced unchecked, so HwMonitorDxe has to stay in the built-in board.
  Guid Hwm = B.Find("HwMonitorDxe")->FileGuid;
  const struct {
    const char *Text;
    ModuleType Type;
    std::vector<uint8_t> Bytes;
    const char *Described;
  } Cases[] = {
      {"TRUE", ModuleType::Peim, {op::True, op::End}, "TRUE"},
      {"EFI_PEI_SMBUS_PPI", ModuleType::Peim, Concat({Push(Smbus), {op::End}}), "EFI_PEI_SMBUS_PPI"},
      // AND binds tighter than OR; NOT tighter than both.
      {"EFI_PEI_SMBUS_PPI OR EFI_PEI_READ_ONLY_VARIABLE_PPI AND NOT GPIO_OUTPUT_PPI",
       ModuleType::Peim,
       Concat({Push(Smbus), Push(Variable), Push(Gpio), {op::Not, op::And, op::Or, op::End}}),
       "EFI_PEI_SMBUS_PPI OR (EFI_PEI_READ_ONLY_VARIABLE_PPI AND NOT GPIO_OUTPUT_PPI)"},
      {"(EFI_PEI_SMBUS_PPI OR FALSE) AND GPIO_OUTPUT_PPI", ModuleType::Peim,
       Concat({Push(Smbus), {op::False, op::Or}, Push(Gpio), {op::And, op::End}}),
       "(EFI_PEI_SMBUS_PPI OR FALSE) AND GPIO_OUTPUT_PPI"},
      // A module name stands for its file GUID, as BEFORE and AFTER need.
      {"BEFORE HwMonitorDxe", ModuleType::DxeDriver,
       Concat({{op::Before}, {Hwm.begin(), Hwm.end()}, {op::End}}), "BEFORE HwMonitorDxe"},
      {"AFTER HwMonitorDxe", ModuleType::SmmDriver,
       Concat({{op::After}, {Hwm.begin(), Hwm.end()}, {op::End}}), "AFTER HwMonitorDxe"},
      {"SOR TRUE", ModuleType::DxeDriver, {op::Sor, op::True, op::End}, "SOR TRUE"},
  };
  for (const auto &Case : Cases) {
    std::string Error;
    auto Bytes = fwdesc::CompileDepex(Case.Text, Case.Type, B, Error);
    ASSERT_TRUE(Bytes) << Case.Text << ": " << Error;
    EXPECT_EQ(*Bytes, Case.Bytes) << Case.Text;
    // A refused expression turns into a text that matches no row, so it fails the comparison
    // instead of throwing.
    EXPECT_EQ(fwdesc::DescribeDepex(*Bytes, B).value_or("(malformed)"), Case.Described);
  }
}

TEST(Descriptions, DepexRefusesWhatNoDispatcherEvaluates) {
  const Board &B = fwdesc::BuiltInBoard();
  // Why is a fragment of the expected message, which ties each refusal to its own cause. The long
  // chain of NOTs is well formed, so only its depth can get it refused.
  const struct {
    const char *Text;
    ModuleType Type;
    const char *Why;
  } Cases[] = {
      {"", ModuleType::Peim, "missing"},
      {"BEFORE HwMonitorDxe", ModuleType::Peim, "DXE drivers only"},
      {"SOR TRUE", ModuleType::Peim, "DXE drivers only"},
      {"NO_SUCH_PPI", ModuleType::Peim, "unknown name"},
      {"(TRUE", ModuleType::Peim, "')' is missing"},
      {"TRUE TRUE", ModuleType::Peim, "unexpected"},
      {"TRUE AND", ModuleType::Peim, "missing"},
      {"AND TRUE", ModuleType::Peim, "where an operand belongs"},
      {"TRUE AND BEFORE HwMonitorDxe", ModuleType::DxeDriver, "where an operand belongs"},
      {"BEFORE", ModuleType::DxeDriver, "missing"},
      {"TRUE ; FALSE", ModuleType::Peim, "unexpected"},
      {"NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT "
       "NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT TRUE",
       ModuleType::Peim, "nested too deeply"},
  };
  for (const auto &Case : Cases) {
    std::string Error;
    EXPECT_FALSE(fwdesc::CompileDepex(Case.Text, Case.Type, B, Error)) << Case.Text;
    EXPECT_NE(Error.find(Case.Why), std::string::npos) << Case.Text << ": " << Error;
  }
  // What a report is handed may be any bytes.
  for (std::vector<uint8_t> Bad : std::vector<std::vector<uint8_t>>{
           {}, {op::And, op::End}, {op::True}, {op::True, op::True, op::End}, {op::Push, 1, 2}, {0x42, op::End},
           {op::True, op::Sor, op::End}, {op::True, op::End, op::End}}) {
    // In turn: no bytes, an operator without operands, no END, two values left at END, a PUSH cut
    // short, an unknown opcode, SOR after the first place, and a byte after END.
    EXPECT_FALSE(fwdesc::DescribeDepex(Bad, B));
  }
}

// A broken description names its file and line and is not half-read.
TEST(Descriptions, MalformedDescriptionsAreRefused) {
  // The layout fits with nothing to spare: the volume runs from 0x100000 to 0x200000, the flash's
  // very end, and the flash ends at 4 GiB. The rows below can therefore break it by changing one
  // number.
  const std::string Good = "[Flash]\nFlashBase = 0xFFE00000\nFlashSize = 0x200000\nNvramOffset = 0\n"
                           "NvramSize = 0x10000\nVolumeOffset = 0x100000\nVolumeSize = 0x100000\n"
                           "LogoFileGuid = B79392F4-9A4A-4A2B-BD06-8AF2CB0B2451\n[Volume]\nA\n";
  const std::string Module = "Name = A\nFileGuid = 11111111-2222-3333-4444-555555555555\nType = PEIM\n"
                             "EntryPoint = AEntry\nDepex = TRUE\n";
  // The callback ignores the path it is asked for and returns the same module text each time, so
  // no file is read. The A/A.desc in the messages comes from the module name A listed under
  // [Volume].
  auto Parse = [](const std::string &BoardText, const std::string &ModuleText, std::string &Error) {
    return fwdesc::ParseBoard(
        BoardText, [&](std::string_view) { return std::optional<std::string>(ModuleText); }, Error);
  };
  std::string Error;
  // The unchanged texts must parse first, or the refusals below could come from a mistake in the
  // texts themselves.
  ASSERT_TRUE(Parse(Good, Module, Error)) << Error;
  // Changes the first occurrence only. From must be present: otherwise find gives npos and replace
  // throws.
  auto Replace = [](std::string Text, const std::string &From, const std::string &To) {
    return Text.replace(Text.find(From), From.size(), To);
  };
  // Each row makes one change to a good text. NvramOffset 0x100000 puts the NVRAM on the volume's
  // start, VolumeSize 0x100001 ends one byte past the flash, and FlashBase 0xFFF00000 pushes the
  // flash's end to 0x100100000, above 4 GiB. The last row gives the module the logo's own file
  // GUID.
  const struct {
    std::string Board, Module, Why;
  } Cases[] = {
      {Replace(Good, "NvramOffset = 0", "NvramOffset = 0x100000"), Module, "overlap"},
      {Replace(Good, "VolumeSize = 0x100000", "VolumeSize = 0x100001"), Module, "overlap"},
      {Replace(Good, "FlashBase = 0xFFE00000", "FlashBase = 0xFFF00000"), Module, "overlap"},
      {Replace(Good, "FlashSize = 0x200000\n", ""), Module, "no FlashSize"},
      {Replace(Good, "[Volume]\nA\n", "[Volume]\nA\nA\n"), Module, "listed twice"},
      {Replace(Good, "[Volume]", "[Elsewhere]"), Module, "unknown section"},
      {Good, Replace(Module, "Type = PEIM", "Type = DRIVER"), "A/A.desc:3"},
      {Good, Replace(Module, "Name = A", "Name = B"), "A/A.desc:1"},
      {Good, Replace(Module, "Depex = TRUE\n", ""), "no Depex"},
      {Good, Module + "Depex = TRUE\n", "each key once"},
      {Good, Module + "Color = blue\n", "unknown key"},
      {Good, Replace(Module, "11111111-2222-3333-4444-555555555555", "B79392F4-9A4A-4A2B-BD06-8AF2CB0B2451"),
       "logo"},
  };
  for (const auto &Case : Cases) {
    // Without this, a message left by the row before could satisfy the search below.
    Error.clear();
    EXPECT_FALSE(Parse(Case.Board, Case.Module, Error)) << Case.Why;
    EXPECT_NE(Error.find(Case.Why), std::string::npos) << Case.Why << ": " << Error;
  }
}

} // namespace
