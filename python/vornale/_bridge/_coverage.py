"""Coverage measurement for `--cov`, driven by coverage.py."""

from __future__ import annotations

import enum
import os
import sys
from typing import Any

_TEST_FILES = ("*/test_*.py", "*/*_test.py", "*/conftest.py", "*/__fixtures__.py", "*/.venv/*", "*/site-packages/*")


class CovReportFormat(enum.Enum):
    TERM = "term"
    HTML = "html"
    XML = "xml"
    JSON = "json"
    NONE = "none"


class CoverageProvider:
    """Measures the project's own (non-test) files under the current directory."""

    def __init__(self, coverage_module: Any, root: str) -> None:
        self.root = root
        self._cov = coverage_module.Coverage(data_file=None, source=[root], omit=list(_TEST_FILES))
        self._running = False

    def start(self) -> None:
        self._cov.start()
        self._running = True

    def stop(self) -> None:
        if self._running:
            self._running = False
            self._cov.stop()

    def report(self, *, fmt: CovReportFormat) -> None:
        fmt = CovReportFormat(fmt.value if isinstance(fmt, CovReportFormat) else fmt)
        if fmt is CovReportFormat.NONE:
            return
        if fmt is CovReportFormat.TERM:
            self._cov.report(file=sys.stdout, show_missing=True)
        elif fmt is CovReportFormat.HTML:
            directory = os.path.join(self.root, "htmlcov")
            self._cov.html_report(directory=directory)
            print(f"coverage HTML report written to {directory}")
        elif fmt is CovReportFormat.XML:
            target = os.path.join(self.root, "coverage.xml")
            self._cov.xml_report(outfile=target)
            print(f"coverage XML report written to {target}")
        else:
            target = os.path.join(self.root, "coverage.json")
            self._cov.json_report(outfile=target)
            print(f"coverage JSON report written to {target}")
        sys.stdout.flush()

    def __del__(self) -> None:
        # A run that stops early drops the provider without stopping it; measuring must end anyway.
        try:
            self.stop()
        except Exception:
            pass


def resolve_provider_standalone() -> CoverageProvider:
    try:
        import coverage
    except ImportError:
        raise RuntimeError("--cov needs coverage.py, which is not installed in this interpreter "
                           f"({sys.executable}); install it with: {sys.executable} -m pip install coverage") from None
    return CoverageProvider(coverage, os.getcwd())
