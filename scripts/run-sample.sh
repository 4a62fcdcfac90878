#!/usr/bin/env bash
# Sets everything up, builds, and transcribes one of Debian's LibriVox
# sample recordings with the installed English model.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" release >/dev/null
sample=${1:-/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav}
exec "$here/build/orvo-speech-transcriber" transcribe --locale en-US --input "$sample"
