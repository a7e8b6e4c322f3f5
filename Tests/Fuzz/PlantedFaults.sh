#!/bin/bash
# Each input in FOLDER/Planted/ is named after the fault it exposes (FOLDER/PlantFault.sh):
# replayed on images with that fault planted it must give a finding ("TARGET fuzz
# finding: ...") that names the input, and on the shipping images none.
#   PlantedFaults.sh BUILD REPLAY WORK FOLDER TARGET
set -uo pipefail
build=$1 replay=$2 work=$3 here=$4 target=$5
status=0
for input in "$here"/Planted/*; do
  fault=$(basename "$input")
  if ! "$here/PlantFault.sh" "$build" "$work/$fault" "$fault" >/dev/null; then
    echo "FAIL $fault: the planted images were not built"
    status=1
    continue
  fi
  output=$(FW_EFI_IMAGE_DIR="$work/$fault" "$replay" "$input" 2>&1)
  if [ $? -eq 0 ] || ! grep -q "^$target fuzz finding: " <<<"$output" || ! grep -qF "while replaying $input" <<<"$output"; then
    echo "FAIL $fault: no finding naming the input on the planted images:"
    echo "$output"
    status=1
  else
    echo "ok   $fault: $(grep "^$target fuzz finding: " <<<"$output")"
  fi
  if ! output=$("$replay" "$input" 2>&1); then
    echo "FAIL $fault: a finding on the shipping images:"
    echo "$output"
    status=1
  fi
done
exit $status
