#!/usr/bin/env bash
# Runs the whole system as a user has it: builds what is missing, installs it into build/install,
# starts the stand-in audio server with a simulated VESK Tarsel K4 microphone (playing a spoken
# sample over noise, made once with espeak-ng) and the virtual microphone, then VeskStudio: in its
# window when a display is there, headless otherwise, printing the interface address to open in a
# browser. Ctrl-C quits VeskStudio (which stops its engine and puts the previous default input
# back), then the audio server: the server runs in a session of its own, so the terminal's Ctrl-C
# never reaches it before VeskStudio is done with it.
#   scripts/run.sh              run until Ctrl-C
#   scripts/run.sh --check      run headless, record 5 s of the virtual microphone, check it, stop
# Record the virtual microphone meanwhile, from another terminal:
#   build/install/bin/vesk_audio_record --device VeskVirtualMic:0 --seconds 10 --out /tmp/take
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VESK_BUILD_DIR:-$here/build/release}"
prefix="${VESK_PREFIX:-$here/build/install}"
check=0
[ "${1:-}" = "--check" ] && check=1

bash "$here/scripts/build.sh"
cmake --install "$build" --prefix "$prefix" >/dev/null
sample="$here/.cache/sample/speech-noise.wav"
bash "$here/scripts/make-sample.sh" "$sample" >/dev/null

runtime="${XDG_RUNTIME_DIR:-}"
if [ -z "$runtime" ] || [ ! -d "$runtime" ]; then
    runtime="/tmp/vesk-$(id -u)"
    mkdir -p "$runtime"
    chmod 700 "$runtime"
fi
export VESK_AUDIO_SERVER_DIR="${VESK_AUDIO_SERVER_DIR:-$runtime/vesk-audio}"
config="$runtime/vesk-run-devices.json"
cat >"$config" <<JSON
{"driverBufferFrameSize": 512, "defaultInput": "SimUSB:VESK:TarselK4:0", "devices": [
  {"type": "microphone", "uid": "SimUSB:VESK:TarselK4:0", "name": "VESK Tarsel K4", "manufacturer": "VESK",
   "transport": "usb", "channels": 1, "sampleRates": [44100, 48000], "nominalSampleRate": 48000,
   "bufferFrameSize": 512, "source": {"type": "wav", "path": "$sample", "loop": true}}]}
JSON

state="${XDG_STATE_HOME:-$HOME/.local/state}/vesk-audio"
mkdir -p "$state"
chmod 700 "$state"
server_log=$(mktemp "${TMPDIR:-/tmp}/vesk-audio-server.XXXXXX")
setsid "$prefix/bin/vesk_audio_server" --plugins "$prefix/lib/vesk-audio/plugins" --config "$config" --state "$state" \
    >"$server_log" 2>&1 &
server_pid=$!
app_pid=
stop_all() {
    if [ -n "$app_pid" ]; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    rm -f "$server_log"
}
trap stop_all EXIT
for _ in $(seq 1 200); do
    grep -q "serving" "$server_log" && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        cat "$server_log" >&2
        echo "run: the audio server did not start (another one may serve $VESK_AUDIO_SERVER_DIR)" >&2
        exit 1
    fi
    sleep 0.05
done

app_args=()
if [ "$check" -eq 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
    app_args+=(--headless)
fi
if [ "$check" -eq 0 ]; then
    "$prefix/bin/VeskStudio" "${app_args[@]}" &
    app_pid=$!
    trap 'kill -TERM "$app_pid" 2>/dev/null || true' INT TERM
    status=0
    wait "$app_pid" || status=$?
    wait "$app_pid" 2>/dev/null || true
    app_pid=
    exit "$status"
fi

# --check: the application comes up, makes the virtual microphone the default input, and what it
# plays there is the processed sample, not silence. The virtual microphone may already be the
# default (a run whose restore could not be made), so each step waits for what it checks.
app_log="$runtime/vesk-run-check.log"
"$prefix/bin/VeskStudio" "${app_args[@]}" >"$app_log" 2>&1 &
app_pid=$!
fail() {
    cat "$app_log" >&2
    echo "run: $1" >&2
    exit 1
}
for _ in $(seq 1 600); do
    grep -q "VeskStudio interface:" "$app_log" && break
    kill -0 "$app_pid" 2>/dev/null || fail "VeskStudio ended before serving its interface"
    sleep 0.1
done
grep "VeskStudio interface:" "$app_log" || fail "VeskStudio did not serve its interface within 60 s"
default=
for _ in $(seq 1 600); do
    default=$("$prefix/bin/vesk_audio_list" | awk '/default input/ { print $NF }')
    [ "$default" = "VeskVirtualMic:0" ] && break
    sleep 0.1
done
[ "$default" = "VeskVirtualMic:0" ] || fail "the virtual microphone did not become the default input (it is '$default')"
take="$runtime/vesk-run-check"
# The engine may still be starting (it stays silent until it holds the profile): up to three takes.
for attempt in 1 2 3; do
    "$prefix/bin/vesk_audio_record" --device VeskVirtualMic:0 --seconds 5 --out "$take" >/dev/null
    level=$(sox "$take-0.wav" -n stats 2>&1 | awk '/RMS lev dB/ { print $4 }')
    rm -f "$take"-*.wav
    echo "run: virtual microphone RMS level ${level} dBFS over 5 s (take $attempt)"
    awk -v l="$level" 'BEGIN { exit !(l > -60) }' && { echo "run: check passed"; exit 0; }
done
fail "the virtual microphone is silent"
