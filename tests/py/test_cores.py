"""One count of usable cores for the whole run: the process's affinity mask, as `taskset` or a CI
runner's pinning leaves it, sizes the pre-scan's threads and the worker plan alike."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

VORNALE = Path(sys.executable).parent / "vornale"


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
@pytest.mark.parametrize("cpus, plan", [(1, "serial (est. "), (2, "2 workers (")])
def test_the_affinity_mask_sizes_every_pool(tmp_path, cpus, plan):
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < cpus:
        pytest.skip(f"this process may use {len(mine)} CPU(s)")
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\nmin_parallel_tests = 1\nspawn_overhead_ms = 0\n")
    for i in range(6):
        (root / "tests" / f"test_{i}.py").write_text(
            "import time\n\ndef test_a():\n    time.sleep(0.005)\n\ndef test_b():\n    time.sleep(0.005)\n")
    pinned = ",".join(str(cpu) for cpu in mine[:cpus])
    result = subprocess.run(["taskset", "-c", pinned, str(VORNALE), "run", "-v", "-n", "auto"], cwd=root,
                            env={**os.environ, "SPDLOG_LEVEL": "debug"}, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    threads = re.search(r"prescan done .* threads=(\d+)", result.stderr)
    assert threads and int(threads.group(1)) == cpus, result.stderr
    assert f"scheduling: {plan}" in result.stderr, result.stderr
    assert (f"on {cpus} workers)" if cpus > 1 else "1 CPU)") in result.stderr, result.stderr


def _first_run_project(root: Path) -> Path:
    """Eight test files whose imports a worker could take (each calls at import), one failing test."""
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    for f in range(8):
        last = "assert False, 'the last'" if f == 7 else "pass"
        (root / "tests" / f"test_f{f}.py").write_text(
            "import time\n\ntime.monotonic()\n" + "".join(f"\ndef test_{f}_{t}():\n    assert 1 + 1 == 2\n" for t in range(9))
            + f"\ndef test_{f}_last():\n    {last}\n")
    return root


def _outcomes(root: Path, args: list[str], env: dict[str, str]) -> tuple[int, dict[str, str], str]:
    report = root / "report.json"
    run = subprocess.run([str(VORNALE), "run", "-v", "--json", str(report), *args], cwd=root, env=env,
                         capture_output=True, text=True, timeout=120)
    tests = {t["name"]: t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    return run.returncode, tests, run.stderr


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="with one CPU the automatic plan is serial")
@pytest.mark.parametrize("load", ["set", "spinning", "narrowed", "none"])
def test_a_first_runs_workers_collect_only_on_cores_other_work_leaves_free(tmp_path, load):
    usable = len(os.sched_getaffinity(0))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SPDLOG_", "PYTEST_"))}
    env.pop("VORNALE_BUSY_CORES")
    spinners: list[subprocess.Popen] = []
    if load == "set":
        env["VORNALE_BUSY_CORES"] = str(usable - 1)
    elif load == "narrowed":
        if usable < 3:
            pytest.skip("a hedge of two workers narrowed to one needs three CPUs")
        env["VORNALE_BUSY_CORES"] = str(usable - 2)
    elif load == "none":
        env["VORNALE_BUSY_CORES"] = "0"
    expected = _outcomes(_first_run_project(tmp_path / "s"), ["--serial"], env)
    assert expected[0] == 1 and list(expected[1].values()).count("failed") == 1
    root = _first_run_project(tmp_path / "p")
    try:
        if load == "spinning":
            if (os.cpu_count() or usable) > usable:
                pytest.skip("the run weighs the machine's load by its share of the CPUs: spinners on its own "
                            "would count for that share only")
            # As many processes kept busy as the run may use cores: the machine has none to spare.
            spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(usable)]
            time.sleep(0.3)
        code, tests, stderr = _outcomes(root, [], env)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    # Every test ends as in one process, whatever the plan.
    assert (code, {k[k.index("tests/"):]: v for k, v in tests.items()}) == (
        expected[0], {k[k.index("tests/"):]: v for k, v in expected[1].items()})
    refused = re.search(r"^scheduling: no worker starts while collecting: (\d+) of (\d+) CPUs busy with other work "
                        r"as the run started$", stderr, re.M)
    if load == "none":
        # An idle machine: the first run's workers collect beside it, as many as the files call for.
        assert refused is None, stderr
        assert "scheduling: starting 2 workers while collecting (first run: 8 test files for them to collect)" in stderr
    elif load == "narrowed":
        # Two cores free: one for this process, one for a worker that collects beside it.
        assert refused is None, stderr
        assert (f"scheduling: starting 1 worker while collecting (first run: 8 test files for it to collect; "
                f"{usable - 2} of {usable} CPUs busy with other work as the run started)") in stderr, stderr
    else:
        # No core to spare: no worker starts to collect ahead of what the run learns; the plan that
        # follows weighs what the collection measured.
        assert refused and int(refused.group(2)) == usable, stderr
        assert int(refused.group(1)) == usable - 1 if load == "set" else int(refused.group(1)) >= usable - 1, stderr
        assert "while collecting (" not in stderr, stderr
        assert re.search(r"^scheduling: (serial|parallel) \(est\. ", stderr, re.M), stderr
