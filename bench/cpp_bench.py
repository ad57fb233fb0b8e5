"""The benchmarks that time C++ code directly: each is a small extension module built beside the
project (`VORNALE_BUILD_BENCH=ON`, in build/bench) and imported here."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
from pathlib import Path
from types import ModuleType

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def load(target: str) -> ModuleType:
    """Builds the extension module `target` (JOBS compile jobs, 4 unless set) and imports it."""
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DVORNALE_BUILD_BENCH=ON",
         f"-DPython_EXECUTABLE={sys.executable}"],
        check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("JOBS", "4")
    subprocess.run(["cmake", "--build", str(BUILD), "-j", jobs, "--target", target],
                   check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(BUILD))
    return importlib.import_module(target)
