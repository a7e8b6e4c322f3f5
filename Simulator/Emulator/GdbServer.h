// A GDB remote-protocol server for the emulated processor: gdb connects over TCP and
// debugs the shipping images as they boot. One session follows the processor mode it
// starts in: i386 for PEI images, x86-64 for DXE and SMM images (the target
// description says which); code in the other mode runs on without stopping there. gdb
// reads the images loaded so far as a library list, each the debug image (with DWARF)
// at the address the runner loaded the shipping image. The list is the view of the
// processor the session is on: in SMM an SMM driver's SMRAM copy stands for it (so its
// globals are read in SMRAM), outside SMM its first copy; gdb reads it again as the
// session passes between them.
//
// Stops reported: a breakpoint, a single step, a hardware watchpoint (write, read,
// access: after the instruction that made the access), an interrupt (Ctrl-C), a fault
// that ends an image's call (its one-line reason as console output, then SIGSEGV), the
// return to the core that called an image (when gdb has a breakpoint on the return
// address, as `finish` does), a newly loaded image (so gdb reads its symbols), and the
// end of the boot (exit).
//
// How the boot goes on is the signal gdb resumes with (continue, step, vCont alike):
//   none (`signal 0`), SIGTRAP or SIGINT: from the registers as they are, so after a
//     fault the instruction runs again (mend it first: `set $pc`, `jump`, `return`);
//   SIGSEGV (what gdb's `continue` passes after a fault stop): the fault takes its
//     course as without a debugger: the image's call ends with EFI_ABORTED to its
//     caller, and the boot goes on (a step stops at the caller's next instruction);
//   any other signal (`signal SIGTERM`): the boot ends there; boardsim writes its
//     report and gdb sees the program terminated by that signal.
// `kill` ends boardsim at once. `monitor post` shows the POST code port 0x80 as the
// board last saw it, `monitor images` the loaded images.
#pragma once

#include "EfiRunner.h"
#include "Machine.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace emu {

// gdb ended the boot: killed it (boardsim stops at once) or resumed it with a signal
// that ends it (the boot stops there and the report is written).
struct SessionEnd : sim::BoardStop {
  SessionEnd(bool Killed, int Signal)
      : sim::BoardStop(Killed ? "killed from gdb" : "ended from gdb"), Killed(Killed), Signal(Signal) {}
  bool Killed;
  int Signal;
};

class GdbServer : public Machine::Observer {
public:
  // An image the boot may load: its name as the runner names it (an SMM driver's copy
  // in SMRAM is "Module(SMRAM)") and the shipping image file.
  struct KnownImage {
    std::string Name, Path;
  };
  // Listens on Address ("HOST:PORT"; port 0 picks a free one) and watches both
  // processors. The session starts at Break, or at the first instruction of the boot
  // when Break is empty. Break is "Module:Function" (an SMM driver's name also finds
  // its SMRAM copy; "Module(SMRAM):Function" only that copy) or "Function" (any
  // image); Images are the images it is looked up in before the boot. The program gdb
  // is given for the core's side of the return address (firmware-core-*.elf) is written
  // to Folder (none when empty). Throws std::runtime_error for a bad address, and for a
  // break no known image has, naming the images or the module's functions.
  GdbServer(EfiRunner &Runner, sim::Board &B, const std::string &Address, const std::string &Break,
            const std::vector<KnownImage> &Images = {}, const std::string &Folder = "");
  ~GdbServer() override;
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  uint16_t Port() const { return ListenPort; }
  // Commands that connect gdb and read the symbols of the images loaded so far (gdb
  // reads later ones by itself): what `gdb -x FILE` runs.
  std::string GdbScript() const;
  std::string Host() const { return ListenHost; }
  // The boot is over: a connected gdb sees the program exit (or, when it ended the boot
  // with Signal, terminated by that signal). False when the session never started (the
  // break was not reached).
  bool Finish(int Signal = 0);

  // gdb's memory writes reach RAM; the flash part and SMRAM only when this is set (a
  // write there changes what every later boot phase sees).
  bool WritesFlashAndSmram = false;

  void OnInstruction(Machine &Cpu, uint64_t Pc) override;
  Machine::FaultAction OnFault(Machine &Cpu, const std::string &Line) override;
  void OnReturn(Machine &Cpu) override;
  void OnAccess(Machine &Cpu, uint64_t Address, unsigned Size, bool Write) override;

private:
  void Resolve();
  void CheckBreak(const std::vector<KnownImage> &Images);
  bool BreakMatches(const std::string &Image) const;
  // Stops and serves gdb until it resumes: the resumption's signal. InHook: stopped
  // before an instruction (else at a fault or the return trap).
  int Stop(const std::string &Reply, bool InHook);
  void Resumed(Machine &Cpu, bool InHook);
  uint64_t RegisterValue(int Id);
  bool Serve();
  std::string Handle(const std::string &Packet, bool &Resume);
  bool Resumption(char Action, int Signal, bool &Resume);
  void PollInterrupt();
  std::string SetWatchpoint(char Op, const std::string &Args);
  void WatchAll(uint64_t Address, uint64_t Length, bool Add);
  std::string Query(const std::string &Packet);
  std::string Monitor(const std::string &Command);
  std::string Registers();
  std::string Register(unsigned Index);
  bool SetRegister(unsigned Index, const std::string &Hex);
  std::string TargetXml() const;
  std::string LibrariesXml();
  bool InSmram() const;
  std::string CoreFile();
  // Transport.
  bool Accept();
  bool ReadPacket(std::string &Packet);
  bool SendPacket(const std::string &Payload);
  int ReadByte();
  void Close();

  EfiRunner &Runner;
  sim::Board &B;
  std::string ListenHost;
  uint16_t ListenPort = 0;
  int Listener = -1, Conn = -1;
  std::string Input;
  size_t InputAt = 0;
  bool NoAck = false, NoAckAfterReply = false, SwBreak = false;

  std::string BreakModule, BreakFunction;
  std::set<uint64_t> BreakAddresses;
  std::string Folder;
  size_t ImagesSeen = 0;   // images the break was looked for in
  size_t ImagesListed = 0; // images gdb was told of
  bool ListedSmram = false; // in the view of the SMM processor
  Machine *Session = nullptr;
  Machine *SmmCpu = nullptr; // the processor SMRAM code runs on
  bool Detached = false, Stepping = false;
  std::set<uint64_t> Breakpoints;
  std::string LastStop = "S05";
  // The signal gdb resumed with, and whether it asked for a single step.
  int ResumeSignal = 0;
  // The instruction at the program counter runs next without having been announced
  // (gdb moved the program counter, or a fault is retried): its announcement is not a
  // step's end.
  bool Unannounced = false;
  uint64_t UnannouncedAt = 0;
  bool AtFault = false;
  uint64_t StoppedAt = 0; // the program counter when the session stopped
  bool InterruptPending = false;
  unsigned Polls = 0;
  struct Watchpoint {
    char Type; // '2' write, '3' read, '4' access
    uint64_t Address, Length;
  };
  std::vector<Watchpoint> Watchpoints;
  std::string WatchHit; // the stop reply's watch field, reported after the instruction
};

} // namespace emu
