#!/usr/bin/env bash
# Debian's gdb in batch mode against boardsim's gdb server, on the shipping images:
# each session starts where --break says, runs gdb's commands and checks what gdb
# itself printed (symbols, variables, source lines, the board's ports, the end).
# usage: GdbSessionTest.sh BOARDSIM SOURCE_DIR [GDB]
set -euo pipefail
boardsim=$1 source=$2 gdb=${3:-gdb}
command -v "$gdb" >/dev/null || { echo "FAIL: no $gdb (Debian package gdb)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/gdb-session.XXXXXX")
server=""
trap '[ -z "$server" ] || kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0

# The line of SOURCE holding TEXT (fixed string), so the commands follow the source.
line_of() { grep -nF -- "$2" "$source/$1" | head -n 1 | cut -d: -f1; }

# session NAME BREAK: gdb commands on stdin; then the expected lines of gdb's output,
# one extended regular expression per line, in $work/NAME.expect.
session() {
  local name=$1 break=$2 out="$work/$1"
  cat >"$out.gdb"
  "$boardsim" --images efi --no-files --out "$out" --gdb 127.0.0.1:0 --break "$break" \
    >"$out.boardsim" 2>"$out.stderr" &
  server=$!
  for _ in $(seq 600); do
    grep -q '^boardsim: stopped at' "$out.stderr" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^boardsim: stopped at' "$out.stderr"; then
    echo "FAIL $name: boardsim never stopped at $break"; cat "$out.stderr"; failures=$((failures + 1)); return
  fi
  timeout 120 "$gdb" -batch -nx -x "$out/session.gdb" -x "$out.gdb" >"$out.log" 2>&1 || true
  local status=0
  wait "$server" || status=$?
  server=""
  [ "$status" -eq 0 ] || { echo "FAIL $name: boardsim exited with $status"; failures=$((failures + 1)); }
  local missing=0
  while IFS= read -r want; do
    grep -qE -- "$want" "$out.log" || { echo "FAIL $name: gdb never printed /$want/"; missing=1; }
  done <"$out.expect"
  if [ "$missing" -ne 0 ]; then
    failures=$((failures + 1))
    echo "--- gdb's output ($name)"; cat "$out.log"; echo "--- boardsim's stderr"; cat "$out.stderr"
  else
    echo "OK $name"
  fi
}

# The thermal guard's SMI handler in its SMRAM copy (x86-64). The session starts at
# the first periodic SMI; the breakpoint after the prologue is hit there and at the
# next two. The default scenario's third SMI reads 52 (0x34); the second left 0x2d
# on the POST code port.
post=$(line_of ThermalGuardSmm/ThermalGuardSmm.cpp "PortOut8(PORT_POST_CODE")
read_line=$(line_of ThermalGuardSmm/ThermalGuardSmm.cpp "UINT8 Temperature = HwmRead")
cat >"$work/smm.expect" <<EXPECT
^#0 +ThermalGuardTick \(.*\) at (.*/)?ThermalGuardSmm/ThermalGuardSmm\.cpp:[0-9]+
^Breakpoint 1(\.2)?, ThermalGuardTick \(.*\) at (.*/)?ThermalGuardSmm/ThermalGuardSmm\.cpp:[0-9]+
breakpoint already hit 3 times
^\\\$1 = 52
ThermalGuardSmm\.cpp:$post
^$post[[:space:]]+PortOut8\(PORT_POST_CODE, Temperature\);
^port 0x80: 0x2d \(access [0-9]+ by ThermalGuardSmm\(SMRAM\)\)
^port 0x80: 0x34 \(access [0-9]+ by ThermalGuardSmm\(SMRAM\)\)
^rip +0x[0-9a-f]+ +0x[0-9a-f]+ <ThermalGuardTick
boardsim: end of boot
exited normally
EXPECT
session smm 'ThermalGuardSmm(SMRAM):ThermalGuardTick' <<GDB
backtrace 1
break ThermalGuardTick
continue
continue
continue
info breakpoints
advance $((read_line + 1))
print Temperature
advance $post
frame
monitor post
next
monitor post
info registers rip
delete
continue
GDB

# A GPIO PPI function in its 32-bit PEI image, executed in place in flash: the level write of
# bits 2 and 3 (the PEI consumer sets them to 2: level 0x08 on port 0x50C).
level=$(line_of GpioOutputPei/GpioOutputPei.cpp "PortOut8(GPIO_LEVEL_PORT")
after=$(line_of GpioOutputPei/GpioOutputPei.cpp "return EFI_SUCCESS")
cat >"$work/pei.expect" <<EXPECT
^#0 +.*SetGpioBits2And3 \(.*\) at (.*/)?GpioOutputPei/GpioOutputPei\.cpp:[0-9]+
^eip +0x[0-9a-f]+ +0x[0-9a-f]+ <.*SetGpioBits2And3
GpioOutputPei\.cpp:$level
^\\\$1 = 8
^port 0x50c: not written yet
^port 0x50c: 0x8 \(access [0-9]+ by GpioOutputPei\)
GpioOutputPei\.cpp:$after
boardsim: end of boot
exited normally
EXPECT
session pei 'GpioOutputPei:SetGpioBits2And3' <<GDB
backtrace 1
info registers eip
advance $level
print Level
monitor port 0x50c
advance $after
monitor port 0x50c
continue
GDB

[ "$failures" -eq 0 ] || exit 1
