#!/usr/bin/python3
"""Builds the Debian package and runs `check` from where it installs.

Usage: deb_package_test.py BUILD_DIR SCHEMA_DIR with-man-page|without-man-page \
           with-vosk|without-vosk VOSK_SOURCES_JSON

Runs `cpack -G DEB` for BUILD_DIR into a scratch folder, then checks:
  * the package's name, and that its Depends name the Debian package of
    every shared library the binary and its modules need (ICU,
    libcurl, libarchive, PocketSphinx; FFmpeg and OpenFst through the
    modules) and
    pocketsphinx-en-us;
  * that `dpkg-deb -x` gives the binary, the media and graph modules, the protocol
    document, the schemas, the example clients and (when built) the man
    page;
  * that <root>/usr/bin/orvo-speech-transcriber check writes one valid
    check record, exit status 0, nothing on standard error, and that a
    transcription of a LibriVox sample (when pocketsphinx-testdata is
    installed) ends in a done record: the binary finds the module where
    the package puts it;
  * with-vosk: that the package and the prefix hold libvosk.so beside the
    media module and the en-US Vosk model folder under
    share/orvo-speech-transcriber/models/, every file as VOSK_SOURCES_JSON
    pins it, and its static graph and word list as their record gives
    them; without-vosk (the build found neither under /usr/local): that
    this machine has neither there either, so that a build configured
    before scripts/setup.sh put them in place cannot pass unnoticed;
  * that `cmake --install --prefix` puts the same files under a prefix.
"""

import gzip
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import validate_lines  # noqa: E402

NAME = "orvo-speech-transcriber"
# Libraries the binary and the modules it loads are made of; each must be
# a dependency of the package.
LINKED_FAMILIES = ["libavformat", "libavcodec", "libswresample", "libavutil",
                   "libicu", "libcurl", "libarchive", "libpocketsphinx", "libfst"]
MEDIA_MODULE = "lib/orvo-speech-transcriber/orvo-speech-transcriber-media.so"
# Composes a downloaded Vosk model's static graph (Debian's OpenFst).
GRAPH_MODULE = "lib/orvo-speech-transcriber/orvo-speech-transcriber-graph.so"
LIBRIVOX_SAMPLE = ("/usr/share/pocketsphinx/test/data/librivox/"
                   "sense_and_sensibility_01_austen_64kb-0880.wav")
INSTALLED = [
    "bin/orvo-speech-transcriber",
    MEDIA_MODULE,
    GRAPH_MODULE,
    "share/doc/orvo-speech-transcriber/protocol.md",
    "share/doc/orvo-speech-transcriber/examples/node/client.js",
    "share/doc/orvo-speech-transcriber/examples/python/client.py",
] + [f"share/orvo-speech-transcriber/schema/{kind}.schema.json"
     for kind in validate_lines.KINDS]
MAN_PAGE = "share/man/man1/orvo-speech-transcriber.1.gz"
VOSK_LIBRARY = "lib/orvo-speech-transcriber/libvosk.so"
VOSK_MODEL = "share/orvo-speech-transcriber/models/vosk-model-small-en-us-0.15"
STATIC_GRAPH_RECORD = "graph/HCLG.sources.json"
STATIC_GRAPH_FILES = ("graph/HCLG.fst", "graph/words.txt")
# Where scripts/setup.sh puts them, and the build takes them from.
VOSK_SOURCE_PREFIX = pathlib.Path("/usr/local")


class Failure(Exception):
    pass


def run(command, **options):
    done = subprocess.run(command, capture_output=True, **options)
    if done.returncode != 0:
        raise Failure(f"{command} exited with {done.returncode}:\n"
                      f"{done.stdout.decode(errors='replace')}"
                      f"{done.stderr.decode(errors='replace')}")
    return done.stdout.decode()


def owning_packages(binary):
    """{soname: Debian package} for the shared libraries `binary` needs."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                        run(["readelf", "-d", str(binary)]))
    listing = run(["ldd", str(binary)])
    paths = dict(re.findall(r"^\s*(\S+) => (/\S+)", listing, re.M))
    # The dynamic loader itself is listed by its path only.
    paths.update({os.path.basename(path): path
                  for path in re.findall(r"^\s*(/\S+) \(0x", listing, re.M)})
    owners = {}
    for soname in needed:
        if soname not in paths:
            raise Failure(f"ldd does not find {soname} for {binary}")
        real = os.path.realpath(paths[soname])
        found = None
        # /lib is /usr/lib on Debian 12; dpkg knows each file under one name.
        candidates = []
        for path in (paths[soname], real):
            candidates += [path, path[4:] if path.startswith("/usr/") else "/usr" + path]
        for path in candidates:
            query = subprocess.run(["dpkg", "-S", path], capture_output=True)
            if query.returncode == 0:
                found = query.stdout.decode().split(":")[0].strip()
                break
        if found is None:
            raise Failure(f"no Debian package holds {soname} ({real})")
        owners[soname] = found
    return owners


def check_files(root, with_man_page, where):
    for relative in INSTALLED + ([MAN_PAGE] if with_man_page else []):
        if not (root / relative).is_file():
            raise Failure(f"{where} lacks {relative}")
    if not os.access(root / INSTALLED[0], os.X_OK):
        raise Failure(f"{where}: {INSTALLED[0]} is not executable")
    if with_man_page:
        page = gzip.decompress((root / MAN_PAGE).read_bytes()).decode()
        if '.TH "ORVO-SPEECH-TRANSCRIBER" "1"' not in page or "\\[u2026]" not in page:
            raise Failure(f"{where}: the man page lacks its title or its ellipses")
        if "\\&..." in page:
            raise Failure(f"{where}: the man page spells an ellipsis as three dots")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_vosk_files(root, pins, where):
    """The runtime and every pinned file of the model, as pinned."""
    library = root / VOSK_LIBRARY
    if not library.is_file():
        raise Failure(f"{where} lacks {VOSK_LIBRARY}")
    if sha256_of(library) != pins["runtime"]["library"]["sha256"]:
        raise Failure(f"{where}: {VOSK_LIBRARY} differs from its pinned SHA-256")
    model = next(m for m in pins["models"] if m["name"] == pathlib.Path(VOSK_MODEL).name)
    for f in model["files"]:
        path = root / VOSK_MODEL / f["path"]
        if not path.is_file():
            raise Failure(f"{where} lacks {VOSK_MODEL}/{f['path']}")
        if path.stat().st_size != f["size"] or sha256_of(path) != f["sha256"]:
            raise Failure(f"{where}: {VOSK_MODEL}/{f['path']} differs from its pin")
    # The static graph scripts/setup-vosk.py composed, with its word list,
    # as its record gives them.
    record = root / VOSK_MODEL / STATIC_GRAPH_RECORD
    if not record.is_file():
        raise Failure(f"{where} lacks {VOSK_MODEL}/{STATIC_GRAPH_RECORD}")
    recorded = json.loads(record.read_text(encoding="utf-8"))
    for relative in STATIC_GRAPH_FILES:
        path = root / VOSK_MODEL / relative
        if not path.is_file() or sha256_of(path) != recorded.get(relative):
            raise Failure(f"{where}: {VOSK_MODEL}/{relative} is missing or not the one recorded")


def check_no_vosk_files(root, where):
    """Built without them: neither may this machine have them."""
    present = [str(VOSK_SOURCE_PREFIX / p) for p in (VOSK_LIBRARY, VOSK_MODEL)
               if (VOSK_SOURCE_PREFIX / p).exists()]
    if present:
        raise Failure(f"the build was configured without the Vosk runtime and "
                      f"model, but this machine has {present}: configure again")
    for relative in (VOSK_LIBRARY, VOSK_MODEL):
        if (root / relative).exists():
            raise Failure(f"{where} holds {relative} although the build has none")


def installed_binary_environment(scratch):
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
           "HOME": str(scratch / "home"),
           "XDG_DATA_HOME": str(scratch / "data"),
           "XDG_CONFIG_HOME": str(scratch / "config")}
    # A sanitizer build keeps the options its test run was given.
    env.update({key: value for key, value in os.environ.items()
                if key.endswith("SAN_OPTIONS")})
    return env


def check_installed_binary(binary, schema_dir, scratch):
    env = installed_binary_environment(scratch)
    done = subprocess.run([str(binary), "check"], capture_output=True, env=env,
                          stdin=subprocess.DEVNULL)
    if done.stderr:
        raise Failure(f"check wrote to standard error: {done.stderr!r}")
    problems = validate_lines.check_output(
        done.stdout, validate_lines.load_validators(schema_dir), run=True,
        exit_status=done.returncode)
    if problems or len(done.stdout.splitlines()) != 1:
        raise Failure(f"check gave {done.stdout!r}, exit status "
                      f"{done.returncode}: {problems}")
    record = json.loads(done.stdout)
    if record["engine"] != "vosk-pocketsphinx" or "en-US" not in record["installedLocales"]:
        raise Failure(f"the installed binary does not see Debian's en-US model: "
                      f"{record}")


def check_installed_transcription(binary, scratch):
    if not os.path.isfile(LIBRIVOX_SAMPLE):
        return
    done = subprocess.run([str(binary), "transcribe", "--locale", "en-US",
                           "--input", LIBRIVOX_SAMPLE],
                          capture_output=True, env=installed_binary_environment(scratch),
                          stdin=subprocess.DEVNULL)
    lines = done.stdout.decode(errors="replace").splitlines()
    last = json.loads(lines[-1]) if lines else {}
    if done.returncode != 0 or done.stderr or last.get("type") != "done":
        raise Failure(f"the installed binary did not transcribe {LIBRIVOX_SAMPLE}: "
                      f"exit status {done.returncode}, output {done.stdout!r}, "
                      f"standard error {done.stderr!r}")


def main(argv):
    if (len(argv) != 6 or argv[3] not in ("with-man-page", "without-man-page")
            or argv[4] not in ("with-vosk", "without-vosk")):
        print(__doc__, file=sys.stderr)
        return 2
    build_dir, schema_dir = pathlib.Path(argv[1]), argv[2]
    with_man_page = argv[3] == "with-man-page"
    with_vosk = argv[4] == "with-vosk"
    vosk_pins = json.loads(pathlib.Path(argv[5]).read_text(encoding="utf-8"))

    def check_vosk(root, where):
        if with_vosk:
            check_vosk_files(root, vosk_pins, where)
        else:
            check_no_vosk_files(root, where)
    try:
        with tempfile.TemporaryDirectory(prefix="orvo-deb-") as tmp:
            scratch = pathlib.Path(tmp)
            run(["cpack", "-G", "DEB", "-B", str(scratch / "out")], cwd=build_dir)
            debs = sorted((scratch / "out").glob("*.deb"))
            if len(debs) != 1:
                raise Failure(f"cpack made {debs}, not one .deb")
            deb = debs[0]

            package = run(["dpkg-deb", "--field", str(deb), "Package"]).strip()
            depends = run(["dpkg-deb", "--field", str(deb), "Depends"])
            names = {re.split(r"[\s(]", d.strip())[0] for d in depends.split(",")}
            if package != NAME:
                raise Failure(f"package name {package!r}")
            if "pocketsphinx-en-us" not in names:
                raise Failure(f"Depends lacks pocketsphinx-en-us: {depends}")

            root = scratch / "root"
            run(["dpkg-deb", "-x", str(deb), str(root)])
            check_files(root / "usr", with_man_page, "the package")
            check_vosk(root / "usr", "the package")
            binary = root / "usr" / INSTALLED[0]
            owners = owning_packages(binary)
            owners.update(owning_packages(root / "usr" / MEDIA_MODULE))
            owners.update(owning_packages(root / "usr" / GRAPH_MODULE))
            missing = {so: pkg for so, pkg in owners.items() if pkg not in names}
            if missing:
                raise Failure(f"Depends ({depends.strip()}) lacks the packages of "
                              f"linked libraries {missing}")
            for family in LINKED_FAMILIES:
                if not any(so.startswith(family) for so in owners):
                    raise Failure(f"neither the binary nor its modules link "
                                  f"{family}: {sorted(owners)}")
            check_installed_binary(binary, schema_dir, scratch)
            check_installed_transcription(binary, scratch)

            prefix = scratch / "prefix"
            run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)])
            check_files(prefix, with_man_page, "cmake --install")
            check_vosk(prefix, "cmake --install")
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print(f"ok: {deb.name} ({'with' if with_vosk else 'without'} the Vosk runtime "
          f"and model), Depends: {depends.strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
