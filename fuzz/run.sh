#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz, writes their seed corpora and
# runs every target for the same time, all at once. Exits non-zero when any
# target found a crash, a leak, a timeout or an out-of-memory input; the
# inputs are kept in build-fuzz/artifacts/, the logs in build-fuzz/logs/.
#
# Usage: fuzz/run.sh [seconds-per-target]      (default 30; CI uses 30)
# Environment: FUZZ_TARGETS="args media" runs only those targets;
# BUILD_DIR overrides the build folder.
#
# Replaying an artifact: build-fuzz/fuzz/fuzz_<target> <artifact>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
dir=${BUILD_DIR:-$here/build-fuzz}
# shellcheck disable=SC2206  # a space-separated list
targets=(${FUZZ_TARGETS:-args json_writer locale catalog media})

cmake -S "$here" -B "$dir" -G Ninja -Wno-dev \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORVO_SANITIZE=address -DORVO_FUZZ=ON -DORVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target orvo_fuzzers

"$here/fuzz/make_corpus.sh" "$dir/corpus"
mkdir -p "$dir/artifacts" "$dir/logs"
# fuzz_media writes each input to a file here; a crashed run leaves its file.
rm -rf "$dir/fuzz-tmp" && mkdir -p "$dir/fuzz-tmp"
export ORVO_FUZZ_TMPDIR=$dir/fuzz-tmp

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/fuzz/lsan.supp:print_suppressions=0}

declare -A pids
for t in "${targets[@]}"; do
  extra=()
  [[ -f $here/fuzz/$t.dict ]] && extra+=("-dict=$here/fuzz/$t.dict")
  "$dir/fuzz/fuzz_$t" "${extra[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
    "$dir/corpus/$t" >"$dir/logs/$t.log" 2>&1 &
  pids[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$t.log")
    echo "fuzz_$t: ok (${runs:-?} runs in ${seconds}s)"
  else
    failed+=("$t")
    echo "fuzz_$t: FAILED, log $dir/logs/$t.log"
    grep -E 'ERROR:|check failed|detail:|SUMMARY|Test unit written| in orvo::| in LLVMFuzzerTestOneInput' \
      "$dir/logs/$t.log" | head -40 | sed 's/^/  /'
    echo "  replay: $dir/fuzz/fuzz_$t <artifact>"
  fi
done
if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $dir/artifacts/)"
  exit 1
fi
echo "fuzzing: all ${#targets[@]} targets clean"
