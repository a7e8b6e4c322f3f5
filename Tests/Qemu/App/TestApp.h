// Support of our UEFI test applications, which run under a real UEFI core in QEMU.
// They are freestanding like the modules (same compiler rules), print one line per
// check on the console (OVMF mirrors it to the serial port, which the harness keeps
// as the log) and report the verdict through QEMU's isa-debug-exit port.
#pragma once

#include "../../../Library/FirmwareServices/SystemTable.h"

// isa-debug-exit at 0xF4, 32 bits wide: QEMU exits with status (value << 1) | 1.
#define TEST_DEBUG_EXIT_PORT 0xF4
#define TEST_EXIT_PASS 0x10 // status 33
#define TEST_EXIT_FAIL 0x01 // status 3

// Boot-services slots the modules never call, typed here for the tests only.
#define EVT_TIMER 0x80000000U
typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;
typedef EFI_STATUS(EFIAPI *TEST_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                           UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI *TEST_CHECK_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *TEST_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *TEST_SET_WATCHDOG)(UINTN Timeout, UINT64 Code, UINTN DataSize,
                                              CHAR16 *Data);

struct TEST_TEXT_OUTPUT;
typedef EFI_STATUS(EFIAPI *TEST_OUTPUT_STRING)(TEST_TEXT_OUTPUT *This, const CHAR16 *String);
struct TEST_TEXT_OUTPUT {
  VOID *Reset;
  TEST_OUTPUT_STRING OutputString;
};

extern "C" {

// Captures the tables (through the module library) and stops the firmware watchdog,
// which would otherwise reset the machine under a slow emulator.
VOID TestInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Console output: a string, a hexadecimal number, a decimal number.
VOID TestPrint(const char *Text);
VOID TestPrintHex(UINT64 Value);
VOID TestPrintDec(UINT64 Value);

// Writes Text to the first serial port directly, bypassing the console (which
// also draws on the screen).
VOID TestSerialPrint(const char *Text);

// One check: prints "ok <Name>" or "FAIL <Name>" and counts the failures.
BOOLEAN TestCheck(const char *Name, BOOLEAN Condition);
// One comparison: prints both values on failure.
BOOLEAN TestCheckEq(const char *Name, UINT64 Got, UINT64 Want);
// A line that is neither a pass nor a failure (a feature absent on this machine).
VOID TestNote(const char *Name, const char *Why);

// Prints "summary: N checks, M failed".
VOID TestSummary(VOID);

// Prints the summary and leaves QEMU through isa-debug-exit: TEST_EXIT_PASS when no
// check failed, TEST_EXIT_FAIL otherwise. Never returns.
[[noreturn]] VOID TestFinish(VOID);

// Leaves QEMU through isa-debug-exit with Value. Never returns.
[[noreturn]] VOID TestExit(UINT32 Value);

UINTN TestFailures(VOID);

// The firmware core's services as the application found them.
EFI_BOOT_SERVICES *TestBootServices(VOID);
EFI_RUNTIME_SERVICES *TestRuntimeServices(VOID);
EFI_SYSTEM_TABLE *TestSystemTable(VOID);
EFI_HANDLE TestImageHandle(VOID);

} // extern "C"
