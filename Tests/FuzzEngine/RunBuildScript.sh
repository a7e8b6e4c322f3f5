#!/usr/bin/env bash
# Runs .clusterfuzzlite/build.sh the way OSS-Fuzz and ClusterFuzzLite run it for their
# libFuzzer + AddressSanitizer build (their variables and flags; the script copied to
# $SRC and run from the repository, the image's WORKDIR), then does what their machines
# do with the result: unpacks $OUT alone somewhere else and runs each fuzz target in it
# on its seed corpus, with its options and dictionary, and a few hundred runs more.
#
# Usage: RunBuildScript.sh SOURCE_DIR SCRATCH_DIR CC CXX
set -euo pipefail
source_dir=$1 scratch=$2

rm -rf "$scratch"
mkdir -p "$scratch/src" "$scratch/work" "$scratch/out"
export SRC="$scratch/src" WORK="$scratch/work" OUT="$scratch/out"
export CC=$3 CXX=$4
export FUZZING_ENGINE=libfuzzer SANITIZER=address ARCHITECTURE=x86_64
export CFLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only \
-DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION -fsanitize=address \
-fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
export CXXFLAGS="$CFLAGS"
# The engines build C++ against libc++; where its headers are missing, against the
# system's library.
echo 'int main() {}' >"$scratch/libcxx.cpp"
if "$CXX" -stdlib=libc++ "$scratch/libcxx.cpp" -o "$scratch/libcxx" 2>/dev/null; then
  CXXFLAGS+=" -stdlib=libc++"
else
  echo "note: no libc++ to build against here; CXXFLAGS without -stdlib=libc++"
fi
export LIB_FUZZING_ENGINE=-fsanitize=fuzzer
# Nothing of this checkout's builds may reach the targets.
unset FW_EFI_IMAGE_DIR FW_IMAGE_DIR FW_FLASH_IMAGE

cp "$source_dir/.clusterfuzzlite/build.sh" "$SRC/build.sh"
start=$SECONDS
(cd "$source_dir" && bash -eu "$SRC/build.sh") >"$scratch/build.log" 2>&1 || {
  tail -n 40 "$scratch/build.log"
  echo "FAIL: build.sh (log: $scratch/build.log)"
  exit 1
}
echo "build.sh: $((SECONDS - start)) s"

# The machines get $OUT and nothing else: the build's folders are out of reach.
runner="$scratch/runner"
mv "$OUT" "$runner"
mv "$WORK" "$scratch/work.after"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for options in "$source_dir"/Tests/*/*.options; do
  target=$(basename "$options" .options)
  [ -x "$runner/$target" ] || { fail "$target: not in \$OUT"; continue; }
  [ -f "$runner/$target.options" ] || fail "$target: no $target.options in \$OUT"
  zip="$runner/${target}_seed_corpus.zip"
  [ -f "$zip" ] || { fail "$target: no seed corpus in \$OUT"; continue; }
  corpus="$scratch/corpus/$target"
  mkdir -p "$corpus"
  (cd "$corpus" && cmake -E tar xf "$zip")
  seeds=$(find "$corpus" -type f | wc -l)
  [ "$seeds" -gt 0 ] || fail "$target: empty seed corpus"

  args=(-rss_limit_mb=2560 -timeout=25) # the runner's FUZZER_ARGS
  while read -r flag; do
    args+=("$flag")
  done < <(sed -n 's/^[[:space:]]*\([a-z_]*\)[[:space:]]*=[[:space:]]*\(.*\)$/-\1=\2/p' \
             "$runner/$target.options")
  [ ! -f "$runner/$target.dict" ] || args+=("-dict=$runner/$target.dict")
  start=$SECONDS
  if (cd "$runner" && "./$target" "${args[@]}" -runs=$((seeds + 300)) \
        "-artifact_prefix=$scratch/$target-" "$corpus") >"$scratch/$target.log" 2>&1; then
    echo "$target: $seeds seeds and 300 runs more in $((SECONDS - start)) s" \
         "($(grep -o 'Dictionary: [0-9]* entries' "$scratch/$target.log" || echo 'no dictionary'))"
  else
    tail -n 30 "$scratch/$target.log"
    fail "$target on its seed corpus (log: $scratch/$target.log)"
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
