"""Under the sanitizer build (`make sanitize`) every process writes its sanitizer reports into the
reports folder, so that a report of a child whose failure a test expects still fails the build.
Outside that build there is nothing to check."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif("libubsan" not in os.environ.get("LD_PRELOAD", ""),
                                reason="only under the sanitizer build's environment")

# Undefined behaviour on demand, in a library built as the extension is (both sanitizers) and loaded
# into an interpreter as the extension is.
PROBE = """\
extern "C" int overflow_by(int by) {
    volatile int most = 0x7fffffff;
    return most + by;
}
extern "C" int read_past(int by) {
    int* block = new int[4];
    int value = block[3 + by];
    delete[] block;
    return value;
}
"""


def with_log_path(options: str, path: Path) -> str:
    kept = [o for o in options.split(":") if o and not o.startswith("log_path=")]
    return ":".join([*kept, f"log_path={path}"])


@pytest.fixture(scope="module")
def probe(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("probe")
    (folder / "probe.cpp").write_text(PROBE)
    library = folder / "probe.so"
    # The compiler runs without the runtimes: its own memory habits are none of this build's business.
    compiler_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    subprocess.run(["g++", "-fsanitize=address,undefined", "-O0", "-g", "-shared", "-fPIC", "-o", str(library),
                    str(folder / "probe.cpp")], check=True, env=compiler_env)
    return library


@pytest.mark.parametrize("call, prefix, complaint", [
    ("overflow_by", "ubsan", "signed integer overflow"),
    ("read_past", "asan", "heap-buffer-overflow"),
])
def test_a_report_of_a_child_whose_exit_status_is_ignored_lands_in_the_reports_folder(tmp_path, probe, call,
                                                                                    prefix, complaint):
    reports = tmp_path / "reports"
    reports.mkdir()
    env = dict(os.environ,
               UBSAN_OPTIONS=with_log_path(os.environ.get("UBSAN_OPTIONS", ""), reports / "ubsan"),
               ASAN_OPTIONS=with_log_path(os.environ.get("ASAN_OPTIONS", ""), reports / "asan"))
    child = subprocess.run([sys.executable, "-c", f"import ctypes, sys; ctypes.CDLL(sys.argv[1]).{call}(1)", str(probe)],
                           env=env, capture_output=True, text=True, timeout=120)
    # Whatever the child's status, the report is in the folder, and not only on its stderr.
    landed = list(reports.glob(f"{prefix}.*"))
    assert len(landed) == 1, (child.returncode, child.stderr, os.listdir(reports))
    assert re.search(complaint, landed[0].read_text()), landed[0].read_text()
