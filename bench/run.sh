#!/usr/bin/env bash
# Benchmark: orvo-speech-transcriber against Debian's pocketsphinx_continuous:
# word error rate on the dev set of real recordings, and speed and memory on
# long inputs built from the LibriVox samples.
#
# Usage: bench/run.sh [--quick|--dev] [--grid] [--bin PATH] [--baseline-rev REV]
#                     [--out DIR] [--no-save]
#   (none)     the full run, about 40 minutes on 15 cores
#   --quick    7 s and 150 s inputs one run each, a tenth of the dev set
#              (a smoke run of a few minutes)
#   --dev      the dev-set word error rate only
#   --grid     also measure the decoder-settings grid with the peer
#   --bin      the tool to measure (default: built here into build-bench/)
#   --baseline-rev REV
#              also build the tool at git revision REV (into out/baseline-REV/)
#              and run it on the short input and `check` alongside, to compare
#              with the tool as it was
#   --out      output folder (default: out/bench/)
#   --no-save  a full run normally copies its results to bench/RESULTS.md
# Everything else is passed on to bench/bench.py (see --help there).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

bin=""
baseline_rev=""
pass=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --bin=*) bin=${1#--bin=}; shift ;;
    --baseline-rev) baseline_rev=$2; shift 2 ;;
    --baseline-rev=*) baseline_rev=${1#--baseline-rev=}; shift ;;
    -h|--help) exec /usr/bin/python3 "$here/bench/bench.py" --help ;;
    *) pass+=("$1"); shift ;;
  esac
done

# Debian packages, including the benchmark group (peer, sclite, hyperfine,
# gnuplot, GNU time).
"$here/scripts/setup.sh"

# build_tool SOURCE BUILD: a Release build of the tool from SOURCE in BUILD.
build_tool() {
  local generator=()
  if [[ ! -f "$2/CMakeCache.txt" ]] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  cmake -S "$1" -B "$2" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DORVO_SANITIZE= >/dev/null
  cmake --build "$2" --parallel "$(nproc)" --target orvo-speech-transcriber >/dev/null
}

if [[ -z "$bin" ]]; then
  dir=${BUILD_DIR:-$here/build-bench}
  build_tool "$here" "$dir"
  bin=$dir/orvo-speech-transcriber
fi

if [[ -n "$baseline_rev" ]]; then
  rev=$(git -C "$here" rev-parse --short "$baseline_rev^{commit}")
  src=$here/out/baseline-$rev/src
  if [[ ! -f "$src/CMakeLists.txt" ]]; then
    rm -rf "$src" && mkdir -p "$src"
    git -C "$here" archive "$rev" | tar -x -C "$src"
  fi
  dir=$here/out/baseline-$rev/build
  build_tool "$src" "$dir"
  pass+=(--baseline "$dir/orvo-speech-transcriber" --baseline-rev "$rev")
fi

exec /usr/bin/python3 "$here/bench/bench.py" --bin "$bin" "${pass[@]}"
