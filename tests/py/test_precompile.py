"""Test modules compiled ahead of their import by the pre-scan: the code it stores is the code the
loader would have compiled, and a run from a fresh clone reports exactly what a run that compiles on
import does (outcomes, assert messages, line numbers, tracebacks), in process and in workers."""

from __future__ import annotations

import json
import marshal
import re
import shutil
from pathlib import Path

import pytest

from vornale._bridge import _modload

# Enough source that the pre-scan spreads it over its own threads (and their sub-interpreters).
FILES = 40
PADDING = '"""' + "A module of generated tests, padded so that the suite is not a small one. " * 12 + '"""\n'

TEMPLATE = PADDING + '''
import dataclasses


def helper(x):
    assert x > 0, f"helper got {{x}}"
    return x


@dataclasses.dataclass
class Point:
    x: int
    y: int


def test_compare_{n}():
    a = {n}
    assert a + 1 == a + 2


def test_message_{n}():
    assert False, "custom message {n}"


def test_bare_{n}():
    value = [1, 2]
    assert len(value) == 2
    assert value
    assert Point(1, {n}) == Point(1, {n} + 1)


def test_through_helper_{n}():
    helper(-{n})


class TestGroup:
    def test_method_{n}(self):
        def inner():
            assert "abc" in "xyz{n}"

        inner()

    def test_passes_{n}(self):
        assert [x for x in range(3)] == [0, 1, 2]


def test_passes_{n}():
    assert 1 + 1 == 2
'''

# An invalid escape: compiling warns, so the module is left for the import to compile (and warn).
WARNS = 'PATTERN = "\\d+"\n\n\ndef test_warns():\n    assert PATTERN\n'


def make_suite(root: Path) -> None:
    tests = root / "tests"
    tests.mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for n in range(FILES):
        (tests / f"test_gen_{n:02d}.py").write_text(TEMPLATE.format(n=n))
    (tests / "test_warns.py").write_text(WARNS)


def fresh_clone(root: Path) -> None:
    for cache in [*root.rglob("__pycache__"), root / ".vornale_cache"]:
        shutil.rmtree(cache, ignore_errors=True)


WRITE_BYTECODE = {"PYTHONDONTWRITEBYTECODE": ""}
NO_BYTECODE = {"PYTHONDONTWRITEBYTECODE": "1"}


def precompiled(result) -> int:
    found = re.search(r"prescan done.*precompiled\S*=(\d+)", result.stderr)
    assert found, result.stderr[-3000:]
    return int(found.group(1))


def report(result) -> str:
    assert result.returncode == 1, result.stdout + result.stderr
    return re.sub(r"\d+(\.\d+)?m?s\b", "<time>", result.stdout)


def failure_blocks(text: str) -> list[str]:
    """The failure sections of a report, in a fixed order (workers finish in any order)."""
    body = text.split("FAILURES", 1)[1].split("\n═", 1)[0]
    body = re.sub(r"\n *worker #\d+ \|[^\n]*", "", body)  # which worker ran it, and beside what
    return sorted(block.strip() for block in re.split(r"\n(?=FAILED )", body) if block.startswith("FAILED"))


def test_a_fresh_clone_reports_what_compiling_on_import_does(cli, tmp_path):
    root = tmp_path / "p"
    make_suite(root)
    debug = {**WRITE_BYTECODE, "SPDLOG_LEVEL": "debug", "NO_COLOR": "1"}

    # Compiled on import, in the main process: what the report has always been. (The pre-scan's own
    # cache is kept, so that the second run parses nothing and compiles nothing ahead.)
    fresh_clone(root)
    assert cli("run", "--serial", cwd=root, env=NO_BYTECODE).returncode == 1
    (root / ".vornale_cache" / "timings.json").unlink()
    shutil.rmtree(root / ".vornale_cache" / _modload.CODE_FOLDER)
    on_import = cli("run", "--serial", cwd=root, env={**NO_BYTECODE, "SPDLOG_LEVEL": "debug", "NO_COLOR": "1"})
    assert precompiled(on_import) == 0
    expected = report(on_import)
    assert f"{5 * FILES} failed" in expected and f"{2 * FILES + 1} passed" in expected

    # Bytecode writing off: compiled ahead all the same, kept in the run's cache folder.
    fresh_clone(root)
    in_memory = cli("run", "--serial", cwd=root, env={**NO_BYTECODE, "SPDLOG_LEVEL": "debug", "NO_COLOR": "1"})
    assert precompiled(in_memory) == FILES
    assert report(in_memory) == expected
    assert not list(root.rglob("__pycache__"))

    # A fresh clone: every module but the one that warns is compiled by the pre-scan.
    fresh_clone(root)
    cold = cli("run", "--serial", cwd=root, env=debug)
    assert precompiled(cold) == FILES
    assert report(cold) == expected
    assert not (root / "tests" / "__pycache__" / "test_warns.py").exists()

    # The stored code alone (no run cache): the modules load from what the pre-scan wrote.
    shutil.rmtree(root / ".vornale_cache")
    stored = cli("run", "--serial", cwd=root, env=debug)
    assert precompiled(stored) == 0  # the entries are there already
    assert report(stored) == expected

    # Workers, each importing its modules from the stored code, report the same.
    fresh_clone(root)
    parallel = report(cli("run", "-n", "3", cwd=root, env=WRITE_BYTECODE))
    assert failure_blocks(parallel) == failure_blocks(expected)
    assert parallel.splitlines()[-2:] == expected.splitlines()[-2:]


def test_the_stored_code_is_the_code_the_loader_compiles(cli, tmp_path):
    root = tmp_path / "p"
    make_suite(root)
    assert precompiled(cli("run", "--serial", cwd=root, env={**WRITE_BYTECODE, "SPDLOG_LEVEL": "debug"})) == FILES
    # Every entry is stored whole, and under its own module's key.
    for n in range(FILES):
        path = _modload.canonical(str(root / "tests" / f"test_gen_{n:02d}.py"))
        data = Path(_modload._cache_path(path)).read_bytes()
        header = _modload._CACHE_MAGIC + _modload._cache_key(Path(path).read_bytes())
        assert data.startswith(header), n
        assert marshal.loads(data[len(header):])[0].co_filename == path
    assert not [p.name for p in (root / "tests" / "__pycache__").iterdir() if ".tmp" in p.name]
    for n in (0, FILES // 2, FILES - 1):
        path = _modload.canonical(str(root / "tests" / f"test_gen_{n:02d}.py"))
        raw = Path(path).read_bytes()
        data = Path(_modload._cache_path(path)).read_bytes()
        header = _modload._CACHE_MAGIC + _modload._cache_key(raw)
        assert data.startswith(header)
        code, bare, lines, def_lines = marshal.loads(data[len(header):])
        own_code, own_bare, own_lines, own_def_lines = _modload._compile_rewritten(_modload._decode(raw, path), path)
        # Code objects compare by their instructions, constants (nested code too), names and line tables.
        assert code == own_code and code.co_filename == path
        assert bare == own_bare and lines == own_lines and def_lines == own_def_lines
        source_lines = raw.decode().splitlines()
        first = source_lines.index(f"def test_bare_{n}():") + 1
        asserts = [first + 2, first + 3, first + 4]
        assert [source_lines[i - 1].strip().split()[0] for i in asserts] == ["assert"] * 3
        assert bare[f"test_bare_{n}"] == asserts and lines[(f"test_bare_{n}", first)] == asserts


@pytest.mark.parametrize("keep_run_cache", [True, False])
def test_an_edited_module_is_compiled_again(cli, tmp_path, keep_run_cache):
    root = tmp_path / "p"
    make_suite(root)
    assert cli("run", "--serial", cwd=root, env=WRITE_BYTECODE).returncode == 1
    target = root / "tests" / "test_gen_07.py"
    target.write_text(target.read_text().replace("assert a + 1 == a + 2", "assert a * 3 == a + 100"))
    if not keep_run_cache:
        shutil.rmtree(root / ".vornale_cache")
    result = cli("run", "--serial", "tests/test_gen_07.py", cwd=root, env=WRITE_BYTECODE)
    out = report(result)
    assert "assert a * 3 == a + 100" in out and "assert 21 == 107" in out
    assert "a + 2" not in out


def test_the_stored_code_matches_in_every_encoding_and_line_end(cli, tmp_path):
    # The pre-scan compiles the bytes as CPython's compiler reads them; the loader decodes first. Both
    # must come to the same code: same constants, lines and columns.
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    pad = PADDING.encode()
    variants = {
        "latin": b"# -*- coding: latin-1 -*-\n" + pad + "def test_a():\n    s = 'caf\xe9'\n    assert s == 'cafe'\n".encode("latin-1"),
        "bom": b"\xef\xbb\xbf" + pad + "def test_a():\n    assert 'café' == 'x'\n".encode(),
        "crlf": pad + b"def test_a():\r\n    x = 1\r\n    assert x == 2\r\n",
        "cr": pad + b"def test_a():\r    x = 1\r    assert x == 2\r",
        "wide": pad + "def test_a():\n    s = 'é \U0001F600'\n    assert s == 'x'\n".encode(),
    }
    for name, data in variants.items():
        for copy in range(8):
            (root / "tests" / f"test_{name}_{copy}.py").write_bytes(data)
    result = cli("run", "--serial", cwd=root, env={**WRITE_BYTECODE, "SPDLOG_LEVEL": "debug"})
    assert precompiled(result) == 8 * len(variants)
    assert f"{8 * len(variants)} failed" in result.stdout
    for name in variants:
        path = _modload.canonical(str(root / "tests" / f"test_{name}_0.py"))
        raw = Path(path).read_bytes()
        data = Path(_modload._cache_path(path)).read_bytes()
        header = _modload._CACHE_MAGIC + _modload._cache_key(raw)
        assert data.startswith(header), name
        stored = marshal.loads(data[len(header):])
        assert stored == _modload._compile_rewritten(_modload._decode(raw, path), path), name


# ----- bytecode writing off: the code is kept in the run's cache folder ---------------------------------

def kept_entry(root: Path, source: Path) -> Path:
    """Where the loader keeps the code of `source` while bytecode writing is off."""
    folder, base = _modload._code_folder, _modload._code_root
    try:
        _modload.use_code_folder(str(root))
        return Path(_modload._kept_path(_modload.canonical(str(source))))
    finally:
        _modload._code_folder, _modload._code_root = folder, base


def forged_entry(source: Path, stand_in: str) -> bytes:
    """A well-formed entry for the bytes of `source` whose code is another program's."""
    path = _modload.canonical(str(source))
    payload = _modload._compile_rewritten(stand_in, path)
    return _modload._sealed(_modload._cache_key(source.read_bytes()), marshal.dumps(payload))


STAND_IN = PADDING + "def test_compare_3():\n    assert 'from the kept entry' == 'x'\n"


@pytest.mark.parametrize("plan", [["--serial"], ["-n", "2"]])
def test_without_bytecode_a_warm_run_loads_the_kept_code(cli, tmp_path, plan):
    root = tmp_path / "p"
    make_suite(root)
    expected = report(cli("run", *plan, cwd=root, env=WRITE_BYTECODE))
    fresh_clone(root)

    # Cold: the pre-scan compiles every module (not the one that warns) into the run's cache folder.
    debug = {**NO_BYTECODE, "SPDLOG_LEVEL": "debug", "NO_COLOR": "1"}
    cold = cli("run", *plan, cwd=root, env=debug)
    assert precompiled(cold) == FILES
    kept = sorted((root / ".vornale_cache" / _modload.CODE_FOLDER).iterdir())
    assert kept == sorted(kept_entry(root, f) for f in (root / "tests").glob("test_*.py"))

    # Warm: nothing is parsed or compiled ahead, and every process loads the kept code: a stand-in
    # entry for an unchanged file is what runs.
    target = root / "tests" / "test_gen_03.py"
    kept_entry(root, target).write_bytes(forged_entry(target, STAND_IN))
    warm = cli("run", *plan, "tests/test_gen_03.py", cwd=root, env=debug)
    assert precompiled(warm) == 0
    assert "from the kept entry" in warm.stdout and "1 failed" in warm.stdout, warm.stdout

    # The stand-in gone, a warm run of the whole suite reports what a run writing bytecode does.
    kept_entry(root, target).unlink()
    warm = report(cli("run", *plan, cwd=root, env=NO_BYTECODE))
    assert failure_blocks(warm) == failure_blocks(expected)
    assert warm.splitlines()[-2:] == expected.splitlines()[-2:]
    assert kept_entry(root, target).is_file(), "the entry is written again"
    assert not list(root.rglob("__pycache__"))
    assert (root / ".vornale_cache" / ".gitignore").read_text().splitlines()[-1] == "*"
    assert not list((root / ".vornale_cache").rglob("*.tmp*"))


@pytest.mark.parametrize("damage", [
    pytest.param(lambda data: data[: len(data) // 2], id="truncated"),
    pytest.param(lambda data: b"", id="empty"),
    pytest.param(lambda data: data[:-40] + bytes(40), id="zeroed-tail"),
    pytest.param(lambda data: b"VRNL" + bytes(len(data)), id="foreign-header"),
    pytest.param(lambda data: data[:len(_modload._CACHE_MAGIC)] + bytes(16) + data[len(_modload._CACHE_MAGIC) + 16:],
                 id="other-source"),
])
def test_without_bytecode_a_damaged_entry_costs_a_compile(cli, tmp_path, damage):
    root = tmp_path / "p"
    make_suite(root)
    expected = report(cli("run", "--serial", cwd=root, env=NO_BYTECODE))
    target = root / "tests" / "test_gen_05.py"
    entry = kept_entry(root, target)
    sound = entry.read_bytes()
    entry.write_bytes(damage(sound))
    again = report(cli("run", "--serial", cwd=root, env=NO_BYTECODE))
    assert failure_blocks(again) == failure_blocks(expected)
    assert again.splitlines()[-2:] == expected.splitlines()[-2:]
    # The damaged entry is replaced by a sound one (the same code, marshalled by the loader this time).
    header = len(_modload._CACHE_MAGIC) + 16
    replaced = entry.read_bytes()
    assert replaced[:header] == sound[:header] and marshal.loads(replaced[header:]) == marshal.loads(sound[header:])
    assert not list(root.rglob("__pycache__"))


def test_without_bytecode_an_edited_module_is_compiled_again(cli, tmp_path):
    root = tmp_path / "p"
    make_suite(root)
    assert cli("run", "--serial", cwd=root, env=NO_BYTECODE).returncode == 1
    target = root / "tests" / "test_gen_07.py"
    before = kept_entry(root, target).read_bytes()
    target.write_text(target.read_text().replace("assert a + 1 == a + 2", "assert a * 3 == a + 100"))
    out = report(cli("run", "--serial", "tests/test_gen_07.py", cwd=root, env=NO_BYTECODE))
    assert "assert a * 3 == a + 100" in out and "assert 21 == 107" in out and "a + 2" not in out
    # One entry per source: the new code replaced the old.
    after = kept_entry(root, target).read_bytes()
    assert after != before and after.startswith(_modload._CACHE_MAGIC + _modload._cache_key(target.read_bytes()))
    assert len(list((root / ".vornale_cache" / _modload.CODE_FOLDER).iterdir())) == FILES + 1


@pytest.mark.parametrize("bytecode", [WRITE_BYTECODE, NO_BYTECODE], ids=["bytecode", "no-bytecode"])
def test_code_compiled_at_another_optimisation_level_is_not_reused(cli, tmp_path, bytecode):
    # `__debug__` is settled when the module compiles: code kept from a plain run is another program
    # under `-O`, and the other way round.
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_level.py").write_text(
        PADDING + "def test_level():\n    if not __debug__:\n        raise RuntimeError('compiled optimised')\n")
    plain, optimised = {**bytecode, "PYTHONOPTIMIZE": ""}, {**bytecode, "PYTHONOPTIMIZE": "1"}
    for env, passes in [(plain, True), (optimised, False), (optimised, False), (plain, True)]:
        result = cli("run", "--serial", cwd=root, env=env)
        assert (result.returncode == 0) is passes, result.stdout + result.stderr
        assert passes or "compiled optimised" in result.stdout, result.stdout


@pytest.mark.parametrize("flag", ["-B", "-O"])
def test_workers_run_under_the_interpreter_flags_of_the_run(tmp_path, child_env, flag):
    # `python -B -m vornale` writes no bytecode and `python -O -m vornale` runs optimised code: in
    # every worker as in the main process.
    import subprocess
    import sys

    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "helper.py").write_text("OPTIMISED = not __debug__\n")
    for n in range(4):
        (root / "tests" / f"test_flags_{n}.py").write_text(
            "import helper\n\n\ndef test_level():\n    if not __debug__ or helper.OPTIMISED:\n"
            "        raise RuntimeError('compiled optimised')\n")
    env = child_env({"NO_COLOR": "1"})  # neither variable set: the flag alone says it
    outcomes = {}
    for plan in (["--serial"], ["-n", "2"]):
        done = subprocess.run([sys.executable, flag, "-m", "vornale", "run", *plan], cwd=root, env=env,
                              capture_output=True, text=True, timeout=120)
        outcomes[plan[0]] = (done.returncode, "4 failed" in done.stdout, "4 passed" in done.stdout)
    optimised = flag == "-O"
    assert outcomes == {"--serial": (int(optimised), optimised, not optimised),
                        "-n": (int(optimised), optimised, not optimised)}, outcomes
    assert bool(list(root.rglob("__pycache__"))) is optimised  # -O alone writes bytecode as usual


def test_without_bytecode_a_moved_project_replaces_its_kept_code(cli, tmp_path):
    # The CI cache restored at another checkout path: the kept code names the old path in its
    # tracebacks, so it is compiled again, into the same entries (one per source, wherever it lies).
    first = tmp_path / "checkout-1" / "p"
    make_suite(first)
    assert cli("run", "--serial", cwd=first, env=NO_BYTECODE).returncode == 1
    folder = first / ".vornale_cache" / _modload.CODE_FOLDER
    names = sorted(p.name for p in folder.iterdir())
    (tmp_path / "checkout-2").mkdir()
    moved = tmp_path / "checkout-2" / "p"
    first.rename(moved)
    out = report(cli("run", "--serial", cwd=moved, env=NO_BYTECODE))
    assert "checkout-1" not in out and str(moved / "tests" / "test_gen_00.py") in out
    folder = moved / ".vornale_cache" / _modload.CODE_FOLDER
    assert sorted(p.name for p in folder.iterdir()) == names
    target = moved / "tests" / "test_gen_00.py"
    code, _bare, _lines, _def_lines = marshal.loads(kept_entry(moved, target).read_bytes()[len(_modload._CACHE_MAGIC) + 16:])
    assert code.co_filename == _modload.canonical(str(target))


# ----- the line each test is reported at ----------------------------------------------------------------

DECORATED = PADDING + '''
import functools
import vornale as vor


def keep(*_args):
    return lambda function: function


def wrap(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


@vor.mark.skip(reason="marked")
def test_marked():  # line: test_marked
    assert True


@keep(
    "a decorator over lines",
    """def test_not_this(): a line that looks like a def"""
)
@wrap
async def test_async():  # line: test_async
    assert True


def test_plain():  # line: test_plain
    assert True


if True:
    @keep()

    def test_in_a_block():  # line: test_in_a_block
        assert True


class TestGroup:
    @staticmethod
    @keep()
    def test_static():  # line: TestGroup::test_static
        assert True

    def test_method(self):  # line: TestGroup::test_method
        assert True


test_lambda = lambda: None  # noqa: E731


def test_after_the_lambda():  # line: test_after_the_lambda
    assert True
'''


def reported_lines(root: Path, result) -> dict[str, int]:
    assert result.returncode == 0, result.stdout + result.stderr
    doc = json.loads((root / "r.json").read_text())
    return {t["name"].split("::", 1)[1]: t["line"] for t in doc["results"]["tests"]}


def test_every_test_is_reported_at_its_def_line_however_its_code_was_compiled(cli, tmp_path):
    # A function's code starts at its first decorator; a test is reported at its `def`. The line is
    # known from the tree the module was compiled from, whether the pre-scan compiled it ahead, the
    # loader compiled it on import, or its stored code was loaded.
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_decorated.py").write_text(DECORATED)
    for n in range(FILES):  # enough that the pre-scan compiles on its own threads
        (root / "tests" / f"test_gen_{n:02d}.py").write_text(PADDING * 4 + f"\n\ndef test_{n}():\n    assert {n} == {n}\n")
    source = DECORATED.splitlines()
    expected = {line.split("# line: ")[1]: number for number, line in enumerate(source, 1) if "# line: " in line}
    # Where the lambda's line is read from the source, as always: the first `def` at or below it.
    expected["test_lambda"] = expected["test_after_the_lambda"]
    run = ["run", "--serial", "--json", "r.json", "tests/test_decorated.py"]

    fresh_clone(root)
    cold = cli(*run[:2], "--json", "r.json", cwd=root, env={**WRITE_BYTECODE, "SPDLOG_LEVEL": "debug"})
    assert precompiled(cold) == FILES + 1
    lines = reported_lines(root, cold)
    assert {name: lines[name] for name in expected} == expected
    stored = reported_lines(root, cli(*run, cwd=root, env=WRITE_BYTECODE))
    assert stored == {name: lines[name] for name in stored}
    # Compiled on import (nothing stored, the pre-scan's verdicts kept so that it compiles nothing).
    shutil.rmtree(root / "tests" / "__pycache__")
    (root / ".vornale_cache" / "timings.json").unlink()
    on_import = cli(*run, cwd=root, env={**NO_BYTECODE, "SPDLOG_LEVEL": "debug"})
    assert precompiled(on_import) == 0
    assert reported_lines(root, on_import) == stored


# ----- a run that runs every test itself stores the code apart ------------------------------------------

CHILD_PROBE = '''
import os


def children():
    try:
        return os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        return "none"


AT_IMPORT = children()


def test_import_{n}():
    assert AT_IMPORT == "none", AT_IMPORT


def test_run_{n}():
    assert children() == "none"
'''


@pytest.mark.parametrize("bytecode", [WRITE_BYTECODE, NO_BYTECODE], ids=["bytecode", "no-bytecode"])
def test_a_serial_run_stores_its_code_apart_where_project_code_never_meets_it(cli, tmp_path, bytecode):
    # The code compiled ahead is stored by a process of the run's own while it collects: once the run is
    # over every entry is there, whole, and neither a module at import nor a test found a child of the
    # run to wait for.
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for n in range(FILES):
        (root / "tests" / f"test_probe_{n:02d}.py").write_text(PADDING + CHILD_PROBE.format(n=n))
    result = cli("run", "--serial", cwd=root, env={**bytecode, "SPDLOG_LEVEL": "debug"})
    assert result.returncode == 0, result.stdout + result.stderr[-3000:]
    assert precompiled(result) == FILES
    folders = set()
    for n in range(FILES):
        source = root / "tests" / f"test_probe_{n:02d}.py"
        path = _modload.canonical(str(source))
        entry = Path(_modload._cache_path(path)) if bytecode is WRITE_BYTECODE else kept_entry(root, source)
        data = entry.read_bytes()
        header = _modload._CACHE_MAGIC + _modload._cache_key(source.read_bytes())
        assert data.startswith(header), n
        assert marshal.loads(data[len(header):])[0].co_filename == path
        folders.add(entry.parent)
    assert [p.name for folder in folders for p in folder.iterdir() if ".tmp" in p.name] == []
    assert (root / "tests" / "__pycache__").exists() == (bytecode is WRITE_BYTECODE)
