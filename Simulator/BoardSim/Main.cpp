// boardsim: boots the simulated board with the firmware's host images, or the board's
// flash image on the emulated processor (--images efi, what ./dev boot runs), and reports
// what each module did. See docs/boardsim.md, and docs/scenario.md for the scenario format.
#include "Scenario.h"
#include "Simulation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Goes to stdout for --help and to stderr after most mistakes on the command line. The options,
// the default budget and the exit statuses are spelled out by hand, so a change to any of them in
// the code has to be repeated here.
const char kUsage[] =
    "usage: boardsim [--scenario FILE] [--out DIR] [--trace] [--no-files] [--images host|efi]\n"
    "                [--flash FILE] [--gdb HOST:PORT [--break Module:Function] [--gdb-write-flash-smram]]\n"
    "                [--coverage FILE] [--instruction-budget N] [--accept-image-faults]\n"
    "                [--pei-core FILE]\n"
    "       boardsim --print-scenario\n"
    "  --scenario FILE   boot the board FILE describes (default: the built-in scenario)\n"
    "  --out DIR         where report.html, report.json, the frames and the traces go\n"
    "                    (default ./boardsim-out)\n"
    "  --trace           also write every hardware access to DIR/trace.jsonl, and the\n"
    "                    timeline DIR/timeline.json (Trace Event format: Perfetto,\n"
    "                    chrome://tracing)\n"
    "  --no-files        print the report only\n"
    "  --images efi      run the shipping UEFI images on an emulated x86 processor\n"
    "                    (default host: the host build of the same modules), booted\n"
    "                    from the build's flash image\n"
    "  --flash FILE      boot the shipping images from this flash image (a whole flash\n"
    "                    part as fvpack makes it); implies --images efi\n"
    "  --gdb HOST:PORT   with --images efi: serve gdb's remote protocol there (port 0:\n"
    "                    any free port, printed); the boot waits for gdb at the start\n"
    "  --break M:F       start the gdb session at function F of image M (e.g.\n"
    "                    ThermalGuardSmm(SMRAM):ThermalGuardTick), not the first instruction\n"
    "  --gdb-write-flash-smram\n"
    "                    let gdb's memory writes reach the flash part and SMRAM (refused\n"
    "                    otherwise; RAM is always writable)\n"
    "  --coverage FILE   with --images efi: write the source lines the images ran as an\n"
    "                    lcov tracefile (and show them in the report)\n"
    "  --pei-core FILE   run each boot's PEI under this PI PEI core (an IA32 PE32 image,\n"
    "                    e.g. the one inside Debian's ovmf-ia32 firmware; see docs)\n"
    "                    instead of ours, the emulator playing SEC; DXE follows as\n"
    "                    usual; implies --images efi\n"
    "  --instruction-budget N\n"
    "                    with --images efi: stop a call of an image that runs more than N\n"
    "                    instructions (default 5000000, a fraction of a second)\n"
    "  --accept-image-faults\n"
    "                    exit 0 even when an emulated image faulted (runs that inject faults)\n"
    "  --print-scenario  print the default scenario as JSON and exit\n"
    "exit status: 0 when the boot ran, 3 when an emulated image faulted (the report is\n"
    "written all the same), 2 for a wrong command line, 1 when the simulation failed\n";

} // namespace

// Reads the arguments, checks how they combine, loads the scenario and only then builds the
// simulation, so a refused command line or scenario ends with status 2 before anything is booted.
int main(int Argc, char **Argv) {
  boardsim::Options Options;
  std::string ScenarioFile;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Arg = Argv[Index];
    // Takes the argument after the current option and moves Index onto it, so the loop goes on
    // behind the value; call it once per option. The argument is taken as it stands, even with
    // leading dashes: "--out --trace" sets OutDir to "--trace". With nothing left it ends the
    // program with status 2.
    auto Value = [&]() -> std::string {
      if (Index + 1 >= Argc) {
        std::fprintf(stderr, "boardsim: %s needs a value\n%s", Arg.c_str(), kUsage);
        std::exit(2);
      }
      return Argv[++Index];
    };
    // "--" is skipped and does not end the options; those after it are read as usual.
    if (Arg == "--") {
      continue; // what ./dev boot -- ... passes through
    } else if (Arg == "--scenario") {
      ScenarioFile = Value();
    } else if (Arg == "--out") {
      Options.OutDir = Value();
    } else if (Arg == "--trace") {
      Options.WriteTrace = true;
    } else if (Arg == "--images") {
      std::string Kind = Value();
      if (Kind != "host" && Kind != "efi") {
        std::fprintf(stderr, "boardsim: --images takes host or efi\n%s", kUsage);
        return 2;
      }
      // --flash and --pei-core set this flag too, so the last of the three on the command line
      // decides it.
      Options.EfiImages = Kind == "efi";
    } else if (Arg == "--gdb") {
      Options.Gdb = Value();
    } else if (Arg == "--break") {
      Options.Break = Value();
    } else if (Arg == "--coverage") {
      Options.Coverage = Value();
    } else if (Arg == "--instruction-budget") {
      std::string Text = Value();
      char *End = nullptr;
      Options.InstructionBudget = std::strtoull(Text.c_str(), &End, 10);
      // strtoull stops at the first character it cannot use, so "500k" yields 500 with End at "k"
      // and is refused. 0 is refused because it stands for "not given" in the check after the
      // loop.
      if (Text.empty() || *End != '\0' || Options.InstructionBudget == 0) {
        std::fprintf(stderr, "boardsim: --instruction-budget takes a positive number\n%s", kUsage);
        return 2;
      }
    } else if (Arg == "--accept-image-faults") {
      Options.AcceptImageFaults = true;
    } else if (Arg == "--gdb-write-flash-smram") {
      Options.GdbWritesFlashAndSmram = true;
    } else if (Arg == "--flash") {
      Options.FlashImage = Value();
      Options.EfiImages = true;
    } else if (Arg == "--pei-core") {
      Options.PeiCore = Value();
      Options.EfiImages = true;
    } else if (Arg == "--no-files") {
      Options.WriteFiles = false;
    } else if (Arg == "--print-scenario") {
      // Prints a default-constructed Scenario, the same one a run without --scenario uses, and
      // leaves at once: a --scenario before it has no effect, and arguments after it are not
      // looked at.
      std::fputs(boardsim::ScenarioToJson(boardsim::Scenario{}).c_str(), stdout);
      return 0;
    } else if (Arg == "--help" || Arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "boardsim: unknown argument %s\n%s", Arg.c_str(), kUsage);
      return 2;
    }
  }

  // Has to wait until the loop is done, since three different options can set EfiImages.
  if (Options.EfiImages && !boardsim::Simulation::CanRunEfiImages()) {
    std::fprintf(stderr, "boardsim: this build has no emulator for --images efi or --flash (it "
                         "needs Debian's libunicorn-dev; ./dev boot installs it and builds "
                         "one)\n");
    return 2;
  }
  // Checked after the loop so that the order of the options does not matter: "--gdb HOST:PORT
  // --flash FILE" passes, as --flash has set EfiImages by now. --break without --gdb is refused,
  // as there is no session for it to act on.
  if (((!Options.Gdb.empty() || !Options.Coverage.empty() || Options.InstructionBudget != 0) &&
       !Options.EfiImages) ||
      ((!Options.Break.empty() || Options.GdbWritesFlashAndSmram) && Options.Gdb.empty())) {
    std::fprintf(stderr,
                 "boardsim: --gdb, --coverage and --instruction-budget need --images efi, and --break and "
                 "--gdb-write-flash-smram need --gdb\n%s",
                 kUsage);
    return 2;
  }

  boardsim::Scenario Scenario;
  if (!ScenarioFile.empty()) {
    std::ifstream File(ScenarioFile);
    if (!File) {
      // errno is read right after the failed open; a library call in between could overwrite the
      // reason.
      std::fprintf(stderr, "boardsim: cannot read scenario %s: %s\n", ScenarioFile.c_str(),
                   std::strerror(errno));
      return 2;
    }
    std::stringstream Text;
    // Copies the whole file in one step. An empty file leaves Text empty, and ParseScenario then
    // decides what to make of it.
    Text << File.rdbuf();
    try {
      Scenario = boardsim::ParseScenario(Text.str());
    } catch (const boardsim::ScenarioError &E) {
      // A scenario that does not parse is treated like a wrong command line, with status 2 and not
      // 1.
      std::fprintf(stderr, "boardsim: scenario: %s\n", E.what());
      return 2;
    }
  }

  // The constructor is inside the try as well, so an exception during setup also gives a message
  // and status 1. Otherwise Run's return value becomes the exit status.
  try {
    boardsim::Simulation Simulation(Scenario, Options);
    return Simulation.Run();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "boardsim: %s\n", E.what());
    return 1;
  }
}
