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

# session NAME BREAK [STATUS [OPTION...]]: gdb commands on stdin; then the expected lines
# of gdb's output, one extended regular expression per line, in $work/NAME.expect.
# boardsim, given the further options, is to exit with STATUS (0 unless told).
session() {
  local name=$1 break=$2 want_status=${3:-0} out="$work/$1"
  shift $(($# < 3 ? $# : 3))
  cat >"$out.gdb"
  "$boardsim" --images efi --no-files --out "$out" --gdb 127.0.0.1:0 ${break:+--break "$break"} "$@" \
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
  [ "$status" -eq "$want_status" ] || {
    echo "FAIL $name: boardsim exited with $status, not $want_status"; cat "$out.stderr"; failures=$((failures + 1))
  }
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
^SMST in SMRAM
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
# The SMRAM copy's globals are its own: the DXE copy never asks for the SMM table.
if gSmst != 0 && (unsigned long) &gSmst - (unsigned long) ThermalGuardTick < 0x10000
  echo SMST in SMRAM\n
end
continue
GDB

# A GPIO PPI function in its 32-bit PEI image, executed in place in flash: the level write of
# bits 2 and 3 (the PEI consumer sets them to 2: level 0x08 on port 0x50C). The session
# starts at the boot's first instruction, before that image is loaded: the breakpoint
# waits for it (session.gdb sets breakpoints pending).
level=$(line_of GpioOutputPei/GpioOutputPei.cpp "PortOut8(GPIO_LEVEL_PORT")
after=$(line_of GpioOutputPei/GpioOutputPei.cpp "return EFI_SUCCESS")
cat >"$work/pei.expect" <<EXPECT
^Breakpoint 1 \(SetGpioBits2And3\) pending\.
^Breakpoint 1, .*SetGpioBits2And3 \(.*\) at (.*/)?GpioOutputPei/GpioOutputPei\.cpp:[0-9]+
^#0 +.*SetGpioBits2And3 \(.*\) at (.*/)?GpioOutputPei/GpioOutputPei\.cpp:[0-9]+
^eip +0x[0-9a-f]+ +0x[0-9a-f]+ <.*SetGpioBits2And3
GpioOutputPei\.cpp:$level
^\\\$1 = 8
^port 0x50c: not written yet
^port 0x50c: 0x8 \(access [0-9]+ by GpioOutputPei\)
GpioOutputPei\.cpp:$after
^stepi ran the instruction at the new eip
boardsim: end of boot
exited normally
EXPECT
session pei '' <<GDB
# At the first instruction of the boot: stepi after moving eip runs the instruction
# there (the second one), then the registers go back as they were.
x/2i \$pc
set \$second = \$_
x/2i \$second
set \$third = \$_
set \$saved_eax = \$eax
set \$saved_ecx = \$ecx
set \$saved_edx = \$edx
set \$saved_ebx = \$ebx
set \$saved_esp = \$esp
set \$saved_ebp = \$ebp
set \$saved_esi = \$esi
set \$saved_edi = \$edi
set \$saved_eip = \$eip
set \$saved_eflags = \$eflags
set \$eip = \$second
stepi
if \$pc == \$third
  echo stepi ran the instruction at the new eip\n
end
set \$eax = \$saved_eax
set \$ecx = \$saved_ecx
set \$edx = \$saved_edx
set \$ebx = \$saved_ebx
set \$esp = \$saved_esp
set \$ebp = \$saved_ebp
set \$esi = \$saved_esi
set \$edi = \$saved_edi
set \$eflags = \$saved_eflags
set \$eip = \$saved_eip
break SetGpioBits2And3
continue
delete
backtrace 1
info registers eip
advance GpioOutputPei.cpp:$level
print Level
monitor port 0x50c
advance GpioOutputPei.cpp:$after
monitor port 0x50c
continue
GDB

# The backtrace of the first SMI's handler ends at the SMM core's return address, named
# FirmwareCore; `finish` stops there, with that said. After a fault stop the user chooses. `signal 0` runs on from the mended
# registers (back at the breakpoint, which gdb reports again): the second SMI's handler
# goes on and writes its POST code (0x2d). `continue` passes SIGSEGV: the third SMI's
# handler call ends as on the board, writing nothing. `stepi` does the same and stops
# at the next instruction: the fifth SMI's handler's first. Then Ctrl-C stops a handler sent into an endless loop, and kill ends
# boardsim. The break names the driver and finds the handler in its SMRAM copy. The
# endless loop, written over the SMRAM copy's code (which gdb may write only when asked
# to), must outlast the wait for Ctrl-C: the per-call budget is raised for it.
cat >"$work/fault.expect" <<EXPECT
^#1 +0x0*f000 in FirmwareCore \(\)
^the backtrace has 2 frames
^boardsim: ThermalGuardSmm\(SMRAM\):ThermalGuardTick returned 0x[0-9a-f]+ to the core that called it
^0x0*f000 in FirmwareCore \(\)
^image fault: ThermalGuardSmm\(SMRAM\) .*: SMM fetch outside SMRAM at 0x10
^Program received signal SIGSEGV
^after the retried call: port 0x80: 0x2d \(access [0-9]+ by ThermalGuardSmm\(SMRAM\)\)
^after the ended call: port 0x80: 0x2d \(access [0-9]+ by ThermalGuardSmm\(SMRAM\)\)
^[^ ]*ThermalGuardTick[^ ]* in section \.text
^Program received signal SIGINT
^=> 0x[0-9a-f]+ <ThermalGuardEntry.*>:[[:space:]]+jmp +0x[0-9a-f]+ <ThermalGuardEntry
killed
EXPECT
session fault 'ThermalGuardSmm:ThermalGuardTick' 1 --instruction-budget 100000000000 --gdb-write-flash-smram <<'GDB'
backtrace
python
frame, frames = gdb.newest_frame(), 0
while frame is not None:
    frame, frames = frame.older(), frames + 1
print("the backtrace has %d frames" % frames)
end
finish
break ThermalGuardTick
continue
set $stopped = $pc
set $pc = 0x10
continue
set $pc = $stopped
signal 0
continue
python print("after the retried call: " + gdb.execute("monitor post", to_string=True).strip())
set $pc = 0x10
continue
continue
python print("after the ended call: " + gdb.execute("monitor post", to_string=True).strip())
set $pc = 0x10
continue
stepi
info symbol $pc
set *(unsigned short *) ThermalGuardEntry = 0xfeeb
set $pc = ThermalGuardEntry
python
import os, signal, threading
interrupter = threading.Timer(2.0, lambda: os.kill(os.getpid(), signal.SIGINT))
interrupter.start()
end
continue
python interrupter.cancel()
x/i $pc
kill
GDB

# Hardware watchpoints in StorageModeDxe's ready-to-boot notify: a write that changes
# the value, a read and an access each stop after their instruction, and gdb names
# the watchpoint from the stop reply's address. `signal SIGTERM` then ends the boot
# there: gdb sees the program terminated, boardsim writes its report and exits 0.
cat >"$work/watch.expect" <<EXPECT
^Old value = StorageModeNone
^New value = StorageModeSata
^Hardware read watchpoint 2: mStorageSaveRegisters\[0\]\[1\]\.Register
^Value = 20
^Hardware access \(read/write\) watchpoint 3: mStorageMode\[1\]
^Value = StorageModeNone
^Program terminated with signal SIGTERM
EXPECT
session watch 'StorageModeDxe:StorageModeReadyToBoot' <<'GDB'
watch mStorageMode[0]
rwatch mStorageSaveRegisters[0][1].Register
awatch mStorageMode[1]
continue
continue
continue
continue
signal SIGTERM
GDB

# A break that names nothing stops boardsim before the boot and says what there is.
for case in 'ThermalGuardSmm:NoSuchFunction|ThermalGuardSmm has no function NoSuchFunction; its functions are .*ThermalGuardTick' \
            'NoSuchImage:ThermalGuardTick|no image is named NoSuchImage; the images are .*ThermalGuardSmm\(SMRAM\)'; do
  break=${case%%|*} want=${case#*|}
  status=0
  "$boardsim" --images efi --no-files --out "$work/badbreak" --gdb 127.0.0.1:0 --break "$break" \
    >/dev/null 2>"$work/badbreak.stderr" || status=$?
  if [ "$status" -eq 0 ] || ! grep -qE -- "--break: $want" "$work/badbreak.stderr"; then
    echo "FAIL badbreak $break: status $status"; cat "$work/badbreak.stderr"; failures=$((failures + 1))
  else
    echo "OK badbreak $break"
  fi
done

[ "$failures" -eq 0 ] || exit 1
