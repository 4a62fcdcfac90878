#!/usr/bin/python3
"""Checks that builtin_catalog.json is what import_model_sources.py makes of
the pinned sources in deps/, so that the compiled-in catalogue never drifts
from the pins.

Usage: builtin_catalog_test.py SOURCE_DIR
"""
import difflib
import pathlib
import subprocess
import sys


def main(argv):
    root = pathlib.Path(argv[1])
    models = root / "src/platform/linux/models"
    made = subprocess.run(
        ["/usr/bin/python3", str(models / "import_model_sources.py"),
         str(root / "deps/model-sources.json"), str(root / "deps/vosk-sources.json")],
        capture_output=True, text=True, check=True).stdout
    committed = (models / "builtin_catalog.json").read_text(encoding="utf-8")
    if made != committed:
        diff = difflib.unified_diff(committed.splitlines(), made.splitlines(),
                                    "builtin_catalog.json", "generated", lineterm="")
        print("\n".join(list(diff)[:60]))
        print("FAILED: builtin_catalog.json differs from the generated catalogue")
        return 1
    print("ok: builtin_catalog.json matches the pinned sources")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
