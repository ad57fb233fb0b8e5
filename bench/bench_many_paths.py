"""Long argument lists: a run given every test file by name (as `xargs` or an editor hands them over).

"arguments" gives paths that do not exist: the command line is parsed, the paths partitioned and
looked up, and the run refused, so the figure is the argument handling alone. "run" gives existing
files of one test each with an expression that matches none of them: the command line, discovery
and the pre-scan, not the tests. "node ids" names the test of every file the same way. All must
grow linearly with the number of arguments: the per-path figures stay flat from 10,000 to 50,000.
pytest runs side by side (alternating) at a size it finishes in reasonable time; at the large
sizes it takes minutes and is left out.
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNS = 3
PYTEST_SIZE = 200
SIZES = (PYTEST_SIZE, 10_000, 50_000)


def make_project(root: Path, count: int) -> list[str]:
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    tests = root / "t"
    tests.mkdir()
    names = []
    for i in range(count):
        name = f"t/test_p{i}.py"
        (root / name).write_text("def test_a():\n    pass\n")
        names.append(name)
    return names


def elapsed(argv: list[str], cwd: Path) -> float:
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def main() -> None:
    py = sys.executable
    vornale = str(Path(py).parent / "vornale")
    print(f"{'paths':>8} {'arguments':>10} {'per path':>10} {'run':>10} {'per path':>10} {'node ids':>10} "
          f"{'per id':>10} {'pytest':>10} {'ratio':>8}")
    for size in SIZES:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            names = make_project(root, size)
            missing_argv = [vornale, "run", "-q", *(f"gone/{name}" for name in names)]
            ours_argv = [vornale, "run", "-q", "-E", "name(=no_such_test)", *names]
            ids_argv = [vornale, "run", "-q", "-E", "name(=no_such_test)", *(f"{name}::test_a" for name in names)]
            theirs_argv = [py, "-m", "pytest", "-q", "--co", "-p", "no:cacheprovider", "-k", "no_such_test", *names]
            args_only, ours, ids, theirs = [], [], [], []
            for _ in range(RUNS):
                args_only.append(elapsed(missing_argv, root))
                ours.append(elapsed(ours_argv, root))
                ids.append(elapsed(ids_argv, root))
                if size == PYTEST_SIZE:
                    theirs.append(elapsed(theirs_argv, root))
            parsing = statistics.median(args_only)
            mine = statistics.median(ours)
            by_id = statistics.median(ids)
            row = (f"{size:>8} {parsing:>9.2f}s {parsing / size * 1e6:>8.1f}us {mine:>9.2f}s "
                   f"{mine / size * 1e6:>8.1f}us {by_id:>9.2f}s {by_id / size * 1e6:>8.1f}us")
            if theirs:
                other = statistics.median(theirs)
                row += f" {other:>9.2f}s {other / mine:>7.1f}x"
            else:
                row += f" {'-':>10} {'-':>8}"
            print(row)


if __name__ == "__main__":
    main()
