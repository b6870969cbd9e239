#!/usr/bin/env bash
# Starts the stand-in audio server with its default devices: the virtual microphone plug-in of the
# build, and the microphones of the user's PipeWire (the virtual microphone then shows in PipeWire as
# a source node) or, with no PipeWire daemon or with --no-pipewire, one simulated USB microphone of
# the supported model.
#   scripts/run-audio-server.sh [--background] [server options...]
# Without --background it serves in the foreground until Ctrl-C. With it, it returns once the server
# answers and prints its process id (stop it with: kill <pid>). The server's folder is
# $VESK_AUDIO_SERVER_DIR, else $XDG_RUNTIME_DIR/vesk-audio, else /tmp/vesk-audio-<uid>; the default
# input it remembers is kept in ${XDG_STATE_HOME:-~/.local/state}/vesk-audio.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$here/build/release}"

background=0
args=()
for arg in "$@"; do
    case "$arg" in
        --background) background=1 ;;
        *) args+=("$arg") ;;
    esac
done

server="$build/bin/vesk_audio_server"
if [ ! -x "$server" ] || [ ! -d "$build/plugins/VeskVirtualMic.driver" ]; then
    bash "$here/scripts/build.sh"
fi

state="${XDG_STATE_HOME:-$HOME/.local/state}/vesk-audio"
mkdir -p "$state"
chmod 700 "$state"
command=("$server" --plugins "$build/plugins" --state "$state" "${args[@]}")

if [ "$background" -eq 0 ]; then
    exec "${command[@]}"
fi

log=$(mktemp "${TMPDIR:-/tmp}/vesk-audio-server.XXXXXX")
"${command[@]}" >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
    if grep -q "serving" "$log"; then
        cat "$log"
        echo "$pid"
        exit 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
        status=0
        wait "$pid" || status=$?
        cat "$log" >&2
        if [ "$status" -eq 2 ]; then
            echo "run-audio-server: a server is already running on that folder" >&2
            exit 0
        fi
        exit "$status"
    fi
    sleep 0.05
done
echo "run-audio-server: the server did not come up; see $log" >&2
exit 1
