#!/usr/bin/env bash
# Sets everything up, builds and runs the test suite.
# Usage: scripts/test.sh [release|asan|tsan]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-release}
"$here/scripts/build.sh" "$mode"
case "$mode" in
  release) dir=${BUILD_DIR:-$here/build}; select=() ;;
  asan) dir=${BUILD_DIR:-$here/build-asan}; select=() ;;
  # ThreadSanitizer: every suite but the slow end-to-end and packaging ones.
  tsan) dir=${BUILD_DIR:-$here/build-tsan}; select=(-LE 'e2e|package|bench') ;;
esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 600 "${select[@]}"
