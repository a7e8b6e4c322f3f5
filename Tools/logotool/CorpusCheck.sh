#!/usr/bin/env bash
# Runs both logotool commands on every corpus file: each must end with 0 or 1 (a
# verdict), never a crash; a usage error must give 2 and a missing file 1.
set -u
tool=$1 corpus=$2 out=$3
[ -d "$corpus" ] || { echo "corpus not found at $corpus"; exit 1; }
fail=0
for f in "$corpus"/*.gif; do
  "$tool" check "$f" > /dev/null; rc=$?
  [ $rc -le 1 ] || { echo "check $f: exit $rc"; fail=1; }
  rm -rf "$out"; "$tool" frames "$f" --out "$out" > /dev/null; rc=$?
  [ $rc -le 1 ] || { echo "frames $f: exit $rc"; fail=1; }
  if [ $rc -eq 0 ] && ! [ -s "$out/frame-0001.png" ]; then echo "frames $f: no PNG"; fail=1; fi
done
"$tool" > /dev/null 2>&1; [ $? -eq 2 ] || { echo "usage error must exit 2"; fail=1; }
"$tool" check "$corpus/no-such-file.gif" > /dev/null; [ $? -eq 1 ] || { echo "missing file must exit 1"; fail=1; }
exit $fail
