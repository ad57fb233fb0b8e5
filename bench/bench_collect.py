"""Collection of a generated 500-file, 10,000-test suite: the Python side of vornale's collection
(create the session, import every module with asserts rewritten, expand parametrisation, resolve
fixtures) against `python -m pytest --collect-only -q` over the same suite written for pytest.

The collection total that `vornale run --collection-profile` reports for the same suite is shown too.
Wall-clock medians of 3 runs, each in a fresh interpreter.
"""

from __future__ import annotations

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FILES = 500
REPEATS = 3
VORNALE = Path(sys.executable).parent / "vornale"

VORNALE_CONFTEST = '''import vornale as vor


class Db:
    pass


@vor.fixture(lifetime="process")
def db() -> Db:
    return Db()


@vor.fixture
def rows(db: vor.Fixture[Db]) -> list[int]:
    return [1, 2, 3]
'''

VORNALE_MODULE = '''import vornale as vor
from conftest import Db

vor_mark = vor.mark.unit


@vor.fixture(lifetime="module")
def local_{n}() -> int:
    return {n}


@vor.mark.parametrize(x=[1, 2, 3, 4], y=["a", "b"])
def test_param(x: int, y: str, rows: vor.Fixture[list[int]]):
    assert x in (1, 2, 3, 4)


def test_a(db: vor.Fixture[Db]):
    assert db is not None


def test_b(local_{n}: vor.Fixture[int]):
    assert local_{n} == {n}


def test_c():
    assert 1 + 1 == 2


class TestGroup:
''' + "".join(f'''    @vor.mark.slow
    def test_m{i}(self, rows: vor.Fixture[list[int]]):
        assert rows

''' for i in range(9))

PYTEST_CONFTEST = '''import pytest


class Db:
    pass


@pytest.fixture(scope="session")
def db():
    return Db()


@pytest.fixture
def rows(db):
    return [1, 2, 3]
'''

PYTEST_MODULE = '''import pytest

pytestmark = pytest.mark.unit


@pytest.fixture(scope="module")
def local_{n}():
    return {n}


@pytest.mark.parametrize("x", [1, 2, 3, 4])
@pytest.mark.parametrize("y", ["a", "b"])
def test_param(x, y, rows):
    assert x in (1, 2, 3, 4)


def test_a(db):
    assert db is not None


def test_b(local_{n}):
    assert local_{n} == {n}


def test_c():
    assert 1 + 1 == 2


class TestGroup:
''' + "".join(f'''    @pytest.mark.slow
    def test_m{i}(self, rows):
        assert rows

''' for i in range(9))

PYTHON_SIDE = '''
import glob, os, sys, time
started = time.perf_counter()
from vornale._bridge import conftest_loader, importer
root = sys.argv[1]
session, _, _ = conftest_loader.create_session([os.path.join(root, "tests", "conftest.py")], rootdir=root)
count = 0
for path in sorted(glob.glob(os.path.join(root, "tests", "test_*.py"))):
    items, _ = importer.collect_module(path, session, collect_violations=False)
    count += len(items)
print(count, time.perf_counter() - started)
'''


def write_suite(root: Path, conftest: str, module: str, config: str) -> None:
    tests = root / "tests"
    tests.mkdir(parents=True)
    (root / "pyproject.toml").write_text(config)
    (tests / "conftest.py").write_text(conftest)
    for n in range(FILES):
        (tests / f"test_mod{n:03}.py").write_text(module.format(n=n))


def timed(command: list[str], cwd: Path, *, cache: bool) -> tuple[float, str]:
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    if not cache:
        env["PYTHONDONTWRITEBYTECODE"] = "1"
    started = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=env)
    return time.perf_counter() - started, result.stdout + result.stderr


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        vroot = Path(tmp) / "vornale_suite"
        proot = Path(tmp) / "pytest_suite"
        write_suite(vroot, VORNALE_CONFTEST, VORNALE_MODULE,
                    '[tool.vornale]\ntestpaths = ["tests"]\nmarkers = ["unit: u", "slow: s"]\n')
        write_suite(proot, PYTEST_CONFTEST, PYTEST_MODULE,
                    '[tool.pytest.ini_options]\nmarkers = ["unit: u", "slow: s"]\n')
        print(f"{'suite':<52}{'tests':>8}{'median s':>10}")
        for cache in (False, True):
            label = "bytecode caches warm" if cache else "no bytecode caches"
            if cache:  # one run of each to fill the caches (__pycache__) before timing
                timed([sys.executable, "-c", PYTHON_SIDE, str(vroot)], vroot, cache=True)
                timed([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider"], proot, cache=True)
            inner, outer, pytest_times, profile = [], [], [], []
            count = pytest_count = 0
            for _ in range(REPEATS):
                wall, out = timed([sys.executable, "-c", PYTHON_SIDE, str(vroot)], vroot, cache=cache)
                count, seconds = out.split()[:2]
                inner.append(float(seconds))
                outer.append(wall)
                wall, out = timed([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider"],
                                  proot, cache=cache)
                pytest_times.append(wall)
                found = re.search(r"(\d+) tests? collected", out)
                pytest_count = int(found.group(1)) if found else 0
                if VORNALE.exists():
                    # The whole suite runs; only the collection figure is read. The run's own module
                    # cache is removed first so every module is really imported.
                    for cache_dir in vroot.glob(".vornale*"):
                        shutil.rmtree(cache_dir, ignore_errors=True)
                    _, out = timed([str(VORNALE), "run", "--collection-profile"], vroot, cache=cache)
                    found = re.search(r"Collection profile \((\d+) files, (\d+)ms total\)", out)
                    if found:
                        profile.append(int(found.group(2)) / 1000)
            print(f"-- {label}")
            print(f"{'vornale Python-side collection (in process)':<52}{count:>8}{statistics.median(inner):>10.3f}")
            print(f"{'vornale Python-side collection (with start-up)':<52}{count:>8}{statistics.median(outer):>10.3f}")
            if profile:
                print(f"{'vornale run --collection-profile total':<52}{count:>8}{statistics.median(profile):>10.3f}")
            print(f"{'pytest --collect-only -q':<52}{pytest_count:>8}{statistics.median(pytest_times):>10.3f}")
            print(f"ratio (with start-up / pytest): {statistics.median(outer) / statistics.median(pytest_times):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
