#!/usr/bin/env bash
# Boots OVMF in QEMU with one of our UEFI test applications on a FAT directory drive
# and turns the application's isa-debug-exit report into a test result.
#
# usage: RunQemu.sh --arch x64|ia32 --app APP.efi --work DIR [--timeout SECONDS]
#                   [--expect-exit STATUS] [--qemu-arg ARG]... [--script FILE]
#                   -- [FILE...]
#   The application becomes \EFI\BOOT\BOOTX64.EFI (BOOTIA32.EFI) of the drive, so the
#   firmware's boot manager starts it on its own; the FILEs are copied to the root of
#   the drive for the application to load. --expect-exit is QEMU's exit status for a
#   pass (33: the application wrote 0x10). --script names a bash file sourced while
#   QEMU runs, with the serial log in $serial_log and the monitor in $monitor_in and
#   $monitor_out, for tests that drive the machine from outside (keys, screendumps).
#
# Exit status: 0 pass, 1 fail, 77 skip (QEMU or OVMF not installed).
set -uo pipefail

arch=x64 app="" work="" timeout=150 expect=33 script=""
qemu_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --app) app=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --expect-exit) expect=$2; shift 2 ;;
    --qemu-arg) qemu_args+=("$2"); shift 2 ;;
    --script) script=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "RunQemu.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$app" ] && [ -n "$work" ] || { echo "RunQemu.sh: --app and --work are required" >&2; exit 2; }
[ -f "$app" ] || { echo "FAIL: no test application $app"; exit 1; }

skip() { echo "SKIP: $*"; exit 77; }
first_file() { for f in "$@"; do [ -f "$f" ] && { echo "$f"; return 0; }; done; return 1; }

# qemu-system-x86_64 for both firmware widths: the 32-bit firmware boots on it as on a
# 64-bit board, and only a 64-bit capable processor can take EnterLongModeAndCall
# into long mode (qemu-system-i386 emulates no long mode).
qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 not installed (package qemu-system-x86)"
machine=(-machine q35)
case $arch in
  x64)
    code=$(first_file /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_CODE.fd) \
      || skip "OVMF firmware not installed (package ovmf)"
    vars=${code/_CODE/_VARS}
    boot_name=BOOTX64.EFI
    ;;
  ia32)
    code=$(first_file /usr/share/OVMF/OVMF32_CODE_4M.fd /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd) \
      || skip "32-bit OVMF firmware not installed (package ovmf-ia32)"
    vars=/usr/share/OVMF/OVMF32_VARS_4M.fd
    boot_name=BOOTIA32.EFI
    if [[ $code == *secboot* ]]; then
      # The secure-boot build keeps its variable store in SMM and only boots with SMM
      # on and the flash restricted to it. Its empty key store leaves secure boot off.
      machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on)
    fi
    ;;
  *) echo "RunQemu.sh: --arch is x64 or ia32" >&2; exit 2 ;;
esac
[ -f "$vars" ] || skip "OVMF variable store $vars not installed"

rm -rf "$work"
mkdir -p "$work/fat/EFI/BOOT"
cp "$app" "$work/fat/EFI/BOOT/$boot_name"
for f in "$@"; do cp "$f" "$work/fat/"; done
# A private writable copy: the tests write variables, and runs must not share them.
cp "$vars" "$work/vars.fd"
chmod u+w "$work/vars.fd"
serial_log=$work/serial.log
monitor_in=$work/monitor.in
monitor_out=$work/monitor.out
mkfifo "$monitor_in" "$monitor_out"

# TCG always: the results must not depend on a host's virtualisation support. The
# processor presents itself as the board's (Intel leaves such as 4 answer then).
accel=(-accel tcg)

start=$(date +%s)
timeout --kill-after=5 "$timeout" "$qemu" -nodefaults -no-reboot \
  "${machine[@]}" "${accel[@]}" -cpu qemu64,vendor=GenuineIntel -m 256 -smp 1 \
  -vga std -display none \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive file=fat:rw:"$work/fat",format=raw,media=disk \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -serial file:"$serial_log" \
  -monitor pipe:"$work/monitor" \
  "${qemu_args[@]}" &
qemu_pid=$!
# Read-write opens of the two FIFOs never block, whether or not QEMU came up.
exec 3<>"$monitor_in"
exec 4<>"$monitor_out"
cat <&4 >"$work/monitor.log" &
reader_pid=$!

script_status=0
if [ -n "$script" ]; then
  # shellcheck disable=SC1090
  source "$script" || script_status=$?
fi
# Should the boot manager pass our application by and fall into the shell, there is
# nothing more to wait for.
while kill -0 $qemu_pid 2>/dev/null; do
  if grep -aq 'Shell> ' "$serial_log" 2>/dev/null; then
    echo "FAIL: the firmware did not start the test application"
    kill $qemu_pid
    break
  fi
  sleep 1
done
wait $qemu_pid
status=$?
exec 3>&-
kill $reader_pid 2>/dev/null
wait $reader_pid 2>/dev/null
elapsed=$(( $(date +%s) - start ))

# The console output as plain lines, without the terminal's escape sequences.
sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$serial_log" 2>/dev/null \
  | grep -E '^(ok|FAIL|note|summary|==|long mode)' || true
echo "qemu exit status $status after ${elapsed}s (pass is $expect)"

if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "FAIL: no report within ${timeout}s; last console lines:"
  tail -c 2000 "$serial_log" | sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g'
  exit 1
fi
if [ $status -ne "$expect" ]; then
  [ $status -eq 0 ] && echo "FAIL: the machine stopped without a report (reset or fault)"
  echo "FAIL: unexpected exit status; last console lines:"
  tail -c 2000 "$serial_log" | sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g'
  exit 1
fi
[ $script_status -eq 0 ] || { echo "FAIL: the outside script failed ($script_status)"; exit 1; }
exit 0
