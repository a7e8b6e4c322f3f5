// A GDB remote-protocol server for the emulated processor: gdb connects over TCP and
// debugs the shipping images as they boot. One session follows the processor mode it
// starts in: i386 for PEI images, x86-64 for DXE and SMM images (the target
// description says which); code in the other mode runs on without stopping there. gdb reads the images loaded so far as a library list, each the
// debug image (with DWARF) at the address the runner loaded the shipping image.
//
// Stops reported: a breakpoint, a single step, a fault that ends an image's call (its
// one-line reason as console output, then SIGSEGV), a newly loaded image (so gdb reads
// its symbols), and the end of the boot (exit). `monitor post` shows the POST code
// port 0x80 as the board last saw it, `monitor images` the loaded images.
#pragma once

#include "EfiRunner.h"
#include "Machine.h"

#include <cstdint>
#include <set>
#include <string>

namespace emu {

class GdbServer : public Machine::Observer {
public:
  // Listens on Address ("HOST:PORT"; port 0 picks a free one) and watches both
  // processors. The session starts at Break ("Module:Function", the module as the
  // runner names it, e.g. "ThermalGuardSmm(SMRAM)"), or at the first instruction of
  // the boot when Break is empty. Throws std::runtime_error for a bad address.
  GdbServer(EfiRunner &Runner, sim::Board &B, const std::string &Address, const std::string &Break);
  ~GdbServer() override;
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  uint16_t Port() const { return ListenPort; }
  // Commands that connect gdb and read the symbols of the images loaded so far (gdb
  // reads later ones by itself): what `gdb -x FILE` runs.
  std::string GdbScript() const;
  std::string Host() const { return ListenHost; }
  // The boot is over: a connected gdb sees the program exit. False when the session
  // never started (the break was not reached).
  bool Finish();

  // gdb's memory writes reach RAM; the flash part and SMRAM only when this is set (a
  // write there changes what every later boot phase sees).
  bool WritesFlashAndSmram = false;

  void OnInstruction(Machine &Cpu, uint64_t Pc) override;
  void OnFault(Machine &Cpu, const std::string &Line) override;

private:
  void Resolve();
  void Stop(const std::string &Reply);
  bool Serve();
  std::string Handle(const std::string &Packet, bool &Resume);
  std::string Query(const std::string &Packet);
  std::string Monitor(const std::string &Command);
  std::string Registers();
  std::string Register(unsigned Index);
  bool SetRegister(unsigned Index, const std::string &Hex);
  std::string TargetXml() const;
  std::string LibrariesXml() const;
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
  uint64_t BreakAddress = 0;
  size_t ImagesSeen = 0;   // images the break was looked for in
  size_t ImagesListed = 0; // images gdb was told of
  Machine *Session = nullptr;
  bool Detached = false, Stepping = false;
  std::set<uint64_t> Breakpoints;
  std::string LastStop = "S05";
};

} // namespace emu
