#!/usr/bin/env bash
# Makes the sound the simulated microphone plays in scripts/run.sh: three spoken phrases (espeak-ng)
# with pauses between them, over steady pink noise, 48 kHz mono, about 10 s, so that what the
# processing does to a voice and to the noise between words can be heard.
#   scripts/make-sample.sh [OUT.wav]      (default .cache/sample/speech-noise.wav)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$here/.cache/sample/speech-noise.wav}
[ -s "$out" ] && exit 0
mkdir -p "$(dirname "$out")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

phrases=("The quick brown fox jumps over the lazy dog."
         "Please call Stella and ask her to bring these things with her from the store."
         "Six spoons of fresh snow peas, five thick slabs of blue cheese.")
parts=()
for i in "${!phrases[@]}"; do
    espeak-ng -v en-us -s 150 -w "$work/raw$i.wav" "${phrases[$i]}"
    # Each phrase at 48 kHz mono, followed by 0.8 s of silence.
    sox "$work/raw$i.wav" -r 48000 -c 1 -b 32 -e floating-point "$work/p$i.wav" pad 0.3 0.8
    parts+=("$work/p$i.wav")
done
sox "${parts[@]}" "$work/speech.wav" gain -n -6
length=$(soxi -D "$work/speech.wav")
# Pink noise about 40 dB under the speech peaks.
sox -n -r 48000 -c 1 -b 32 -e floating-point "$work/noise.wav" synth "$length" pinknoise gain -n -36
sox -m -v 1 "$work/speech.wav" -v 1 "$work/noise.wav" -b 32 -e floating-point "$work.tmp.wav"
mv "$work.tmp.wav" "$out"
echo "make-sample: $out"
