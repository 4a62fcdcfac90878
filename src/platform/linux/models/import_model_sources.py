#!/usr/bin/python3
"""Regenerates builtin_catalog.json from a pinned model-sources list.

Usage: import_model_sources.py SOURCES.json > builtin_catalog.json

Keeps what installation needs (locale, the three parts, every file with its
URL, size, SHA-256 and how it is joined and decompressed) and the
provenance (source, licence) that goes into each model's manifest.
"""
import json
import sys

FILE_KEYS = ("path", "url", "sha256", "size", "gzip", "installAs",
             "concatenateInto", "partIndex")


def convert(sources):
    models = []
    for model in sources["models"]:
        files = []
        for f in model["files"]:
            entry = {k: f[k] for k in FILE_KEYS if k in f}
            if not entry.get("gzip"):
                entry.pop("gzip", None)
            files.append(entry)
        models.append({
            "locale": model["locale"],
            "source": "https://github.com/%s/tree/%s" % (model["source"],
                                                        model["commit"]),
            "license": model.get("license", ""),
            "acousticModel": model["acousticModel"],
            "languageModel": model["languageModel"],
            "dictionary": model["dictionary"],
            "sampleRate": model["sampleRateHz"],
            "files": files,
        })
    return {"includeBuiltin": True, "models": models}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        sources = json.load(f)
    json.dump(convert(sources), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
