#!/usr/bin/env python3
"""Keeps src/ in layers: lists the includes from one folder of src/ into another and fails on one
that points up the order below (or into a folder of its own tier).

    python3 tools/check_layers.py [--quiet] [--src DIR] [--tests DIR]

Python is called from src/bridge only: elsewhere no file calls into the interpreter (imports, calls,
attribute reads through the C API or its wrappers in core/py) but core/py itself and the few files of
RUNTIME_CALLERS, which use the interpreter's own services; none of those imports the vornale package.

The C++ unit tests mirror src/: every folder under tests/cpp (but its data) is one of src/.
"""
from __future__ import annotations

import re
import sys
from collections import Counter
from pathlib import Path

# Bottom first. A folder includes its own files and the folders of lower tiers only; the folders of
# one tier do not include each other. README.md's layout table says the same in words.
LAYERS: list[tuple[str, ...]] = [
    ("core",),
    ("config",),
    ("discovery",),
    ("protocol", "query", "report"),
    ("bridge",),
    ("collect",),
    ("execution",),
    ("inspect",),
    ("pipeline",),
]

# The folders that may call into Python: the bridge, and the C API layer it is written on.
PYTHON_CALLERS = ("bridge/", "core/py/")
# Files elsewhere that call the interpreter for services of its own, never for the Python side of
# vornale or the project's code. A file that stops calling leaves the list.
RUNTIME_CALLERS: dict[str, str] = {
    "core/interrupt.cpp": "the signal module's handlers, saved and restored around a run",
    "core/lost_signal_hook.cpp": "the signal module's current handler, and the unraisable hook it stands before",
    "core/relay.cpp": "flushes sys.stdout and sys.stderr before their descriptors are relayed",
    "config/load.cpp": "flushes a sys stream before the configuration's warnings",
    "discovery/cpython_parse.cpp": "the interpreter's own parser: _ast node types, warnings caught",
    "discovery/parser_threads.cpp": "the parser threads' interpreters: atexit, warnings, the switch interval",
    "discovery/stdlib_names.cpp": "sys.stdlib_module_names",
    "query/highlight.cpp": "the tokenize module colours source text",
    "pipeline/entry.cpp": "the extension module's own InternalError type",
    "pipeline/setup.cpp": "sys.executable, the interpreter workers start",
}
PYTHON_CALL = re.compile(r"\b(py::(?:import|call|call_method|getattr|setattr)|PyObject_(?:Call|GetAttr|SetAttr|Vectorcall)\w*"
                         r"|PyImport_\w+|PyRun_\w+)\s*\(")
OWN_PACKAGE_IMPORT = re.compile(r'\b(?:py::import|PyImport_ImportModule\w*)\s*\(\s*"(vornale(?:\.[\w.]*)?)"')

SOURCE_ROOT = Path(__file__).resolve().parent.parent / "src"
TESTS_ROOT = Path(__file__).resolve().parent.parent / "tests" / "cpp"
TEST_DATA = "data"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def main(argv: list[str]) -> int:
    quiet = "--quiet" in argv
    src = Path(argv[argv.index("--src") + 1]) if "--src" in argv else SOURCE_ROOT
    # Another source tree has no tests of ours unless named.
    tests = Path(argv[argv.index("--tests") + 1]) if "--tests" in argv else TESTS_ROOT if src == SOURCE_ROOT else None
    tier = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}
    edges: Counter[tuple[str, str]] = Counter()
    errors: list[str] = []
    callers: set[str] = set()
    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file()):
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            errors.append(f"src/{rel}: a file outside every folder; put it in one")
            continue
        folder = rel.parts[0]
        if folder not in tier:
            errors.append(f"src/{folder}/ is in no layer: add it to LAYERS in tools/check_layers.py "
                          f"and to the layout table in README.md")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        errors.extend(python_calls(rel, text, callers))
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if "/" not in target or not (src / target).exists():
                continue  # a header beside the file, or not one of ours
            other = target.split("/", 1)[0]
            if other == folder:
                continue
            edges[(folder, other)] += 1
            if other not in tier:
                continue  # reported once as a folder in no layer
            if tier[other] > tier[folder]:
                errors.append(f"src/{rel}:{number}: #include \"{target}\" points up: {folder} stands below {other}")
            elif tier[other] == tier[folder]:
                errors.append(f"src/{rel}:{number}: #include \"{target}\": {folder} and {other} share a tier "
                              f"and must not include each other")
    if not quiet:
        for folders in reversed(LAYERS):
            for folder in folders:
                below = sorted((other for (source, other) in edges if source == folder),
                               key=lambda other: (-tier.get(other, -1), other))
                listed = ", ".join(f"{other} ({edges[(folder, other)]})" for other in below) or "nothing"
                print(f"{folder:>10} includes {listed}")
    for listed in sorted(set(RUNTIME_CALLERS) - callers):
        if (src / listed).is_file() or src == SOURCE_ROOT:
            errors.append(f"src/{listed} is listed in RUNTIME_CALLERS but calls nothing in Python: take it off the list")
    errors.extend(unmirrored_test_folders(src, tests))
    for error in dict.fromkeys(errors):
        print(error, file=sys.stderr)
    if errors:
        print(f"check_layers: {len(dict.fromkeys(errors))} finding(s) against the layer order or the Python "
              f"rule in tools/check_layers.py", file=sys.stderr)
        return 1
    return 0


def python_calls(rel: Path, text: str, callers: set[str]) -> list[str]:
    """The calls into Python of one file that its place does not allow; `callers` gathers the files
    of RUNTIME_CALLERS that call."""
    name = rel.as_posix()
    if name.startswith(PYTHON_CALLERS):
        return []
    out = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        for own in OWN_PACKAGE_IMPORT.finditer(code):
            out.append(f"src/{name}:{number}: imports {own.group(1)}: only src/bridge calls the Python side of vornale")
        call = PYTHON_CALL.search(code)
        if not call:
            continue
        if name in RUNTIME_CALLERS:
            callers.add(name)
            continue
        out.append(f"src/{name}:{number}: calls into Python ({call.group(1)}): only src/bridge does (and, for the "
                   f"interpreter's own services, the files of RUNTIME_CALLERS in tools/check_layers.py)")
    return out


def unmirrored_test_folders(src: Path, tests: Path | None) -> list[str]:
    """A test folder stands where the code it tests stands in src/."""
    if tests is None or not tests.is_dir():
        return []
    out = []
    for folder in sorted(p for p in tests.rglob("*") if p.is_dir()):
        rel = folder.relative_to(tests)
        if rel.parts[0] == TEST_DATA:
            continue
        if not (src / rel).is_dir():
            out.append(f"tests/cpp/{rel.as_posix()}/ has no src/{rel.as_posix()}/: the C++ tests mirror src/")
    return out


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
