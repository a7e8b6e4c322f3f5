// The one small C interface between a host image's primitives and the simulated
// board. The board fills a HOST_BOARD_BUS and attaches it to every image it loads;
// each image keeps its own pointer (its own copy of the library), so the board knows
// which image made each access from the Context it gets back.
#pragma once

#include <stdint.h>

extern "C" {

typedef enum {
  HostCpuRegCr0,
  HostCpuRegCr3,
  HostCpuRegCr4,
  HostCpuRegEflags,
  HostCpuRegCs,
  HostCpuRegDs,
  HostCpuRegEs,
  HostCpuRegSs,
  HostCpuRegTsc,
} HOST_CPU_REG;

typedef enum {
  HostCpuOpPause,
  HostCpuOpWbinvd,
  HostCpuOpCli,
  HostCpuOpSti,
  HostCpuOpHlt,
} HOST_CPU_OP;

typedef enum {
  HostTableGdt,
  HostTableIdt,
} HOST_DESCRIPTOR_TABLE;

typedef struct HOST_BOARD_BUS {
  // Port and memory-mapped accesses; Width is in bytes (1, 2 or 4).
  uint32_t (*IoRead)(void *Context, uint16_t Port, unsigned Width);
  void (*IoWrite)(void *Context, uint16_t Port, unsigned Width, uint32_t Value);
  uint64_t (*MmioRead)(void *Context, uint64_t Address, unsigned Width);
  void (*MmioWrite)(void *Context, uint64_t Address, unsigned Width, uint64_t Value);
  // Processor state that needs ring 0 on the board.
  void (*Cpuid)(void *Context, uint32_t Leaf, uint32_t SubLeaf, uint32_t Out[4]);
  uint64_t (*MsrRead)(void *Context, uint32_t Index);
  void (*MsrWrite)(void *Context, uint32_t Index, uint64_t Value);
  uint64_t (*RegRead)(void *Context, HOST_CPU_REG Reg);
  void (*RegWrite)(void *Context, HOST_CPU_REG Reg, uint64_t Value);
  void (*Op)(void *Context, HOST_CPU_OP Op);
  void (*TableLoad)(void *Context, HOST_DESCRIPTOR_TABLE Table, uint16_t Limit, uint64_t Base);
  void (*TableStore)(void *Context, HOST_DESCRIPTOR_TABLE Table, uint16_t *Limit, uint64_t *Base);
  // Host code addresses do not fit in the 32 bits a long-mode entry point is given
  // in; the board hands out 32-bit handles for host functions and resolves them here.
  void *(*ResolveEntry)(void *Context, uint32_t Handle);
  // Called where the board's processor would never come back (a dead loop, a halt
  // loop, a long-mode entry point that returned). It must not return.
  void (*Stop)(void *Context, const char *Why);
} HOST_BOARD_BUS;

// Exported by every host image: attaches the board. Context comes back on each call.
void HostPrimitivesAttach(const HOST_BOARD_BUS *Bus, void *Context);

} // extern "C"
