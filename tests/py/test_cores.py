"""One count of usable cores for the whole run: the process's affinity mask, as `taskset` or a CI
runner's pinning leaves it, sizes the pre-scan's threads and the worker plan alike."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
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
