#!/bin/sh
# Runs one test program on a private virtual display with a window manager (so that minimise and
# maximise are carried out) and a private session bus; stops both afterwards.
set -u
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }

display=""
for n in $(seq 91 160); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free display number" >&2; exit 1; }

Xvfb ":$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
wm_pid=""
cleanup() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT INT TERM

i=0
while [ ! -S "/tmp/.X11-unix/X$display" ]; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then echo "Xvfb did not start" >&2; exit 1; fi
    sleep 0.1
done
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
openbox >/dev/null 2>&1 &
wm_pid=$!

# No accessibility bus here; WebKit's sandbox needs user namespaces a test container may lack.
export NO_AT_BRIDGE=1
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export LSAN_OPTIONS="suppressions=$(dirname "$0")/gui-leaks.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
dbus-run-session -- "$@"
