#!/bin/bash
# Builds a copy of the shipping images with a fault planted in HwMonitorDxe
# (Tests/Fuzz/PlantFault.sh), to show what its fuzz target finds.
#   stray-write  WriteTemperatureLimit also writes 0 to the fan mode register: on a
#                monitor whose fan mode holds 0 no register changes, so only the check
#                of which register each data-port access selects sees it
#   PlantFault.sh BUILD OUT FAULT
#   FW_EFI_IMAGE_DIR=OUT BUILD/Tests/HwMonitorFuzz/HwMonitorFuzzReplay INPUT
set -euo pipefail
case "$3" in
stray-write) plant='WriteRegister(HWM_FAN_MODE, 0x00);' ;;
*) echo "PlantFault.sh: no fault '$3' (stray-write)" >&2; exit 2 ;;
esac
exec "$(dirname "$0")/../Fuzz/PlantFault.sh" "$1" "$2" HwMonitorDxe '^  WriteRegister(HWM_TEMP_LIMIT, Limit);' "$plant"
