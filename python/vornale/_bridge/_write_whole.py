"""Writing a file whole, as the run's native side does: readers see the old content or the new, never
a part."""

from __future__ import annotations

import os
import stat

_EXCLUSIVE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _temporary(path: str, mode: int | None) -> tuple[int, str]:
    """A new file beside `path` of a name nobody can guess, made where nothing stood: a link planted
    under a temporary name is never followed. It ends in ".tmp{pid}", the name a later run sweeps
    from its cache folder when this one is killed before the rename."""
    for _ in range(32):
        temporary = f"{path}.{os.urandom(6).hex()}.tmp{os.getpid()}"
        try:
            fd = os.open(temporary, _EXCLUSIVE, 0o666)
        except FileExistsError:
            continue
        if mode is not None:
            try:
                os.fchmod(fd, mode)
            except OSError:
                os.close(fd)
                os.unlink(temporary)
                raise
        return fd, temporary
    raise FileExistsError(f"no free temporary name beside {path}")


def _write_whole(path: str, data: bytes, mode: int | None) -> None:
    fd, temporary = _temporary(path, mode)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def write_whole(path: str, data: bytes) -> None:
    """Writes `data` to a new temporary file beside `path` and renames it over `path`; what stands at
    `path` itself, a link included, is replaced, never written through. Raises OSError."""
    _write_whole(path, data, None)
