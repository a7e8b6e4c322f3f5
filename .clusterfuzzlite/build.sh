#!/bin/bash -eu
# The fuzz targets, built the way OSS-Fuzz and ClusterFuzzLite build a project: with the
# engine's compilers ($CC, $CXX), its sanitizer and coverage flags ($CFLAGS, $CXXFLAGS)
# and its fuzzing engine ($LIB_FUZZING_ENGINE), intermediate files in $WORK, and in $OUT
# what the engine's machines get, nothing else: each target, its seed corpus
# (<target>_seed_corpus.zip), dictionary (<target>.dict) and options (<target>.options),
# the shipping images the emulated targets run (images/efi) and the shared libraries
# the machines lack (lib/, on the targets' run path).
#
# Run from the repository (the engine runs it in the image's WORKDIR). The engine
# targets are the Tests/<folder>/<target>.options files; each one's seeds are its
# folder's Corpus/ and seeds/, and for the GIF decoder the generated GIF corpus.
source_dir=$PWD
if [ ! -f "$source_dir/.clusterfuzzlite/build.sh" ]; then
  echo "build.sh: run it from the repository" >&2
  exit 2
fi
jobs=$(nproc)

targets=()
for options in "$source_dir"/Tests/*/*.options; do
  targets+=("$(basename "$options" .options)")
done

# The shipping images are firmware code: the engine's flags (sanitizers, coverage,
# libc++) must not reach them, so they are a build of their own.
env -u CFLAGS -u CXXFLAGS -u LDFLAGS \
  cmake -S "$source_dir" -B "$WORK/images" -G Ninja -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_CXX_COMPILER="$CXX" -DFW_BUILD_TESTS=OFF -DFW_EMULATOR=OFF -DFW_BUILD_EFI=ON
cmake --build "$WORK/images" -j "$jobs" --target FwEfiImages

# The targets and everything they link, with the engine's flags alone (build type None:
# no optimisation level or NDEBUG of ours on top). The run path finds lib/ beside the
# target; as an RPATH it also serves the libraries' own dependencies.
cmake -S "$source_dir" -B "$WORK/fuzz" -G Ninja -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=None -DFW_BUILD_TESTS=ON \
  -DFW_BUILD_EFI=OFF -DFW_EMULATOR=ON -DFW_BUILD_BENCHMARKS=OFF -DFW_BUILD_FUZZERS=ON \
  -DFW_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" '-DCMAKE_BUILD_RPATH=$ORIGIN/lib' \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--disable-new-dtags
cmake --build "$WORK/fuzz" -j "$jobs" --target "${targets[@]}"

mkdir -p "$OUT/images/efi" "$OUT/lib"
cp "$WORK/images/images/efi/"*.efi "$WORK/images/images/efi/"*.map "$OUT/images/efi/"

for options in "$source_dir"/Tests/*/*.options; do
  folder=$(dirname "$options")
  target=$(basename "$options" .options)
  cp "$WORK/fuzz/Tests/$(basename "$folder")/$target" "$options" "$OUT/"
  [ ! -f "$folder/$target.dict" ] || cp "$folder/$target.dict" "$OUT/"

  seeds="$WORK/seeds/$target"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  for dir in "$folder/Corpus" "$folder/seeds"; do
    [ ! -d "$dir" ] || cp "$dir"/* "$seeds/"
  done
  if [ "$target" = GifDecoderFuzz ]; then
    cp "$WORK/fuzz/Tests/GifCorpus/generated/"*.gif "$seeds/"
  fi
  # cmake's own archiver: the build needs no zip program.
  (cd "$seeds" && ls -A >"$WORK/seeds/$target.list" &&
    cmake -E tar cf "$OUT/${target}_seed_corpus.zip" --format=zip \
      "--files-from=$WORK/seeds/$target.list")

  # Every shared library the target loads but glibc's own, which the machines have
  # (a library an earlier target brought already resolves to lib/).
  ldd "$OUT/$target" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | while read -r lib; do
    case "$(basename "$lib")" in
      libc.so.*|libm.so.*|libdl.so.*|libpthread.so.*|librt.so.*|libresolv.so.*|ld-linux*) ;;
      *) [ -e "$OUT/lib/$(basename "$lib")" ] || cp -L "$lib" "$OUT/lib/" ;;
    esac
  done
done
