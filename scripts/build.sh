#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or the
# folder named by BUILD_DIR). Incremental: a second run rebuilds only what
# changed. Usage: scripts/build.sh [release|asan|tsan]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-release}
"$here/scripts/setup.sh"

case "$mode" in
  release) dir=${BUILD_DIR:-$here/build}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_SANITIZE=) ;;
  asan) dir=${BUILD_DIR:-$here/build-asan}; flags=(-DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE=address) ;;
  tsan) dir=${BUILD_DIR:-$here/build-tsan}; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_SANITIZE=thread) ;;
  *) echo "usage: $0 [release|asan|tsan]" >&2; exit 2 ;;
esac

generator=()
if [[ ! -f "$dir/CMakeCache.txt" ]] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$here" -B "$dir" "${generator[@]}" "${flags[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
