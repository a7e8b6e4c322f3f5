// What the processor's units (Machine.cpp, MachineMemory.cpp, MachineInstructions.cpp)
// share: the error check and the memory hooks the processor registers.
#pragma once

#include <cstdint>
#include <unicorn/unicorn.h>

namespace emu::machine {

void Check(uc_err Error, const char *What);
void MmioHook(uc_engine *Uc, uc_mem_type Type, uint64_t Address, int Size, int64_t Value, void *User);
void WatchHook(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *User);

} // namespace emu::machine
