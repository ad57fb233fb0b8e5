"""Fetches the C sources of the Python parser into a build cache.

The tree-sitter runtime and the tree-sitter-python grammar come from their source distributions on
PyPI, pinned by version and sha256. They are unpacked into CACHE/tree-sitter/ and
CACHE/tree-sitter-python/, where cmake/parser.cmake compiles them. Nothing here is committed.

Usage: fetch_parser_sources.py CACHE_DIR

Idempotent: a stamp file records what was unpacked; a second run with the same pins does nothing.
"""

from __future__ import annotations

import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

# The runtime's ABI range must include the grammar's ABI; both are checked after unpacking.
# tree-sitter 0.24.0 bundles the core library at ABI 14 (compatible back to 13); the grammar
# 0.23.6 is generated at ABI 14. (The grammar's 0.25.0 sdist leaves out scanner.c.)
PINS = {
    "tree-sitter": ("0.24.0", "abd95af65ca2f4f7eca356343391ed669e764f37748b5352946f00f7fc78e734"),
    "tree-sitter-python": ("0.23.6", "354bfa0a2f9217431764a631516f85173e9711af2c13dbd796a8815acfe505d9"),
}

# Files that must exist after unpacking, relative to the cache directory.
REQUIRED = [
    "tree-sitter/tree_sitter/core/lib/src/lib.c",
    "tree-sitter/tree_sitter/core/lib/include/tree_sitter/api.h",
    "tree-sitter-python/src/parser.c",
    "tree-sitter-python/src/scanner.c",
    "tree-sitter-python/src/tree_sitter/parser.h",
]

# Headers a generated grammar includes as "tree_sitter/<name>"; the grammar's sdist does not ship
# them, the runtime carries the matching versions.
GRAMMAR_HEADERS = ["parser.h", "array.h", "alloc.h"]


def log(msg: str) -> None:
    print(f"fetch_parser_sources: {msg}", file=sys.stderr)


def stamp_text() -> str:
    return "patch: t-strings\n" + "".join(f"{name}=={ver} sha256:{digest}\n" for name, (ver, digest) in sorted(PINS.items()))


def sha256_of(path: Path) -> str:
    h = hashlib.sha256()
    with path.open("rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


def download(dest: Path) -> dict[str, Path]:
    reqs = dest / "requirements.txt"
    reqs.write_text("".join(f"{name}=={ver} --hash=sha256:{digest}\n" for name, (ver, digest) in PINS.items()))
    cmd = [
        sys.executable, "-m", "pip", "download", "--quiet", "--quiet", "--disable-pip-version-check",
        "--no-binary", ":all:", "--no-deps", "--require-hashes", "-r", str(reqs), "-d", str(dest),
    ]
    if subprocess.run(cmd).returncode != 0:
        raise SystemExit("fetch_parser_sources: pip could not download the pinned parser sources (see above)")
    found: dict[str, Path] = {}
    for name, (ver, digest) in PINS.items():
        stem = re.sub(r"[-_.]+", "[-_.]", name)
        matches = [p for p in dest.iterdir() if re.fullmatch(rf"{stem}-{re.escape(ver)}\.tar\.gz", p.name, re.I)]
        if len(matches) != 1:
            raise SystemExit(f"fetch_parser_sources: no source distribution of {name} {ver} was downloaded")
        got = sha256_of(matches[0])
        if got != digest:
            raise SystemExit(f"fetch_parser_sources: {matches[0].name}: sha256 {got} does not match the pin {digest}")
        found[name] = matches[0]
    return found


def unpack(archive: Path, target: Path) -> None:
    """Unpacks the archive's single top directory as `target`, refusing entries that leave it."""
    staging = target.with_name(target.name + ".tmp")
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir(parents=True)
    with tarfile.open(archive, "r:gz") as tar:
        tar.extractall(staging, filter="data")
    tops = list(staging.iterdir())
    if len(tops) != 1 or not tops[0].is_dir():
        raise SystemExit(f"fetch_parser_sources: {archive.name}: expected one top directory")
    shutil.rmtree(target, ignore_errors=True)
    tops[0].rename(target)
    staging.rmdir()


def abi_of(path: Path, pattern: str) -> int:
    m = re.search(pattern, path.read_text(encoding="utf-8", errors="replace"), re.M)
    if not m:
        raise SystemExit(f"fetch_parser_sources: no ABI version found in {path}")
    return int(m.group(1))


# The grammar's scanner predates template strings (t"..."): it must take `t` as a prefix letter
# that, like `f`, opens a string with replacement fields.
SCANNER_PATCH = (
    "if (lexer->lookahead == 'f' || lexer->lookahead == 'F') {",
    "if (lexer->lookahead == 'f' || lexer->lookahead == 'F' || lexer->lookahead == 't' || lexer->lookahead == 'T') {",
)


def patch_scanner(cache: Path) -> None:
    scanner = cache / "tree-sitter-python/src/scanner.c"
    text = scanner.read_text(encoding="utf-8")
    old, new = SCANNER_PATCH
    if text.count(old) != 1:
        raise SystemExit(f"fetch_parser_sources: {scanner}: the prefix test to patch was not found exactly once")
    scanner.write_text(text.replace(old, new), encoding="utf-8")


def check_abi(cache: Path) -> None:
    api = cache / "tree-sitter/tree_sitter/core/lib/include/tree_sitter/api.h"
    newest = abi_of(api, r"^#define TREE_SITTER_LANGUAGE_VERSION (\d+)")
    oldest = abi_of(api, r"^#define TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION (\d+)")
    grammar = abi_of(cache / "tree-sitter-python/src/parser.c", r"^#define LANGUAGE_VERSION (\d+)")
    if not oldest <= grammar <= newest:
        raise SystemExit(
            f"fetch_parser_sources: the grammar's ABI {grammar} is outside the runtime's range {oldest}..{newest}")


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    cache = Path(argv[1]).expanduser().resolve()
    cache.mkdir(parents=True, exist_ok=True)
    # Several worktrees share the cache; one fetch at a time.
    with (cache / ".lock").open("w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return fetch(cache)


def fetch(cache: Path) -> int:
    stamp = cache / ".fetched"
    if stamp.is_file() and stamp.read_text() == stamp_text() and all((cache / r).is_file() for r in REQUIRED):
        return 0
    stamp.unlink(missing_ok=True)
    log(f"fetching the parser sources into {cache}")
    with tempfile.TemporaryDirectory(prefix="vornale-parser-") as tmp:
        archives = download(Path(tmp))
        unpack(archives["tree-sitter"], cache / "tree-sitter")
        unpack(archives["tree-sitter-python"], cache / "tree-sitter-python")
    runtime_src = cache / "tree-sitter/tree_sitter/core/lib/src"
    headers = cache / "tree-sitter-python/src/tree_sitter"
    headers.mkdir(exist_ok=True)
    for name in GRAMMAR_HEADERS:
        if not (headers / name).is_file():
            shutil.copyfile(runtime_src / name, headers / name)
    patch_scanner(cache)
    missing = [r for r in REQUIRED if not (cache / r).is_file()]
    if missing:
        raise SystemExit(f"fetch_parser_sources: missing after unpacking: {', '.join(missing)}")
    check_abi(cache)
    tmp_stamp = stamp.with_suffix(".tmp")
    tmp_stamp.write_text(stamp_text())
    os.replace(tmp_stamp, stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
