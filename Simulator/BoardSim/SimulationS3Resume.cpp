/*
 * Takes the two storage functions through a simulated suspend and resume. Their registers are
 * sampled, then cleared along with the root port's bus numbers, PEI runs again in S3 mode, and the
 * recorded boot script is replayed before a second sample. Both samples land in the same S3
 * result, so they show what the replay brought back. The script entries must have been recorded
 * earlier, because nothing here adds any.
 */
#include "SimulationParts.h"

namespace boardsim {

// ---------------------------------------------------------------------------
// S3 resume

std::vector<StorageFunctionState> Simulation::StorageRegisters() {
  std::vector<StorageFunctionState> Functions;
  for (unsigned F = 0; F < 2; F++) {
    sim::StorageFunction &Fn = Dev->Platform->Storage.Function(F);
    StorageFunctionState State{F, Fn.Present(), {}};
    for (uint8_t Register : {0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x3C, 0x40}) {
      State.Registers.emplace_back(Hex(Register, 2), Hex(Fn.Read32(Register), 8));
    }
    // Read as a single byte, because 0xDF is not on a 4-byte boundary like the registers above.
    State.Registers.emplace_back("0xDF", Hex(Fn.Byte(0xDF), 2));
    Functions.push_back(std::move(State));
  }
  return Functions;
}

void Simulation::RunS3Resume() {
  sim::Board &B = *Board;
  StorageS3 S3;
  S3.BeforeSuspend = StorageRegisters();
  // Power is removed from the controller in S3: its configuration is lost.
  for (unsigned F = 0; F < 2; F++) {
    sim::StorageFunction &Fn = Dev->Platform->Storage.Function(F);
    // Clears the 13 dwords from 0x10 to 0x40, a wider range than StorageRegisters samples.
    for (uint8_t Register = 0x10; Register < 0x44; Register += 4) {
      Fn.Write32(Register, 0);
    }
    Fn.Byte(0xDF) = 0;
  }
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SecondaryBusRegister) = 0;
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SubordinateBusRegister) = 0;

  RunPei("s3-resume", true);

  B.SetPhase("s3-replay");
  // The firmware restores the bridge before the script runs, as on a real resume.
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SecondaryBusRegister) = 1;
  Dev->Platform->RootPort.Byte(sim::PcieRootPort::SubordinateBusRegister) = 1;
  S3.Replayed = Dev->Platform->BootScript.ReplayS3Resume();
  S3.AfterResume = StorageRegisters();
  M.S3 = std::move(S3);
  Emit(text::S3Replay(M));
}

} // namespace boardsim
