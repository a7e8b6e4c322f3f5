# Sourced by RunQemu.sh while QEMU runs the AnimatedLogoDxe application: waits until
# the animation holds its second frame on the screen, takes a screendump through the
# monitor, compares it with the frame the host build computes for the same logo
# (logotool, the driver's own decoder), then sends the key that ends the animation.
# Environment: ANIMATION_LOGOTOOL, ANIMATION_COMPARE (CompareScreen), ANIMATION_LOGO.

monitor_command() { printf '%s\n' "$1" >&3; }

# Waits up to $2 seconds for $1 in the console log; fails early when QEMU is gone.
wait_for_console() {
  local tenths
  for ((tenths = 0; tenths < $2 * 10; tenths++)); do
    grep -aq "$1" "$serial_log" 2>/dev/null && return 0
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The screendump is written by QEMU's main loop: wait until the file stops growing.
wait_for_file() {
  local last=-1 size tries
  for ((tries = 0; tries < 100; tries++)); do
    size=$(stat -c %s "$1" 2>/dev/null || echo -1)
    [ "$size" -gt 0 ] && [ "$size" -eq "$last" ] && return 0
    last=$size
    sleep 0.2
  done
  return 1
}

animation_check() {
  "$ANIMATION_LOGOTOOL" frames "$ANIMATION_LOGO" --out "$work/frames" >/dev/null \
    || { echo "FAIL: logotool could not render the logo"; return 1; }
  wait_for_console 'frame 2 on screen' 100 \
    || { echo "FAIL: the animation never held its second frame"; return 1; }
  monitor_command "screendump $work/screen.ppm"
  wait_for_file "$work/screen.ppm" || { echo "FAIL: no screendump"; return 1; }
  "$ANIMATION_COMPARE" "$work/screen.ppm" "$work/frames/frame-0002.png" 100 100
}

animation_status=0
animation_check || animation_status=1
monitor_command "sendkey ret"
return $animation_status
