"""Coverage measurement for `--cov`, driven by coverage.py."""

from __future__ import annotations

import enum
import io
import os
import secrets
import shutil
import socket
import sys
import tempfile
from typing import Any

from ._write_whole import write_through

_TEST_FILES = ("*/test_*.py", "*/*_test.py", "*/conftest.py", "*/__fixtures__.py", "*/.venv/*", "*/site-packages/*")


class CovReportFormat(enum.Enum):
    TERM = "term"
    HTML = "html"
    XML = "xml"
    JSON = "json"
    NONE = "none"


# Where coverage.py looks for its settings, in its own order: the first that holds them is used.
_CONFIG_FILES = (".coveragerc", "setup.cfg", "tox.ini", "pyproject.toml")


def project_config_file(root: str) -> str | None:
    """The project's coverage.py configuration file in the root directory, or None."""
    for name in _CONFIG_FILES:
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            continue
        if name == ".coveragerc":
            return path
        try:
            with open(path, encoding="utf-8") as handle:
                text = handle.read()
        except (OSError, UnicodeDecodeError):
            continue
        marker = "[tool.coverage." if name == "pyproject.toml" else "[coverage:"
        if marker in text:
            return path
    return None


def _under_root(root: str, path: str) -> str:
    return path if os.path.isabs(path) else os.path.normpath(os.path.join(root, path))


def _patterns_under_root(root: str, patterns: list[str]) -> list[str]:
    # coverage.py makes a pattern that does not begin with a wildcard absolute against the current
    # directory; the project wrote it against its root.
    return [p if p.startswith(("*", "?")) or os.path.isabs(p) else os.path.join(root, p) for p in patterns]


class CoverageProvider:
    """Measures the project's files in this process and in the worker processes it starts (their data
    is combined before reporting), with the project's own coverage.py settings when it has them
    (`.coveragerc`, `setup.cfg`, `tox.ini` or `[tool.coverage.*]` in `pyproject.toml` in the root
    directory). Paths in those settings are taken relative to the root directory, whatever the
    current directory. Without settings of the project, its files under the root directory are
    measured, the test files left out.

    The data is gathered in a private temporary directory, then kept, combined, as the project's data
    file (`.coverage` in the root directory unless the settings name another) whatever report is
    printed, so that `coverage report`, `coverage xml` or `coverage combine` read it after the run."""

    def __init__(self, coverage_module: Any, root: str) -> None:
        self.root = root
        self.config_file = project_config_file(root)
        self._data_dir = tempfile.mkdtemp(prefix="vornale-cov-")
        config_file = self.config_file
        if config_file is None:
            # Measuring subprocesses needs a settings file to name, even an empty one.
            config_file = os.path.join(self._data_dir, "coveragerc")
            open(config_file, "w", encoding="utf-8").close()
        self._cov = coverage_module.Coverage(config_file=config_file)
        config = self._cov.config
        self.data_file = _under_root(root, config.data_file)
        # A project that measures in parallel combines the pieces itself (`coverage combine`): the
        # run's data goes beside the others as one more piece.
        self._kept_as_piece = bool(config.parallel)
        config.data_file = os.path.join(self._data_dir, ".coverage")
        # One data file per process, the workers' included; combined in `report`.
        config.parallel = True
        if "subprocess" not in config.patch:
            config.patch = [*config.patch, "subprocess"]
        measured = config.source or config.source_pkgs or config.run_include or config.source_dirs
        if config.source:
            # An entry is a directory (relative to the root) or an importable package name.
            config.source = [_under_root(root, s) if os.path.isdir(_under_root(root, s)) else s
                             for s in config.source]
        if config.source_dirs:
            config.source_dirs = [_under_root(root, s) for s in config.source_dirs]
        if not measured:
            config.source = [root]
        if config.run_omit:
            config.run_omit = _patterns_under_root(root, config.run_omit)
        elif not measured:
            config.run_omit = list(_TEST_FILES)
        config.run_include = _patterns_under_root(root, config.run_include)
        if config.report_omit:
            config.report_omit = _patterns_under_root(root, config.report_omit)
        if config.report_include:
            config.report_include = _patterns_under_root(root, config.report_include)
        config.html_dir = _under_root(root, config.html_dir)
        config.xml_output = _under_root(root, config.xml_output)
        config.json_output = _under_root(root, config.json_output)
        for warning in ("no-data-collected", "module-not-measured"):
            if warning not in config.disable_warnings:
                config.disable_warnings.append(warning)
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

    def report(self, *, fmt: CovReportFormat) -> bool:
        """Writes the report; answers True when the total is under the settings' `fail_under` (after
        printing coverage.py's own message), and the run is to fail."""
        fmt = CovReportFormat(fmt.value if isinstance(fmt, CovReportFormat) else fmt)
        if not self._combined:
            self._combined = True
            self._cov.combine(data_paths=[self._data_dir], keep=False)
            # Kept before any report is written: a report that fails must not cost the data.
            self._keep_data()
        out = _runner_stdout()
        if not self._cov.get_data().measured_files():
            if fmt is not CovReportFormat.NONE:
                print(f"coverage: no data — no project file under {self.root} ran outside the test files", file=out)
                out.flush()
            return False
        # Without settings of its own the project gets the missing lines shown.
        show_missing = None if self.config_file else True
        if fmt is CovReportFormat.TERM:
            total = self._cov.report(file=out, show_missing=show_missing)
        elif fmt is CovReportFormat.HTML:
            total = self._cov.html_report()
            print(f"coverage HTML report written to {self._cov.config.html_dir}", file=out)
        elif fmt is CovReportFormat.XML:
            total = self._cov.xml_report()
            print(f"coverage XML report written to {self._cov.config.xml_output}", file=out)
        elif fmt is CovReportFormat.JSON:
            total = self._cov.json_report()
            print(f"coverage JSON report written to {self._cov.config.json_output}", file=out)
        else:
            total = self._cov.report(file=io.StringIO())
        failed = _fails_under(total, self._cov.config.fail_under, self._cov.config.precision)
        if failed:
            print(f"Coverage failure: {failed}", file=out)
        out.flush()
        return bool(failed)

    def _keep_data(self) -> None:
        """The combined data as the project's data file, written whole (through a link the project
        put there). A run that measured nothing
        leaves no data file (no piece of its own in parallel), as `coverage run` leaves none: an
        earlier run's data must not pass for this one's."""
        data = self._cov.get_data()
        if not data.measured_files():
            if self._kept_as_piece:
                return
            try:
                os.remove(self.data_file)
            except FileNotFoundError:
                pass
            return
        source = data.data_filename()
        target = self.data_file
        if self._kept_as_piece:
            host = socket.gethostname().replace(".", "_")
            target = f"{target}.{host}.pid{os.getpid()}.X{secrets.token_hex(4)}x"
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        with open(source, "rb") as handle:
            # Not named like the data file: `coverage combine` must never take the half-written copy.
            write_through(target, handle.read(), stem=".vornale-coverage")

    def __del__(self) -> None:
        # A run that stops early drops the provider without stopping it; measuring must end anyway.
        try:
            self.stop()
        except Exception:
            pass
        shutil.rmtree(self._data_dir, ignore_errors=True)


def _fails_under(total: float, fail_under: float, precision: int) -> str | None:
    """coverage.py's own message for a total under `fail_under`, or None."""
    from coverage import results

    if not fail_under or not results.should_fail_under(total, fail_under, precision):
        return None
    if hasattr(results, "format_fail_under_msg"):
        return results.format_fail_under_msg(total, fail_under, precision)
    return (f"total of {results.display_covered(total, precision)} is less than "
            f"fail-under={fail_under:.{precision}f}")


def resolve_provider_standalone(rootdir: str | None = None) -> CoverageProvider:
    try:
        import coverage
    except ImportError:
        raise RuntimeError("--cov needs coverage.py, which is not installed in this interpreter "
                           f"({sys.executable}); install it with: {sys.executable} -m pip install coverage") from None
    return CoverageProvider(coverage, os.path.abspath(rootdir) if rootdir else os.getcwd())


def _runner_stdout():
    """The interpreter's own standard output: a test may have replaced `sys.stdout` and never put
    it back, but the report belongs to the run."""
    stream = sys.__stdout__
    if stream is None or getattr(stream, "closed", True):
        return sys.stdout
    return stream
