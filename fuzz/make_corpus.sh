#!/usr/bin/env bash
# Writes the fuzz targets' seed corpora into <dir>/<target>/ (default
# build-fuzz/corpus). Idempotent: a seed that exists is kept, so the
# corpora can grow from run to run.
# Usage: fuzz/make_corpus.sh [dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build-fuzz/corpus}
mkdir -p "$out"/{args,json_writer,locale,catalog,media}

# seed TARGET NAME: writes standard input to the seed unless it exists.
seed() {
  local file="$out/$1/seed-$2"
  if [[ -e $file ]]; then cat >/dev/null; else cat >"$file"; fi
}

# --- args: NUL-separated arguments, then two bytes choosing the world
# (low byte first; see fuzz_args.cc).
printf 'prog\0check\0\0\0'                                       | seed args check
printf 'prog\0check\0\1\0'                                       | seed args check-old-os
printf 'prog\0transcribe\0--input\0a.wav\0\0\0'                  | seed args missing-file
printf 'prog\0transcribe\0-i\0a.wav\0-l\0zh_CN\0\x0c\x00'        | seed args preparing
printf 'prog\0transcribe\0--input\0/tmp/x y.wav\0--locale\0 en_US \0\x6c\x02' | seed args locale-echo
printf 'prog\0transcribe\0--input\0a.wav\0\x04\x01'              | seed args unsupported
printf 'prog\0transcribe\0--input\0\0\0\0'                       | seed args empty-input
printf 'prog\0transcribe\0--input\0--locale\0en-US\0\0\0'        | seed args input-is-option
printf 'prog\0--input\0a.wav\0\0\0'                              | seed args option-as-command
printf 'prog\0Check\0\0\0'                                       | seed args wrong-case
printf 'prog\0transcribe\0--input\0\xff\xfe.wav\0--locale\0\xc3\0\x0c\x00' | seed args bad-utf8
printf 'prog\0transcribe\0--input\0a\nb.wav\0\x0c\x04\0\0\0\0\0\0\xf8\x7f' | seed args nan-duration

# --- json_writer: structured bytes (see fuzz_json_writer.cc); a few
# starting points, libFuzzer finds the rest.
printf '\x01\x04type\\ error\\ \x02code\\ \x02'   | seed json_writer texts
printf '\x01\x03a/b\\ \x03\x00\x00\x00\x00\x00\x00\xf8\x7f\x05' | seed json_writer double
printf '\x01\x02segments\\ \x07\x01\x02\x03\x01'  | seed json_writer objects

# --- locale: two identifiers, then the choice's inputs (see fuzz_locale.cc).
printf 'zh_Hans_CN\\ ZH-cn\\ \x01 zh_CN \\ \x02en_US\\ zh_CN\\ zh_HK\\ ' | seed locale basic
printf 'AUTO\n\\ auto\\ \x01\x02-\\ \x01de\\ \x02\x03' | seed locale auto
printf '\xc4\xb0stanbul\\ i\xcc\x87\\ \x00\x03\x02\x01\x00\x01' | seed locale unicode

# --- catalog: each built-in entry as a document of its own, and the
# other shapes the reader accepts.
/usr/bin/python3 - "$here/src/platform/linux/models/builtin_catalog.json" "$out/catalog" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
for i, entry in enumerate(doc.get("models", [])[:12]):
    path = os.path.join(sys.argv[2], "seed-builtin-%02d" % i)
    if not os.path.exists(path):
        # Keep the seeds small: a few files of each entry.
        if "files" in entry:
            entry = dict(entry, files=entry["files"][:6])
        with open(path, "w") as f:
            json.dump({"includeBuiltin": i % 2 == 0, "models": [entry]}, f)
PY
hex=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
cat <<EOT | seed catalog archive
[{"locale":"en_GB","url":"https://127.0.0.1/m.tar.gz","sha256":"$hex","size":123,
  "acousticModel":"m/am","languageModel":"m/x.lm.bin","dictionary":"m/x.dic",
  "connectTimeoutSeconds":5,"maxUnpackedBytes":1048576,"sampleRate":16000}]
EOT
cat <<EOT | seed catalog parts
{"includeBuiltin":false,"lowSpeedTimeoutSeconds":10,"models":[{"locale":"zh-CN",
 "files":[{"path":"am/mdef","url":"http://127.0.0.1/mdef","sha256":"$hex","size":1},
  {"path":"am/means.0","url":"file:///tmp/a","sha256":"${hex^^}","concatenateInto":"am/means","partIndex":0},
  {"path":"am/means.1","url":"file:///tmp/b","sha256":"$hex","concatenateInto":"am/means","partIndex":1},
  {"path":"lm.gz","url":"https://127.0.0.1/lm.gz","sha256":"$hex","gzip":true,"installAs":"zh.lm"},
  {"path":"zh.dic","url":"https://127.0.0.1/zh.dic","sha256":"$hex"}],
 "acousticModel":"am","languageModel":"zh.lm","dictionary":"zh.dic"}]}
EOT
# Names next to the refused ones ("...", ".x", "x..") and URLs next to the
# refused schemes, one edit away from what the reader must skip.
cat <<EOT | seed catalog edges
{"models":[{"locale":"de","url":"https://127.0.0.1/a","sha256":"$hex",
  "acousticModel":"m/.am","languageModel":"l...","dictionary":"..d"},
 {"locale":"fr_FR","url":"FILE:///a","sha256":"${hex^^}","acousticModel":"a/.b/c",
  "languageModel":"...","dictionary":"d/x..","size":0}]}
EOT
# Sizes whose sum just fits 64 bits.
cat <<EOT | seed catalog big-sizes
[{"locale":"en","files":[{"path":"am/mdef","url":"https://127.0.0.1/a","sha256":"$hex","size":9223372036854775807},
 {"path":"x.lm","url":"https://127.0.0.1/l","sha256":"$hex","size":9223372036854775807},
 {"path":"x.dic","url":"https://127.0.0.1/d","sha256":"$hex","size":1}],
 "acousticModel":"am","languageModel":"x.lm","dictionary":"x.dic"}]
EOT
printf '{}' | seed catalog empty-object
printf '[]' | seed catalog empty-array

# --- media: tiny files of the formats callers drop on the tool.
gen() {  # gen NAME FFMPEG-ARGS... : encodes a short tone
  local name=$1; shift
  local file="$out/media/seed-$name"
  [[ -e $file ]] && return 0
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i "sine=frequency=440:duration=0.1:sample_rate=8000" \
    -fflags +bitexact -map_metadata -1 "$@" "$file.tmp"
  mv "$file.tmp" "$file"
}
gen wav      -ar 8000 -c:a pcm_s16le -f wav
gen wav-u8   -ar 11025 -ac 2 -c:a pcm_u8 -t 0.03 -f wav
gen wav-ulaw -c:a pcm_mulaw -f wav
gen wav-adpcm -c:a adpcm_ima_wav -f wav
gen mp3      -c:a libmp3lame -b:a 8k -f mp3
gen ogg      -ar 16000 -c:a libvorbis -q:a 0 -t 0.05 -f ogg
gen opus     -ar 48000 -c:a libopus -b:a 6k -f ogg
gen m4a      -c:a aac -b:a 8k -f ipod
gen webm     -ar 48000 -c:a libopus -b:a 6k -f webm
gen aiff     -c:a pcm_s16be -t 0.05 -f aiff
gen wavpack  -c:a wavpack -f wv
gen mkv-alac -c:a alac -f matroska
if [[ ! -e $out/media/seed-video-only ]]; then
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=16x16:rate=1:duration=1" \
    -fflags +bitexact -map_metadata -1 -c:v mjpeg -f matroska "$out/media/seed-video-only.tmp"
  mv "$out/media/seed-video-only.tmp" "$out/media/seed-video-only"
fi
# sox writes FLAC without FFmpeg's 8 KiB padding block.
if [[ ! -e $out/media/seed-flac ]]; then
  sox -n -r 8000 -c 1 -b 16 -t flac "$out/media/seed-flac.tmp" synth 0.1 sine 440
  mv "$out/media/seed-flac.tmp" "$out/media/seed-flac"
fi
if [[ ! -e $out/media/seed-sox-au ]]; then
  sox -n -r 8000 -c 1 -b 8 -e mu-law -t au "$out/media/seed-sox-au.tmp" synth 0.05 sine 300
  mv "$out/media/seed-sox-au.tmp" "$out/media/seed-sox-au"
fi
# WAV headers that claim absurd rates, channel counts and sizes.
/usr/bin/python3 - "$out/media" <<'PY'
import os, struct, sys
def wav(rate, channels, bits, data_size, payload, fmt=1):
    align = max(1, channels * bits // 8) & 0xFFFF
    fmt_chunk = struct.pack("<HHIIHH", fmt, channels, rate,
                            (rate * align) & 0xFFFFFFFF, align, bits)
    body = (b"WAVEfmt " + struct.pack("<I", len(fmt_chunk)) + fmt_chunk +
            b"data" + struct.pack("<I", data_size) + payload)
    return b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + body
seeds = {
    "wav-huge-rate": wav(0xFFFFFFFF, 1, 16, 0xFFFFFFFF, b"\x01\x02" * 200),
    "wav-many-channels": wav(8000, 0xFFFF, 16, 0xFFFFFFFF, b"\x01\x02" * 200),
    "wav-zero-rate": wav(0, 1, 16, 400, b"\x01\x02" * 200),
    "wav-float-nan": wav(192000, 3, 64, 0x7FFFFFFF, struct.pack("<d", float("nan")) * 50, fmt=3),
}
for name, data in seeds.items():
    path = os.path.join(sys.argv[1], "seed-" + name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)
PY
# A header with no data, and a file cut short.
[[ -e $out/media/seed-header-only ]] || head -c 44 "$out/media/seed-wav" >"$out/media/seed-header-only"
[[ -e $out/media/seed-cut-mp3 ]] || head -c 300 "$out/media/seed-mp3" >"$out/media/seed-cut-mp3"
