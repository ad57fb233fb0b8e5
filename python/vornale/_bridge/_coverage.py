"""Coverage measurement for `--cov`, driven by coverage.py."""

from __future__ import annotations

import enum
import os
import shutil
import sys
import tempfile
from typing import Any

_TEST_FILES = ("*/test_*.py", "*/*_test.py", "*/conftest.py", "*/__fixtures__.py", "*/.venv/*", "*/site-packages/*")


class CovReportFormat(enum.Enum):
    TERM = "term"
    HTML = "html"
    XML = "xml"
    JSON = "json"
    NONE = "none"


class CoverageProvider:
    """Measures the project's own (non-test) files under the current directory, in this process and in
    the worker processes it starts (their data is combined before reporting). The data lives in a
    private temporary directory, so no `.coverage` file is left in the project."""

    def __init__(self, coverage_module: Any, root: str) -> None:
        self.root = root
        self._data_dir = tempfile.mkdtemp(prefix="vornale-cov-")
        # Worker processes find these settings through the file, which coverage.py hands them.
        config = os.path.join(self._data_dir, "coveragerc")
        omit = "".join(f"\n    {pattern}" for pattern in _TEST_FILES)
        with open(config, "w", encoding="utf-8") as handle:
            handle.write(f"[run]\nparallel = True\npatch = subprocess\nsource = {root}\n"
                         f"data_file = {os.path.join(self._data_dir, '.coverage')}\nomit ={omit}\n"
                         f"disable_warnings = no-data-collected, module-not-measured\n")
        self._cov = coverage_module.Coverage(config_file=config)
        self._running = False
        self._combined = False

    def start(self) -> None:
        self._cov.start()
        self._running = True

    def stop(self) -> None:
        if self._running:
            self._running = False
            self._cov.stop()
            self._cov.save()

    def report(self, *, fmt: CovReportFormat) -> None:
        fmt = CovReportFormat(fmt.value if isinstance(fmt, CovReportFormat) else fmt)
        if not self._combined:
            self._combined = True
            self._cov.combine(data_paths=[self._data_dir], keep=False)
        if fmt is CovReportFormat.NONE:
            return
        out = _runner_stdout()
        if not self._cov.get_data().measured_files():
            print(f"coverage: no data — no project file under {self.root} ran outside the test files", file=out)
            out.flush()
            return
        if fmt is CovReportFormat.TERM:
            self._cov.report(file=out, show_missing=True)
        elif fmt is CovReportFormat.HTML:
            directory = os.path.join(self.root, "htmlcov")
            self._cov.html_report(directory=directory)
            print(f"coverage HTML report written to {directory}", file=out)
        elif fmt is CovReportFormat.XML:
            target = os.path.join(self.root, "coverage.xml")
            self._cov.xml_report(outfile=target)
            print(f"coverage XML report written to {target}", file=out)
        else:
            target = os.path.join(self.root, "coverage.json")
            self._cov.json_report(outfile=target)
            print(f"coverage JSON report written to {target}", file=out)
        out.flush()

    def __del__(self) -> None:
        # A run that stops early drops the provider without stopping it; measuring must end anyway.
        try:
            self.stop()
        except Exception:
            pass
        shutil.rmtree(self._data_dir, ignore_errors=True)


def resolve_provider_standalone() -> CoverageProvider:
    try:
        import coverage
    except ImportError:
        raise RuntimeError("--cov needs coverage.py, which is not installed in this interpreter "
                           f"({sys.executable}); install it with: {sys.executable} -m pip install coverage") from None
    return CoverageProvider(coverage, os.getcwd())


def _runner_stdout():
    """The interpreter's own standard output: a test may have replaced `sys.stdout` and never put
    it back, but the report belongs to the run."""
    stream = sys.__stdout__
    if stream is None or getattr(stream, "closed", True):
        return sys.stdout
    return stream
