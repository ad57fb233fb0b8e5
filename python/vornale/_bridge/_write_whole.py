"""Writing a file whole, as the run's native side does: readers see the old content or the new, never
a part. `write_whole` is for the run's own files (the caches), `write_through` for a file the user
named (a report)."""

from __future__ import annotations

import os
import stat

_EXCLUSIVE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def _temporary(path: str, mode: int | None, stem: str | None) -> tuple[int, str]:
    """A new file beside `path` of a name nobody can guess, made where nothing stood: a link planted
    under a temporary name is never followed. Its name begins with `path`'s, or with `stem` when
    given, and ends in ".tmp{pid}", the name a later run sweeps from its cache folder when this one
    is killed before the rename."""
    start = path if stem is None else os.path.join(os.path.dirname(path), stem)
    for _ in range(32):
        temporary = f"{start}.{os.urandom(6).hex()}.tmp{os.getpid()}"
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


def _write_whole(path: str, data: bytes, mode: int | None, stem: str | None = None) -> None:
    fd, temporary = _temporary(path, mode, stem)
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


def _in_proc(link: str) -> bool:
    # A link under /proc (/dev/stdout leads to /proc/self/fd/1) names an open file, not a path.
    return os.path.realpath(os.path.dirname(link) or ".").startswith("/proc/")


def write_through(path: str, data: bytes, stem: str | None = None) -> None:
    """Writes `data` to what `path` names: a symbolic link is followed to its target, which is written
    whole beside it; a FIFO or a device is opened and written as a shell's `>` would (a FIFO's open
    waits for its reader); a directory is refused. `stem` begins the temporary file's name in place of
    the target's. Raises OSError."""
    at = path
    for _ in range(41):
        try:
            info = os.lstat(at)
        except FileNotFoundError:
            _write_whole(at, data, None, stem)
            return
        if stat.S_ISLNK(info.st_mode):
            if _in_proc(at):
                break
            at = os.path.join(os.path.dirname(at), os.readlink(at))
            continue
        if stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(f"{path} is a directory" if at == path else f"{path} links to {at}, a directory")
        if stat.S_ISREG(info.st_mode):
            _write_whole(at, data, info.st_mode & 0o777, stem)
            return
        break
    else:
        raise OSError(f"{path}: too many levels of symbolic links")
    fd = os.open(at, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.ftruncate(fd, 0)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
