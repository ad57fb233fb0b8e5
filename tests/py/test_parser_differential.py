"""vornale against CPython over a corpus it does not ship: every module of the interpreter's standard
library and the samples of valid and invalid Python that CPython's own test suite keeps (Debian's
libpython3.14-testsuite, which tools/bootstrap unpacks into the cache). Each becomes a test file;
`query tests` must list exactly the tests Python defines in the files CPython compiles, and a run must
report exactly the files CPython refuses as collection errors."""

from __future__ import annotations

import ast
import doctest
import hashlib
import json
import os
import re
import sys
import sysconfig
import warnings
from pathlib import Path

import pytest

CACHE = Path(os.environ.get("VORNALE_DEV_CACHE", Path.home() / ".cache" / "vornale-dev"))
SUITE = Path(os.environ.get("VORNALE_CPYTHON_TESTS", CACHE / "cpython-tests" / "usr" / "lib" / "python3.14" / "test"))

# Test modules of CPython that hold syntax samples as strings: doctest examples, or the first argument
# of the calls that check a piece of source.
SAMPLE_MODULES = ["test_syntax.py", "test_fstring.py", "test_tstring.py", "test_exceptions.py", "test_grammar.py",
                  "test_compile.py", "test_patma.py", "test_named_expressions.py", "test_positional_only_arg.py",
                  "test_type_params.py", "test_unpack_ex.py", "test_generators.py", "test_genexps.py",
                  "test_future_stmt.py", "test_string_literals.py", "test_eof.py", "test_coroutines.py",
                  "test_keywordonlyarg.py", "test_global.py", "test_flufl.py", "test_except_star.py",
                  "test_type_aliases.py", "test_unicode_identifiers.py", "test_utf8source.py", "test_source_encoding.py"]
CHECKING_CALL = re.compile(r"(?i)syntax|check|compile|exec|eval|error|fail|raises")

NEVER = b"import __vornale_never_imported__\n"
NO_TEST = "name(__vornale_no_such_test__)"


def _strings_of(path: Path) -> list[bytes]:
    try:
        tree = ast.parse(path.read_bytes())
    except (SyntaxError, ValueError):
        return []
    out: list[bytes] = []
    parser = doctest.DocTestParser()
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and ">>> " in node.value:
            try:
                out += [ex.source.encode("utf-8", "surrogatepass") for ex in parser.get_examples(node.value)]
            except ValueError:
                pass
        if isinstance(node, ast.Call):
            func = node.func
            name = func.attr if isinstance(func, ast.Attribute) else func.id if isinstance(func, ast.Name) else ""
            if not CHECKING_CALL.search(name):
                continue
            for arg in node.args[:1] + [k.value for k in node.keywords if k.arg in ("source", "src", "code", "stmt")]:
                if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
                    out.append(arg.value.encode("utf-8", "surrogatepass"))
                elif isinstance(arg, ast.Constant) and isinstance(arg.value, bytes):
                    out.append(arg.value)
    return out


def _corpus() -> list[tuple[str, bytes]]:
    stdlib = Path(sysconfig.get_path("stdlib"))
    files = [(f"std/{p.relative_to(stdlib)}", p.read_bytes()) for p in sorted(stdlib.rglob("*.py"))
             if p.is_file() and "site-packages" not in p.parts and "__pycache__" not in p.parts]
    samples: list[bytes] = []
    for name in SAMPLE_MODULES:
        if (SUITE / name).is_file():
            samples += _strings_of(SUITE / name)
    for pattern in ("badsyntax_*.py", "bad_*.py", "tokenizedata/*.py"):
        samples += [p.read_bytes() for p in sorted(SUITE.glob(pattern))]
    seen = set()
    for i, sample in enumerate(samples):
        data = sample + b"\n\ndef test_sample():\n    pass\n"
        digest = hashlib.sha1(data).digest()
        if digest not in seen:
            seen.add(digest)
            files.append((f"sample/{i}", data))
    return files


def _verdict(data: bytes) -> set[str] | None:
    """The tests Python defines in the file, or None when CPython refuses it."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # invalid escapes and the like, by the hundred
            compile(data, "<corpus>", "exec", dont_inherit=True)
            tree = compile(data, "<corpus>", "exec", ast.PyCF_ONLY_AST, dont_inherit=True)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None
    found = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name.startswith("test_"):
            found.add(node.name)
        elif isinstance(node, ast.ClassDef) and node.name.startswith("Test"):
            found |= {f"{node.name}::{m.name}" for m in node.body
                      if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef)) and m.name.startswith("test_")}
    return found


def _guarded(data: bytes, tests: set[str]) -> bytes | None:
    """The file with an import that fails at once before its first statement (after its docstring and
    `__future__` imports), so that a run that imports it executes nothing of it; None when that would
    change what CPython says of it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree = compile(data, "<corpus>", "exec", ast.PyCF_ONLY_AST, dont_inherit=True)
    body = tree.body
    i = 0
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
        i = 1
    while i < len(body) and isinstance(body[i], ast.ImportFrom) and body[i].module == "__future__":
        i += 1
    lines = data.splitlines(keepends=True)
    if i == len(body):
        out = data + (b"\n" if lines and not lines[-1].endswith((b"\n", b"\r")) else b"") + NEVER
    else:
        if body[i].col_offset != 0:
            return None
        at = body[i].lineno - 1
        out = b"".join(lines[:at]) + NEVER + b"".join(lines[at:])
    return out if _verdict(out) == tests else None


def _write_corpus(root: Path) -> tuple[dict[str, set[str] | None], dict[str, bool]]:
    """Writes the corpus as test files; the tests each file defines (None: CPython refuses it), and
    the files a run covers with whether CPython refuses them."""
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    expected: dict[str, set[str] | None] = {}
    run_set: dict[str, bool] = {}
    for n, (_, data) in enumerate(_corpus()):
        tests = _verdict(data)
        rel = f"tests/d{n // 200}/test_c{n}.py"
        if tests is not None:
            guarded = _guarded(data, tests)
            if guarded is not None:
                data = guarded
                run_set[rel] = False
        else:
            run_set[rel] = True
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        expected[rel] = tests
    return expected, run_set


def _query_disagreements(root: Path, expected: dict[str, set[str] | None], cli) -> list[str]:
    done = cli("query", "tests", cwd=root, env={"NO_COLOR": "1"}, timeout=600)
    # A file whose tests only its import can tell is imported, and one that stops at its guard is named.
    assert done.returncode in (0, 3), done.stderr[-2000:]
    listed: dict[str, set[str]] = {}
    for line in done.stdout.splitlines():
        path, _, name = line.partition("::")
        listed.setdefault(os.path.relpath(path, root), set()).add(name)
    # A file that stops at its guard is named instead of listed: CPython must accept it.
    named = {os.path.relpath(line.removeprefix("collection error in ").removesuffix(":"), root)
             for line in done.stderr.splitlines() if line.startswith("collection error in ")}
    return [f"{rel}: CPython {'refuses' if want is None else sorted(want)}, vornale "
            f"{'names it' if rel in named else sorted(listed.get(rel, ()))}"
            for rel, want in sorted(expected.items())
            if (want is None if rel in named else (want or set()) != listed.get(rel, set()))]


def _run_disagreements(root: Path, run_set: dict[str, bool], cli) -> list[str]:
    # Only the files the run covers: refused ones, and accepted ones whose import stops at once.
    for path in (root / "tests").rglob("*.py"):
        if str(path.relative_to(root)) not in run_set:
            path.unlink()
    report = root / "report.json"
    done = cli("run", "-E", NO_TEST, "--json", str(report), cwd=root, env={"NO_COLOR": "1"}, timeout=600)
    assert done.returncode in (3, 4, 5), done.stdout[-2000:] + done.stderr[-2000:]
    # Report names are relative to the root directory; one outside it stays absolute.
    errors = {os.path.relpath(os.path.join(root, t["name"]), root): t.get("message", "")
              for t in json.loads(report.read_text())["results"]["tests"]}
    refused = {rel for rel, bad in run_set.items() if bad}
    # An accepted file may be imported (the pre-scan cannot rule out tests it does not see), and then
    # stops at the failing import; any other error is a disagreement, and so is a refused file that
    # is not reported.
    out = [f"{rel}: CPython refuses, the run does not report it" for rel in sorted(refused - set(errors))]
    out += [f"{rel}: CPython accepts, the run reports {message[:200]!r}" for rel, message in sorted(errors.items())
            if rel not in refused and "__vornale_never_imported__" not in message]
    return out


def test_vornale_agrees_with_cpython_over_the_corpus(tmp_path, cli):
    if not SUITE.is_dir():
        pytest.skip(f"CPython's test suite is not at {SUITE} (tools/bootstrap fetches it)")
    expected, run_set = _write_corpus(tmp_path)
    refused = sum(1 for want in expected.values() if want is None)
    assert len(expected) > 1500 and refused > 300, f"the corpus is smaller than expected: {len(expected)}, {refused}"
    query = _query_disagreements(tmp_path, expected, cli)
    run = _run_disagreements(tmp_path, run_set, cli)
    print(f"{len(expected)} files ({refused} refused by CPython); query: {len(query)} disagreements; "
          f"run over {len(run_set)} files: {len(run)} disagreements", file=sys.stderr)
    assert not query, "\n".join(query[:40])
    assert not run, "\n".join(run[:40])
