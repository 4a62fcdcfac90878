#!/usr/bin/env bash
# Benchmark: orvo-speech-transcriber against Debian's pocketsphinx_continuous
# (same model, same audio) on long inputs built from the LibriVox samples.
#
# Usage: bench/run.sh [--quick] [--grid] [--bin PATH] [--out DIR] [--no-save]
#   --quick    7 s and 150 s inputs only, one run each (a smoke run)
#   --grid     also measure the decoder-settings grid with the peer
#   --bin      the tool to measure (default: built here into build-bench/)
#   --out      output folder (default: out/bench/)
#   --no-save  a full run normally copies its results to bench/RESULTS.md
# Everything else is passed on to bench/bench.py (see --help there).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

bin=""
pass=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --bin=*) bin=${1#--bin=}; shift ;;
    -h|--help) exec /usr/bin/python3 "$here/bench/bench.py" --help ;;
    *) pass+=("$1"); shift ;;
  esac
done

# Debian packages, including the benchmark group (peer, sclite, hyperfine,
# gnuplot, GNU time).
"$here/scripts/setup.sh"

if [[ -z "$bin" ]]; then
  dir=${BUILD_DIR:-$here/build-bench}
  generator=()
  if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  cmake -S "$here" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DORVO_SANITIZE= >/dev/null
  cmake --build "$dir" --parallel "$(nproc)" --target orvo-speech-transcriber >/dev/null
  bin=$dir/orvo-speech-transcriber
fi

exec /usr/bin/python3 "$here/bench/bench.py" --bin "$bin" "${pass[@]}"
