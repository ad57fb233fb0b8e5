"""Helpers tests call: skip, fail, raises, CollectionError and the TempDir type."""

from __future__ import annotations

import os
from types import TracebackType

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from pathlib import Path
    from typing import Any

# `shutil`, `tempfile` and `pathlib` are imported where temporary directories are made and removed:
# most runs never make one, and every run and every test module imports this package.


class CollectionError(Exception):
    """Raise at import time for a problem with the test layout; reported as "collection error: {msg}"."""


class Skipped(Exception):
    """Raised by `vor.skip(reason)`; the test is reported as skipped with that reason."""

    def __init__(self, reason: str = "") -> None:
        super().__init__(reason)
        self.reason = reason


class Failed(AssertionError):
    """Raised by `vor.fail(msg)`; the test fails with that message."""


def skip(reason: str = "") -> Any:
    """Stops the running test (or fixture) and reports it as skipped."""
    raise Skipped(reason)


def fail(msg: str = "") -> Any:
    """Fails the running test with `msg`."""
    raise Failed(msg)


class RaisesContext:
    """The context manager `vor.raises(...)` returns; `.value` holds the caught exception."""

    def __init__(self, expected: type[BaseException] | tuple[type[BaseException], ...], match: str | None) -> None:
        self.expected = expected
        self.match = match
        self.value: BaseException | None = None

    def __enter__(self) -> RaisesContext:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> bool:
        if exc_type is None:
            raise Failed(f"DID NOT RAISE {_expected_text(self.expected)}")
        if not issubclass(exc_type, self.expected):
            return False
        if self.match is not None and not _search(self.match, str(exc)):
            raise Failed(f"{_expected_text(self.expected)} raised, but {str(exc)!r} does not match {self.match!r}")
        self.value = exc
        return True


def _expected_text(expected: type[BaseException] | tuple[type[BaseException], ...]) -> str:
    if isinstance(expected, tuple):
        return " or ".join(e.__name__ for e in expected)
    return expected.__name__


def raises(expected: type[BaseException] | tuple[type[BaseException], ...], *, match: str | None = None) -> RaisesContext:
    """`with vor.raises(ValueError, match="bad"):` fails the test unless the block raises `expected`."""
    items = expected if isinstance(expected, tuple) else (expected,)
    if not items or not all(isinstance(e, type) and issubclass(e, BaseException) for e in items):
        raise TypeError(f"vor.raises takes exception classes, got {expected!r}")
    return RaisesContext(expected, match)


class TempDir:
    """A temporary directory for one test (built-in fixture `tmp_dir: Fixture[TempDir]`).

    Deleted after the test unless `--keep-tmp` says to keep it. A test that changed into it and
    stayed there is first moved back to the directory it started in: the tests after it must not
    find themselves in a removed folder.
    """

    def __init__(self, path: Path, started_in: str | None = None) -> None:
        self.path = path
        self._started_in = started_in

    def __fspath__(self) -> str:
        return os.fspath(self.path)

    def __truediv__(self, other: str | os.PathLike[str]) -> Path:
        return self.path / other

    def __repr__(self) -> str:
        return f"TempDir({str(self.path)!r})"

    def write(self, name: str, text: str) -> Path:
        """Writes `text` to a file under the directory (parents created) and returns its path."""
        target = self.path / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
        return target

    def remove(self) -> None:
        import shutil

        if self._step_out():
            shutil.rmtree(self.path, ignore_errors=True)

    def _step_out(self) -> bool:
        """Leaves the directory if the process stands in it (or below it); False when it stands
        there and cannot leave, and the directory is then kept."""
        try:
            here = os.getcwd()
        except OSError:  # already somewhere removed: nothing of this directory to keep
            return True
        inside = os.path.realpath(self.path)
        if here != inside and not here.startswith(inside.rstrip(os.sep) + os.sep):
            return True
        try:
            os.chdir(self._started_in if self._started_in is not None else os.path.dirname(inside))
        except (OSError, TypeError, ValueError):
            return False
        return True


# `re` is imported by the two helpers that match text: every run and every test module imports this
# module, and most never call them.
def _search(pattern: str, text: str) -> object:
    import re

    return re.search(pattern, text)


def _safe_label(text: str) -> str:
    import re

    return re.sub(r"[^A-Za-z0-9_.-]+", "_", text)


# The folder every test's folder is made in, once known; and the variable through which a run hands
# a folder of its own choosing to the workers it starts.
_base: str | None = None
_BASE_VARIABLE = "VORNALE_TMP_BASE"


def _private_folder(path: str) -> bool:
    """Whether `path` is a folder (not a link to one) of this user that no other user can reach into.
    One of the user's own left open to others (by an older version, or a loose umask) is closed: no
    other user can have changed what it holds since it is theirs alone."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        info = os.fstat(fd)
        if info.st_uid != os.getuid():
            return False
        if info.st_mode & 0o077:
            os.fchmod(fd, 0o700)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _remove_if_empty(path: str) -> None:
    try:
        os.rmdir(path)
    except OSError:
        pass


def _temp_base() -> str:
    """Where every test's folder is made: one folder per user under the system temporary directory,
    made private (mode 0700). When that name is taken by another user, a link, or anything but a
    folder of the user's own, a fresh private folder is made instead (another user could read or
    swap what the tests write there), and the workers this process starts make theirs in it too."""
    global _base
    if _base is not None:
        return _base
    handed = os.environ.get(_BASE_VARIABLE)
    if handed and _private_folder(handed):
        _base = handed
        return _base
    import tempfile

    user = str(os.getuid()) if hasattr(os, "getuid") else "user"
    path = os.path.join(tempfile.gettempdir(), f"vornale-{user}")
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError:
        # No folder can be made there: the fresh one fails with the system's own words.
        pass
    if not _private_folder(path):
        import atexit

        path = tempfile.mkdtemp(prefix=f"vornale-{user}-")
        os.environ[_BASE_VARIABLE] = path
        # Made for this run alone: gone with it, unless it holds folders --keep-tmp kept.
        atexit.register(_remove_if_empty, path)
    _base = path
    return _base


def make_temp_dir(node_id: str) -> TempDir:
    """A fresh directory named after the test, under the system temporary directory."""
    import tempfile
    from pathlib import Path

    label = _safe_label(node_id.rsplit("/", 1)[-1])[:80] or "test"
    global _base
    try:
        made = tempfile.mkdtemp(prefix=label + "-", dir=_temp_base())
    except FileNotFoundError:
        # The folder was removed during the run (a test cleaning up): chosen, and checked, anew.
        _base = None
        made = tempfile.mkdtemp(prefix=label + "-", dir=_temp_base())
    try:
        started_in = os.getcwd()
    except OSError:
        started_in = None
    return TempDir(Path(made), started_in)


# The test folders that existed when the run started (`note_temp_dirs`), so that those this run
# made can be told from those of earlier runs without trusting file times.
_present_at_start: set[str] | None = None


def _temp_dir_names(base: str) -> set[str]:
    try:
        with os.scandir(base) as entries:
            return {entry.name for entry in entries if entry.is_dir(follow_symlinks=False)}
    except OSError:
        return set()


def note_temp_dirs() -> None:
    """Remembers the test folders there are now, before the run's tests make theirs."""
    global _present_at_start
    _present_at_start = _temp_dir_names(_temp_base())


def kept_temp_dirs() -> tuple[str, list[str]]:
    """The test folders made since `note_temp_dirs` that are still there, by name: what `--keep-tmp`
    kept in this run, in this process and on its workers (which make theirs in the same place)."""
    base = _temp_base()
    before = _present_at_start if _present_at_start is not None else set()
    return base, sorted(os.path.join(base, name) for name in _temp_dir_names(base) - before)
