#!/usr/bin/env bash
# Installs the Debian packages listed in deps/debian-packages.txt that are
# not installed yet (extra list files may be named as arguments), then the
# en-US recogniser's library and model (scripts/setup-vosk.py).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lists=("$here/deps/debian-packages.txt" "$@")

wanted=()
for list in "${lists[@]}"; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    wanted+=("$pkg")
  done <"$list"
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

/usr/bin/python3 "$here/scripts/setup-vosk.py"
