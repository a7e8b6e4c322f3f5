#!/bin/bash
# Builds a copy of the shipping images with a fault planted in ThermalGuardSmm's periodic
# handler (Tests/Fuzz/PlantFault.sh), to show what the SMM fuzz target finds and how fast.
#   compare      a wrong limit when the temperature reads 0x77 and the limit 13 above
#                it: a condition on two values, found through the comparisons' feedback
#   stray-write  0xFF into the fan mode register on every SMI, through the monitor's
#                own ports
#   PlantFault.sh BUILD OUT FAULT
#   FW_EFI_IMAGE_DIR=OUT BUILD/Tests/SmmFuzz/SmmFuzz -use_value_profile=1 ...
set -euo pipefail
case "$3" in
compare) plant='if (Temperature == 0x77 \&\& (INT32)Limit - (INT32)Temperature == 13) { HwmWrite(HWM_TEMP_LIMIT, 0x10); }' ;;
stray-write) plant='HwmWrite(HWM_FAN_MODE, 0xFF);' ;;
*) echo "PlantFault.sh: no fault '$3' (compare, stray-write)" >&2; exit 2 ;;
esac
exec "$(dirname "$0")/../Fuzz/PlantFault.sh" "$1" "$2" ThermalGuardSmm '^  PortOut8(PORT_POST_CODE, Temperature);' "$plant"
