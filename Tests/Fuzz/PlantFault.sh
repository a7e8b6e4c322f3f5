#!/bin/bash
# Builds a copy of the shipping images with one line planted in a module's source, to
# show what a fuzz target finds and how fast. The module's sources are not touched: the
# copy is patched, compiled and linked the way the build does, into OUT beside copies of
# the other images. The target folders' PlantFault.sh name the faults.
#   Tests/Fuzz/PlantFault.sh BUILD OUT MODULE ANCHOR PLANT
# PLANT goes in before the first line of MODULE/MODULE.cpp that ANCHOR (a sed pattern)
# matches; in PLANT, & and | are escaped as sed's replacement needs.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
module=$3 anchor=$4 plant=$5
src=$(cd "$(dirname "$0")/../.." && pwd)
cp "$build"/images/efi/*.efi "$build"/images/efi/*.map "$out"/
mkdir -p "$out/src/$module"
ln -sfn "$src/Include" "$out/src/Include"
ln -sfn "$src/Library" "$out/src/Library"
cp "$src/$module"/* "$out/src/$module/"
patched="$out/src/$module/$module.cpp"
sed -i "0,/$anchor/s|$anchor|  $plant\n&|" "$patched"
if cmp -s "$patched" "$src/$module/$module.cpp"; then
  echo "PlantFault.sh: the line to plant before is gone from $module.cpp" >&2
  exit 1
fi
# The build's own commands for the image, with the copy in place of the source.
compile=$(cd "$build" && ninja -t commands "${module}Efi" | grep -F "$module.cpp.o -MF" | tail -1)
link=$(cd "$build" && ninja -t commands "${module}Efi" | grep -F "/out:$build/images/efi/$module.efi" | tail -1)
compile=${compile//"$src/$module/$module.cpp"/$patched}
compile=$(sed -E 's/ -MD -MT [^ ]+ -MF [^ ]+ -o [^ ]+ / -o PLANTED_OBJECT /' <<<"$compile")
compile=${compile//PLANTED_OBJECT/$out/$module.planted.o}
(cd "$build" && eval "$compile")
link=${link//"$build/$module/CMakeFiles/${module}EfiObjects.dir/./$module.cpp.o"/$out/$module.planted.o}
link=${link//"$build/images/efi/"/$out/}
eval "$link"
echo "planted: $out/$module.efi"
