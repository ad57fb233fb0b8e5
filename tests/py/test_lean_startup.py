"""Start-up stays lean: a run of plain tests loads no module it does not use, and the plain records and
function checks that stand in for generated ones answer as those did."""

from __future__ import annotations

import copy
import dataclasses
import functools
import inspect
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from vornale import Mark, fixref, fixture, param
from vornale._bridge import _funcinfo
from vornale._bridge._failure import dataclass_field_diffs
from vornale._bridge._results import Failed, Passed
from vornale._bridge._session import FixtureTiming

# Modules a run of plain tests has no use for: each costs a noticeable share of start-up.
HEAVY = ("dataclasses", "inspect", "typing", "annotationlib", "enum", "signal", "threading")
# And what only a failure, or a fixture kept across tests, needs.
UNUSED_WHEN_PASSING = (*HEAVY, "vornale._bridge._failure", "weakref")

LEAN_TEST = textwrap.dedent(f"""
    import sys

    def test_nothing_heavy_loaded():
        assert [name for name in {UNUSED_WHEN_PASSING!r} if name in sys.modules] == []

    async def test_async_is_told_apart():
        assert True
""")


def test_a_run_of_plain_tests_loads_nothing_heavy(tmp_path: Path, cli) -> None:
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_lean.py").write_text(LEAN_TEST)
    result = cli("run", "--serial", cwd=tmp_path, env={"NO_COLOR": "1"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 passed" in result.stdout


# What a worker starts without: the extension (its test modules come from the rewritten-code cache),
# and the enum classes of `signal` and `threading`, which only a time-out needs.
WORKER_UNUSED = ("_vornale", "enum", "signal", "threading")


def test_a_worker_running_cached_modules_never_loads_the_extension(tmp_path: Path, cli) -> None:
    """The rewriter lives in the extension; a worker whose test modules come from the rewritten-code
    cache (written by the main process as it collects) has no use for it, nor for what only a time-out
    needs."""
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    (tmp_path / "tests").mkdir()
    for name in ("a", "b"):
        (tmp_path / "tests" / f"test_{name}.py").write_text(
            "import sys\n\ndef test_no_extension():\n"
            f"    assert [n for n in {WORKER_UNUSED!r} if n in sys.modules] == []\n")
    result = cli("run", "-n", "2", cwd=tmp_path,
                 env={"NO_COLOR": "1", "PYTHONDONTWRITEBYTECODE": ""})
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 passed" in result.stdout


def test_an_unchanged_project_with_fixture_homes_is_not_parsed_again(tmp_path: Path, cli) -> None:
    """The pre-scan cache keeps what the fixture homes (a `__fixtures__.py`, a package's `__init__.py`)
    declare, as it does for the test files: once warm, a run parses nothing, so the interpreter's
    syntax-tree module never loads."""
    (tmp_path / "pyproject.toml").write_text("[tool.vornale]\n")
    package = tmp_path / "tests" / "pkg"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "__fixtures__.py").write_text(textwrap.dedent("""
        import vornale as vor

        @vor.fixture(lifetime="module")
        def base() -> int:
            return 20
    """))
    (package / "test_homes.py").write_text(textwrap.dedent("""
        import sys
        import vornale as vor

        @vor.fixture
        def more(base: vor.Fixture[int]) -> int:
            return base + 1

        def test_uses_both(base: vor.Fixture[int], more: vor.Fixture[int]):
            assert (base, more) == (20, 21)

        def test_nothing_parsed():
            assert "_ast" not in sys.modules
    """))
    env = {"NO_COLOR": "1", "PYTHONDONTWRITEBYTECODE": ""}
    first = cli("run", "--serial", cwd=tmp_path, env=env)
    assert "test_nothing_parsed" in first.stdout and "1 failed" in first.stdout, first.stdout + first.stderr
    cli("run", "--serial", cwd=tmp_path, env=env)  # a stamp younger than the clock's tick is not yet kept
    warm = cli("run", "--serial", cwd=tmp_path, env=env)
    assert warm.returncode == 0, warm.stdout + warm.stderr
    assert "2 passed" in warm.stdout


def test_importing_vornale_loads_nothing_heavy() -> None:
    code = f"import sys, vornale; print([n for n in {HEAVY!r} if n in sys.modules])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert out.stdout.strip() == "[]"


class _Holder:
    def method(self) -> None: ...

    async def async_method(self) -> None: ...


def _plain() -> None: ...


def _gen():
    yield 1


async def _coro() -> None: ...


async def _agen():
    yield 1


def _marked() -> None: ...


inspect.markcoroutinefunction(_marked)


@pytest.mark.parametrize("obj", [
    _plain, _gen, _coro, _agen, _marked, functools.partial(_coro), functools.partial(_gen), _Holder().method,
    _Holder().async_method, _Holder, len, object(),
], ids=lambda o: getattr(o, "__name__", type(o).__name__))
@pytest.mark.parametrize(("ours", "theirs"), [
    (_funcinfo.is_coroutine_function, inspect.iscoroutinefunction),
    (_funcinfo.is_generator_function, inspect.isgeneratorfunction),
    (_funcinfo.is_async_generator_function, inspect.isasyncgenfunction),
], ids=["coroutine", "generator", "async-generator"])
def test_function_kinds_answer_as_inspect(ours, theirs, obj, monkeypatch) -> None:
    assert ours(obj) == theirs(obj)
    # Without `inspect` loaded, a plain function is read from its code flags alone.
    if type(obj) is type(_plain) and obj is not _marked:
        monkeypatch.delitem(sys.modules, "inspect")
        assert ours(obj) == theirs(obj)
        assert "inspect" not in sys.modules


def test_records_compare_hash_and_show_as_generated_records_did() -> None:
    mark = Mark("skip", ("why",))
    assert mark == Mark("skip", ("why",), {}) and mark != Mark("skip")
    assert repr(mark) == "Mark(name='skip', args=('why',), kwargs={})"
    assert repr(param(1, id="one")) == "ParamValue(value=1, id='one')"
    assert repr(fixref("db")) == "fixref('db')"
    assert hash(param(1)) == hash(param(1)) and {fixref("a"), fixref("a")} == {fixref("a")}
    with pytest.raises(AttributeError):
        mark.name = "other"  # type: ignore[misc]
    with pytest.raises(TypeError):
        hash(mark)  # its kwargs are a dict, as before
    for record in (mark, param([1], id="one"), fixref("db")):  # copies and pickles, as a user may make them
        assert copy.deepcopy(record) == record and pickle.loads(pickle.dumps(record)) == record
    options = getattr(fixture(lambda: None), "__vornale_fixture__")
    assert repr(options) == "FixtureSpec(name=None, lifetime='test', lifetime_written=False, shared=False, autouse=False)"

    assert Failed("boom") == Failed("boom") and Failed("boom") != Passed()
    assert Passed().no_message_lines is not Passed().no_message_lines  # a fresh list each
    with pytest.raises(TypeError):
        hash(Passed())

    timing = FixtureTiming("db", 1.5, 1)
    twin = timing.copy()
    twin.setup_count = 2
    assert (timing.setup_count, twin.name, twin.total_setup_ms) == (1, "db", 1.5)


@dataclasses.dataclass
class _Point:
    x: int
    y: int
    label: str = dataclasses.field(default="", compare=False)


def test_failure_field_diffs_still_read_user_dataclasses() -> None:
    assert dataclass_field_diffs(_Point(1, 2, "a"), _Point(1, 3, "b")) == [("y", "2", "3")]
    assert dataclass_field_diffs(Mark("a"), Mark("b")) == [("name", "'a'", "'b'")]  # ours read the same way
