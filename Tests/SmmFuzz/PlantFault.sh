#!/bin/bash
# Builds a copy of the shipping images with a fault planted in ThermalGuardSmm's periodic
# handler, to show what the SMM fuzz target finds and how fast. The module's sources are
# not touched: the handler is patched in a copy, compiled and linked the way the build
# does, into OUT beside copies of the other images.
#   compare      a wrong limit when the temperature reads 0x77 and the limit 13 above
#                it: a condition on two values, found through the comparisons' feedback
#   stray-write  0xFF into the fan mode register on every SMI, through the monitor's
#                own ports
#   PlantFault.sh BUILD OUT FAULT
#   FW_EFI_IMAGE_DIR=OUT BUILD/Tests/SmmFuzz/SmmFuzz -use_value_profile=1 ...
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
case "$3" in
compare) plant='if (Temperature == 0x77 \&\& (INT32)Limit - (INT32)Temperature == 13) { HwmWrite(HWM_TEMP_LIMIT, 0x10); }' ;;
stray-write) plant='HwmWrite(HWM_FAN_MODE, 0xFF);' ;;
*) echo "PlantFault.sh: no fault '$3' (compare, stray-write)" >&2; exit 2 ;;
esac
src=$(cd "$(dirname "$0")/../.." && pwd)
cp "$build"/images/efi/*.efi "$build"/images/efi/*.map "$out"/
mkdir -p "$out/src/ThermalGuardSmm"
ln -sfn "$src/Include" "$out/src/Include"
ln -sfn "$src/Library" "$out/src/Library"
cp "$src"/ThermalGuardSmm/* "$out/src/ThermalGuardSmm/"
patched="$out/src/ThermalGuardSmm/ThermalGuardSmm.cpp"
sed -i "s|^  PortOut8(PORT_POST_CODE, Temperature);|  $plant\n&|" "$patched"
if cmp -s "$patched" "$src/ThermalGuardSmm/ThermalGuardSmm.cpp"; then
  echo "PlantFault.sh: the handler's line to plant before is gone" >&2
  exit 1
fi
# The build's own commands for the image, with the copy in place of the source.
compile=$(cd "$build" && ninja -t commands ThermalGuardSmmEfi | grep -F 'ThermalGuardSmm.cpp.o -MF' | tail -1)
link=$(cd "$build" && ninja -t commands ThermalGuardSmmEfi | grep -F "/out:$build/images/efi/ThermalGuardSmm.efi" | tail -1)
compile=${compile//"$src/ThermalGuardSmm/ThermalGuardSmm.cpp"/$patched}
compile=$(sed -E 's/ -MD -MT [^ ]+ -MF [^ ]+ -o [^ ]+ / -o PLANTED_OBJECT /' <<<"$compile")
compile=${compile//PLANTED_OBJECT/$out/ThermalGuardSmm.planted.o}
(cd "$build" && eval "$compile")
link=${link//"$build/ThermalGuardSmm/CMakeFiles/ThermalGuardSmmEfiObjects.dir/./ThermalGuardSmm.cpp.o"/$out/ThermalGuardSmm.planted.o}
link=${link//"$build/images/efi/"/$out/}
eval "$link"
echo "planted: $out/ThermalGuardSmm.efi"
