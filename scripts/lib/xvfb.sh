# A private X server for scripts that run the window without a display.
# Sourced (bash):
#
#   xvfb_start DIR   starts Xvfb (1600x1000x24, no TCP listener), waits until it
#                    accepts clients and sets xvfb_display (":N") and xvfb_pid.
#                    DIR/display and DIR/xvfb.log are its number and its log.
#   xvfb_stop        stops it by its PID; does nothing when none was started.
#
# Xvfb picks the display number itself (-displayfd): it takes the first one
# whose lock it can claim, and writes the number once it accepts clients. It
# judges a lock by whether its owner's PID is running, which a PID namespace
# cannot see, so start it outside one; its socket in /tmp/.X11-unix reaches in.
xvfb_pid='' xvfb_display=''

xvfb_start() {
  local dir=$1 _
  Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp >"$dir/display" 2>"$dir/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$dir/display" ]; then
    echo "Xvfb did not start; its log:" >&2
    cat "$dir/xvfb.log" >&2
    xvfb_stop
    return 1
  fi
  xvfb_display=":$(head -n1 "$dir/display")"
}

xvfb_stop() {
  [ -n "$xvfb_pid" ] || return 0
  { kill "$xvfb_pid" && wait "$xvfb_pid"; } 2>/dev/null || true
  xvfb_pid=
}
