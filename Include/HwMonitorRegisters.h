// Register map of the Super I/O hardware monitor, reached through an index/data
// port pair. Shared by the hardware-monitor driver and the thermal guard.
#pragma once

#include "../Library/Primitives/Primitives.h"

#define HWM_INDEX_PORT 0x295
#define HWM_DATA_PORT 0x296

#define HWM_LIMIT_CONTROL_A 0x02     // bits 5:4 cleared by a limit update
#define HWM_VIN0 0x20                // raw x 16
#define HWM_VIN1 0x21                // raw x 8
#define HWM_VIN2 0x22                // raw x 16
#define HWM_VIN3 0x23                // raw x 2456 / 47
#define HWM_VIN4 0x24                // raw x 1976 / 47
#define HWM_VIN5 0x25                // raw x 88
#define HWM_VIN6 0x26                // raw x 8
#define HWM_LIMIT_CONTROL_B 0x62     // bit 5 set by a limit update
#define HWM_CPU_PROFILE 0x67         // byte chosen by the processor signature
#define HWM_LIMIT_BAND 0x6D          // band in bits 7:4
#define   HWM_LIMIT_BAND_SHIFT 4
#define HWM_TEMP1 0x72
#define HWM_TEMP2 0x74
#define HWM_TEMP_LIMIT 0x82
#define HWM_FAN_MODE 0x94            // AND 0xF6, OR 0x06
#define HWM_FAN_SELECT 0x96          // bits 1:0
#define HWM_FAN_STEP 0x98            // low nibble: fan 1 step, high nibble: fan 2 step
#define HWM_FAN_ENABLE 0x9B          // OR 0x0F
#define HWM_FAN1_COUNT 0xA0          // high byte; low byte at +1
#define HWM_FAN1_FIXED_DUTY 0xA3
#define HWM_FAN1_FIRST_GROUP 0xA9    // series runs down to 0xA6
#define HWM_FAN1_SECOND_GROUP 0xAE   // series runs down to 0xAA
#define HWM_FAN2_COUNT 0xB0
#define HWM_FAN2_FIRST_GROUP 0xB9
#define HWM_FAN2_SECOND_GROUP 0xBE
#define HWM_FAN3_COUNT 0xC0

// Selects Index, then reads the data port. Not atomic: an SMI handler or a caller at
// a higher TPL using the same ports can fall between the two accesses.
static inline UINT8 HwmRead(UINT8 Index) {
  PortOut8(HWM_INDEX_PORT, Index);
  return PortIn8(HWM_DATA_PORT);
}

// Selects Index, then writes Value to the data port. Not atomic, as HwmRead.
static inline VOID HwmWrite(UINT8 Index, UINT8 Value) {
  PortOut8(HWM_INDEX_PORT, Index);
  PortOut8(HWM_DATA_PORT, Value);
}
