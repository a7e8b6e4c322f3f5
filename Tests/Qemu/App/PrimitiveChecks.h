// The primitives checks shared by the 64-bit and the 32-bit test applications.
#pragma once

#include "TestApp.h"

extern "C" {

// Ports 8-bit, CPUID, MSR, cache control, interrupt flag, descriptor tables,
// time-stamp counter, spin lock and polling, locked counters, MMIO.
VOID TestCommonPrimitives(VOID);

} // extern "C"
