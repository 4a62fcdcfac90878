#!/usr/bin/python3
"""Regenerates builtin_catalog.json from the pinned model-sources lists.

Usage: import_model_sources.py MODEL_SOURCES.json VOSK_SOURCES.json \
           > builtin_catalog.json
(the repository's lists are deps/model-sources.json and
deps/vosk-sources.json)

From the PocketSphinx list it keeps what installation needs (locale, the
three parts, every file with its URL, size, SHA-256 and how it is joined
and decompressed) and the provenance (source, licence) that goes into each
model's manifest; each model is named after its source repository.

From the Vosk list it takes every model that is not marked optional: the
upstream zip (URL, size, SHA-256), the folder the model sits in inside it,
and the size and SHA-256 of every file of the model, checked after
unpacking. A Vosk model replaces the PocketSphinx entry of its locale in
place, so that a locale appears once.
"""
import json
import sys

FILE_KEYS = ("path", "url", "sha256", "size", "gzip", "installAs",
             "concatenateInto", "partIndex")
PINNED_KEYS = ("path", "size", "sha256")


def convert_pocketsphinx(model):
    files = []
    for f in model["files"]:
        entry = {k: f[k] for k in FILE_KEYS if k in f}
        if not entry.get("gzip"):
            entry.pop("gzip", None)
        files.append(entry)
    return {
        "locale": model["locale"],
        "name": model["source"].rsplit("/", 1)[-1],
        "source": "https://github.com/%s/tree/%s" % (model["source"],
                                                    model["commit"]),
        "license": model.get("license", ""),
        "acousticModel": model["acousticModel"],
        "languageModel": model["languageModel"],
        "dictionary": model["dictionary"],
        "sampleRate": model["sampleRateHz"],
        "files": files,
    }


def convert_vosk(model):
    upstream = model["upstream"]
    return {
        "locale": model["locale"],
        "engine": "vosk",
        "name": model["name"],
        "source": upstream["url"],
        "license": model.get("license", ""),
        "sampleRate": model["sampleRateHz"],
        "url": upstream["url"],
        "sha256": upstream["sha256"],
        "size": upstream["size"],
        "modelFolder": upstream["topFolder"],
        "modelFiles": [{k: f[k] for k in PINNED_KEYS} for f in model["files"]],
    }


def convert(sources, vosk_sources=None):
    models = [convert_pocketsphinx(m) for m in sources["models"]]
    for model in (vosk_sources or {}).get("models", []):
        if model.get("optional"):
            continue
        entry = convert_vosk(model)
        same = [i for i, m in enumerate(models)
                if m["locale"].lower() == entry["locale"].lower()]
        if same:
            models[same[0]] = entry
        else:
            models.append(entry)
    return {"includeBuiltin": True, "models": models}


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        sources = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        vosk_sources = json.load(f)
    json.dump(convert(sources, vosk_sources), sys.stdout, ensure_ascii=False,
              indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
