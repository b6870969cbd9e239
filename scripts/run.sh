#!/usr/bin/env bash
# Runs the system: builds what is missing, starts the stand-in audio server (the virtual microphone,
# and PipeWire's microphones or else one simulated USB microphone), then the engine on its control
# socket in the foreground. Ctrl-C stops the engine, then the server this script started.
#   scripts/run.sh [engine options...]     e.g. --bridge-socket /tmp/vesk.sock
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$here/build/release}"

bash "$here/scripts/build.sh"

server_pid=$(VESK_BUILD_DIR="$build" bash "$here/scripts/run-audio-server.sh" --background | tail -n 1)
stop_server() {
    if [[ "$server_pid" =~ ^[0-9]+$ ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap stop_server EXIT

socket="${VESK_ENGINE_SOCK:-${XDG_RUNTIME_DIR:-/tmp}/vesk_engine-$$.sock}"
engine_status=0
"$build/engine/vesk_engine" --bridge-socket "$socket" "$@" || engine_status=$?
exit "$engine_status"
