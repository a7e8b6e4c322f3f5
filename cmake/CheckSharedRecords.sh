#!/usr/bin/env bash
# Include/ holds the records other firmware shares with this board. A component that
# includes one must get records and declarations only, never module logic: each
# header must compile on its own, for both targets, and pull in nothing beyond
# Include/, the firmware-service definitions and the processor-primitive contract.
# usage: CheckSharedRecords.sh CXX SOURCE_DIR
set -euo pipefail
cxx=$1 src=$(realpath "$2")
allowed=("$src/Include/" "$src/Library/FirmwareServices/" "$src/Library/Primitives/Primitives.h")
fail=0
for header in "$src"/Include/*.h; do
  for target in x86_64-unknown-windows i686-unknown-windows; do
    if ! tree=$("$cxx" --target=$target -std=c++17 -ffreestanding -nostdlibinc -fshort-wchar \
                -fsyntax-only -H -x c++ "$header" 2>&1); then
      echo "FAIL $(basename "$header") ($target) does not compile on its own:" >&2
      echo "$tree" >&2
      fail=1
      continue
    fi
    while read -r _ included; do
      path=$(realpath "$included")
      ok=0
      for prefix in "${allowed[@]}"; do
        [[ "$path" == "$prefix"* ]] && ok=1
      done
      if [ $ok -eq 0 ]; then
        echo "FAIL $(basename "$header") ($target) pulls in ${path#$src/}" >&2
        fail=1
      fi
    done < <(grep -E '^\.+ ' <<<"$tree")
  done
done
[ $fail -eq 0 ] && echo "OK: every header in Include/ holds shared records only"
exit $fail
