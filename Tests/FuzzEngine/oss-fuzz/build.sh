#!/bin/bash -eu
# OSS-Fuzz's build script for this project: the repository's own, which ClusterFuzzLite
# runs too.
exec bash -eu "$SRC/board-firmware/.clusterfuzzlite/build.sh"
