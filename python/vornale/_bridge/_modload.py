"""Loads test modules, conftest files and fixture homes with their asserts rewritten, and the packages
above them as Python's own import system would.

Naming rule (the same in the main process and in workers): climb from the file's directory while it
holds `__init__.py`; the first directory without one goes to the front of `sys.path` (once), and the
module's name is the dotted path below it. A package's `__init__.py` is loaded under the package's own
name, so the package never runs twice. A plain module whose name is already taken by another file (two
`conftest.py` outside packages, say) gets a private name instead.

Only test code is rewritten: test modules, `conftest.py`, `__fixtures__.py`, and a package `__init__.py`
that declares fixtures. Every other module, the package under test above a test module in particular, is
executed by the standard source loader, so its namespace and its own asserts stay exactly as the user
wrote them. A rewritten module gets the two names rewritten asserts call (`_VornaleAssertionError`,
`_vornale_no_rhs`) and keeps the rewriter's message-less assert lines in `__vornale_bare_lines__`.
"""

from __future__ import annotations

import gc
import importlib.machinery
import importlib.util
import linecache
import marshal
import os
import stat
import sys
import time
import _thread
from types import CodeType, ModuleType
from zlib import crc32

from . import _funcinfo
from ._regular_file import NotRegularFile, not_regular, read_regular
from ._write_whole import write_whole

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

try:  # what hashlib hands out as blake2b, without the OpenSSL bindings hashlib loads first
    from _blake2 import blake2b
except ImportError:  # an interpreter built without its own blake2
    from hashlib import blake2b

BARE_LINES_ATTR = "__vornale_bare_lines__"
# (file, {(function name, first line): message-less assert lines}) of the functions the rewriter's table
# names, None where two functions share name and first line: what a passing test reports, worked out
# when the module is compiled and kept with its code.
FUNCTION_LINES_ATTR = "__vornale_function_lines__"


class _NoRhs:
    __slots__ = ()

    def __repr__(self) -> str:
        return "<no right-hand side>"


_vornale_no_rhs = _NoRhs()


class _VornaleAssertionError(AssertionError):
    """Raised by a rewritten assert: `.left`, `.right` (or `_vornale_no_rhs`), `.op` ("" for a plain value)
    and `.msg` ("" when the assert had none)."""

    def __init__(self, left: Any, right: Any, op: str, msg: Any) -> None:
        self.left = left
        self.right = right
        self.op = op
        self.msg = msg
        super().__init__(self._text())

    def _text(self) -> str:
        if self.msg != "":
            return str(self.msg)
        try:
            if self.right is _vornale_no_rhs:
                return f"assert {self.left!r}"
            return f"assert {self.left!r} {self.op} {self.right!r}"
        except Exception:
            return "assert <repr failed>"

    @property
    def has_rhs(self) -> bool:
        return self.right is not _vornale_no_rhs


_lock = _thread.RLock()
_by_path: dict[str, ModuleType] = {}
# The executor asks for a test's module once per test, always by the same path text: remembering the
# answer per given text saves resolving the path (a system call per component) every time.
_by_given: dict[str, ModuleType] = {}


# Resolved directories and package chains, by absolute directory: resolving a path costs a system call
# per component and the package test a look-up per level, while a suite's modules share a few
# directories. Emptied when a session starts (`forget_directories`), so that every run sees the links
# and packages as they are when it starts.
_real_dirs: dict[str, str] = {}
_packages: dict[str, tuple[list[str], str]] = {}


def forget_directories() -> None:
    _real_dirs.clear()
    _packages.clear()


def canonical(path: str) -> str:
    directory, name = os.path.split(path)
    if not name or name == "." or name == ".." or not os.path.isabs(directory):
        return os.path.realpath(path)
    real = _real_dirs.get(directory)
    if real is None:
        real = _real_dirs[directory] = os.path.realpath(directory)
    full = os.path.join(real, name)
    try:
        if not stat.S_ISLNK(os.lstat(full).st_mode):
            return full
    except (OSError, ValueError):
        pass
    return os.path.realpath(path)


def add_import_root(directory: str) -> None:
    """Puts `directory` at the front of `sys.path` unless it is there already."""
    _add_canonical_root(os.path.realpath(directory))


def _add_canonical_root(directory: str) -> None:
    if directory not in sys.path:
        sys.path.insert(0, directory)


def add_project_import_roots(rootdir: str, paths: list[str]) -> None:
    """Adds the root directory and the import roots of the test paths, as the run itself will, so
    that a plugin living in the project imports before any test does."""
    add_import_root(rootdir)
    seen: set[str] = set()
    for path in paths:
        directory = path if os.path.isdir(path) else os.path.dirname(path)
        while directory not in seen:
            seen.add(directory)
            if not os.path.isfile(os.path.join(directory, "__init__.py")):
                add_import_root(directory)
                break
            parent = os.path.dirname(directory)
            if parent == directory:
                break
            directory = parent


def module_name_for(path: str) -> tuple[str, str, bool]:
    """(dotted name, import root, is package) for a source file, by the naming rule above."""
    return _canonical_module_name(canonical(path))


def _canonical_module_name(path: str) -> tuple[str, str, bool]:
    directory, filename = os.path.split(path)
    stem = filename[:-3] if filename.endswith(".py") else filename
    is_package = stem == "__init__"
    known = _packages.get(directory)
    if known is None:
        packages: list[str] = []
        root = directory
        while os.path.isfile(os.path.join(root, "__init__.py")):
            root, pkg = os.path.split(root)
            packages.insert(0, pkg)
            if not pkg:
                break
        known = _packages[directory] = (packages, root)
    packages, root = known
    parts = packages if is_package else [*packages, stem]
    if not parts:  # an `__init__.py` whose own directory is not a package cannot happen; be safe
        parts = [stem]
    return ".".join(parts), root, is_package


def cached(path: str) -> ModuleType | None:
    return _by_path.get(canonical(path))


def load_module(path: str, *, rewrite: bool = True) -> ModuleType:
    """Loads (once per process) the test module or fixture home at `path` and returns it. Its asserts are
    rewritten, except in a package `__init__.py` that declares no fixtures; `rewrite=False` loads it by
    the same naming rule as plain user code (the subject of a doctest)."""
    module = _by_given.get(path)
    if module is not None:
        return module
    module = _load_module(path, rewrite=rewrite)
    _by_given[path] = module
    return module


def _load_module(path: str, *, rewrite: bool) -> ModuleType:
    key = canonical(path)
    with _lock:
        module = _by_path.get(key)
        if module is not None:
            return module
        # Every directory above a resolved path is resolved itself: the path is resolved once, here.
        name, root, is_package = _canonical_module_name(key)
        _add_canonical_root(root)
        if "." in name:
            _ensure_parents(name, root)
        existing = sys.modules.get(name)
        if existing is not None:
            if _same_file(existing, key):
                _by_path[key] = existing
                return existing
            if "." in name or is_package:
                other = getattr(existing, "__file__", None) or "<built-in>"
                raise ImportError(f"cannot import {path} as '{name}': that name already belongs to {other}; "
                                  f"rename the file or the package")
            name = _private_name(name, key)
        if is_package:
            return _exec_package(name, key)
        return _exec_new(name, key, is_package) if rewrite else _exec_plain(name, key, is_package)


def _same_file(module: ModuleType, path: str) -> bool:
    file = getattr(module, "__file__", None)
    return bool(file) and canonical(file) == path


def _private_name(name: str, path: str) -> str:
    import hashlib

    digest = hashlib.sha1(path.encode("utf-8", "surrogateescape")).hexdigest()[:10]
    return f"{name}__vornale_{digest}"


def _ensure_parents(name: str, root: str) -> None:
    parts = name.split(".")
    for i in range(1, len(parts)):
        parent = ".".join(parts[:i])
        init = os.path.join(root, *parts[:i], "__init__.py")
        key = canonical(init)
        module = sys.modules.get(parent)
        if module is not None:
            if not _same_file(module, key):
                other = getattr(module, "__file__", None) or "a namespace package"
                raise ImportError(f"cannot import {init} as package '{parent}': that name already belongs to "
                                  f"{other}; rename the package")
            continue
        if key in _by_path:
            continue
        _exec_package(parent, key)


def _source_bytes(path: str) -> bytes:
    try:
        return read_regular(path)
    except NotRegularFile as exc:
        raise ImportError(str(exc), path=path) from None


def _exec_package(name: str, path: str) -> ModuleType:
    """A package `__init__.py` is test code only when it is a fixture home: one that declares fixtures."""
    raw = _source_bytes(path)
    if declares_fixtures(raw):
        return _exec_new(name, path, True, raw)
    return _exec_plain(name, path, True)


def declares_fixtures(raw: bytes) -> bool:
    """True when the source decorates a function with something called `fixture` (`@fixture`,
    `@vor.fixture(...)`). Only whether asserts are rewritten depends on it; registration reads the
    imported namespace either way."""
    if b"fixture" not in raw:
        return False
    from ._fixture_search import defined_fixtures

    return bool(defined_fixtures(raw))


def _exec_plain(name: str, path: str, is_package: bool) -> ModuleType:
    """Executes the module as `import` would: the standard source loader, its own bytecode cache."""
    try:
        regular = stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        regular = True  # the loader reports it
    if not regular:
        raise ImportError(str(not_regular(path)), path=path)
    locations = [os.path.dirname(path)] if is_package else None
    module_spec = importlib.util.spec_from_file_location(name, path, submodule_search_locations=locations)
    if module_spec is None or module_spec.loader is None:
        raise ImportError(f"cannot import {path} as '{name}'")
    module = importlib.util.module_from_spec(module_spec)
    return _run_registered(name, path, module, lambda: module_spec.loader.exec_module(module))


def _run_registered(name: str, path: str, module: ModuleType, run: Any) -> ModuleType:
    """Enters the module in `sys.modules` and its parent package, runs it, and takes it out again when it
    fails, as the import system does."""
    sys.modules[name] = module
    _by_path[path] = module
    if "." in name:
        parent, _, child = name.rpartition(".")
        parent_module = sys.modules.get(parent)
        if parent_module is not None:
            setattr(parent_module, child, module)
    try:
        run()
    except BaseException:
        sys.modules.pop(name, None)
        _by_path.pop(path, None)
        raise
    return module


def _exec_new(name: str, path: str, is_package: bool, raw: bytes | None = None) -> ModuleType:
    if raw is None:
        raw = _source_bytes(path)
    if b"pytest" in raw or b"setup_" in raw or b"teardown_" in raw or b"UpModule" in raw or b"DownModule" in raw:
        _refuse_pytest_api(raw, path)
    code, bare_lines, function_lines, def_lines = _compiled(path, raw, None)
    loader = importlib.machinery.SourceFileLoader(name, path)
    module_spec = importlib.machinery.ModuleSpec(name, loader, origin=path, is_package=is_package)
    if is_package:
        module_spec.submodule_search_locations = [os.path.dirname(path)]
    module_spec.has_location = True
    module = importlib.util.module_from_spec(module_spec)  # sets `__file__` from the path the loader reads
    module.__dict__["_VornaleAssertionError"] = _VornaleAssertionError
    module.__dict__["_vornale_no_rhs"] = _vornale_no_rhs
    module.__dict__[BARE_LINES_ATTR] = bare_lines
    module.__dict__[FUNCTION_LINES_ATTR] = (code.co_filename, function_lines)
    _funcinfo.know_def_lines(code.co_filename, def_lines)
    linecache.checkcache(path)
    return _run_registered(name, path, module, lambda: exec(code, module.__dict__))


def _refuse_pytest_api(raw: bytes, path: str) -> None:
    """Raises the collection error listing every use of pytest's API in the source that running it here
    would not honour (a mark, a fixture), before any of it runs."""
    from .._helpers import CollectionError
    from ._pytest_habits import findings, refusal

    shown = path[len(_code_root):] if _code_root and path.startswith(_code_root) else path
    lines = findings(raw, path, shown)
    if lines:
        error = CollectionError(refusal(path, shown, lines))
        error.pytest_api = True  # a conftest file's is reported with the collection's errors
        raise error


# ----- rewritten-code cache ------------------------------------------------------------------------
# Rewriting and compiling cost more than the rest of collection together, so the result is kept in
# `__pycache__/{stem}.{cache_tag}.vornale-{CACHE_VERSION}.pyc` beside the source, valid while the
# source's content hash, its path, the extension build, the interpreter's bytecode magic and its
# optimisation level are unchanged. When bytecode writing is off (`PYTHONDONTWRITEBYTECODE`, `-B`) no
# `__pycache__` is made: the same entries are kept in the run's own cache folder instead, one per source
# path (see `use_code_folder`). Bump CACHE_VERSION whenever the rewriter's output changes.
# An entry holds (code, bare-assert table, function lines, def lines): the last is {first line: `def`
# line} of every decorated function, or None where no tree was built (`_funcinfo.know_def_lines`).
# It is laid out as `_CACHE_MAGIC`, the source's key, the marshalled tuple, then the CRC-32 of all
# of that (4 bytes, little-endian): marshal trusts its input, and a flipped byte inside a code
# object runs as other code or crashes the interpreter, so an entry whose checksum fails is a miss.
CACHE_VERSION = 6


def _rewriter_identity() -> bytes:
    # A rebuilt or upgraded extension may rewrite differently: its file's size and time are part of
    # every cache key, so such a change invalidates all cached code. A worker whose test modules all
    # come from the cache never loads the extension, so its file is looked up, not imported.
    try:
        loaded = sys.modules.get("_vornale")
        location = loaded.__file__ if loaded is not None else importlib.util.find_spec("_vornale").origin
        info = os.stat(location)
        return f"{info.st_size}:{info.st_mtime_ns}".encode()
    except (AttributeError, OSError, TypeError, ImportError, ValueError):
        return b"unknown"


# `compile` optimises to the interpreter's level (`-O`, `-OO`): code compiled at another level is
# another program (`__debug__`, docstrings).
_CACHE_MAGIC = (b"VRNL" + importlib.util.MAGIC_NUMBER + CACHE_VERSION.to_bytes(2, "little")
                + (sys.flags.optimize & 0xFF).to_bytes(1, "little")
                + blake2b(_rewriter_identity(), digest_size=8).digest())


_CACHE_SUFFIX = (f".{sys.implementation.cache_tag}.vornale-{CACHE_VERSION}.pyc"
                 if sys.implementation.cache_tag else None)


def _cache_path(path: str) -> str | None:
    if _CACHE_SUFFIX is None:
        return None
    directory, separator, filename = path.rpartition(os.sep)
    stem = filename[:-3] if filename.endswith(".py") else filename
    return f"{directory}{separator}__pycache__{os.sep}{stem}{_CACHE_SUFFIX}"


def _cache_key(raw: bytes) -> bytes:
    return blake2b(raw, digest_size=16).digest()


_SUM_BYTES = 4


def _sealed(key: bytes, payload: bytes) -> bytes:
    """The entry for the source with `key` holding the marshalled `payload`."""
    body = _CACHE_MAGIC + key + payload
    return body + crc32(body).to_bytes(_SUM_BYTES, "little")


def _opened(data: bytes, key: bytes) -> memoryview | None:
    """The marshalled payload of an entry written for the source with `key`; None when the entry is
    another source's, another build's or damaged."""
    head = len(_CACHE_MAGIC)
    if (len(data) < head + len(key) + _SUM_BYTES or not data.startswith(_CACHE_MAGIC)
            or data[head:head + len(key)] != key):
        return None
    view = memoryview(data)
    if crc32(view[:-_SUM_BYTES]) != int.from_bytes(view[-_SUM_BYTES:], "little"):
        return None
    return view[head + len(key):-_SUM_BYTES]


# The folder of the run's cache that holds the entries while bytecode writing is off, and the resolved
# root directory (with a trailing separator) that entry names are relative to; None outside a session.
_code_folder: str | None = None
_code_root = ""
CODE_FOLDER = "code"


def use_code_folder(rootdir: str) -> None:
    """Keeps the code of this session's modules under `{rootdir}/.vornale_cache/code` while bytecode
    writing is off (called when a session starts, in the main process and in every worker)."""
    global _code_folder, _code_root
    if not rootdir:
        _code_folder, _code_root = None, ""
        return
    root = os.path.realpath(rootdir)
    _code_root = os.path.join(root, "")
    _code_folder = os.path.join(root, ".vornale_cache", CODE_FOLDER)


def _kept_path(path: str) -> str | None:
    """Where the code of the resolved source `path` is kept while bytecode writing is off: named by the
    path's digest, relative to the root directory when it lies below it, so that each source has one
    entry, which a moved project's run overwrites rather than adds to."""
    if _code_folder is None or _CACHE_SUFFIX is None:
        return None
    name = path[len(_code_root):] if path.startswith(_code_root) else path
    digest = blake2b(name.encode("utf-8", "surrogateescape"), digest_size=16).hexdigest()
    return f"{_code_folder}{os.sep}{digest}{_CACHE_SUFFIX}"


def _entry_path(path: str) -> str | None:
    return _kept_path(path) if sys.dont_write_bytecode else _cache_path(path)


# Entries compiled ahead by this run's pre-scan (its own threads), by resolved path, in the form of the
# cache files: what the import takes first, whether or not bytecode may be written. Each is used once.
_ahead: dict[str, bytes] = {}


def keep_compiled_ahead(entries: dict[str, bytes]) -> None:
    """Takes the entries the pre-scan compiled ahead of the import, {resolved path: cache entry}."""
    _ahead.update(entries)


def _compiled(path: str, raw: bytes, source: str | None) -> tuple[Any, dict[str, list[int]],
                                                                  dict[tuple[str, int], list[int] | None],
                                                                  dict[int, int] | None]:
    cache_file = _entry_path(path)
    key = _cache_key(raw)
    ahead = _ahead.pop(path, None) if _ahead else None
    if cache_file is not None or ahead is not None:
        try:
            data = ahead if ahead is not None else read_regular(cache_file)
            payload = _opened(data, key)
            if payload is not None:
                code, bare_lines, function_lines, def_lines = marshal.loads(payload)
                if (isinstance(code, CodeType) and code.co_filename == path and isinstance(bare_lines, dict)
                        and isinstance(function_lines, dict) and (def_lines is None or isinstance(def_lines, dict))):
                    return code, bare_lines, function_lines, def_lines
        except Exception:
            pass  # a damaged cache entry costs a compile, never the module
    if source is None:
        source = _decode(raw, path)
    # The syntax tree is hundreds of thousands of objects for a large file, none of them garbage: a
    # collection in the middle walks them all, and with the collections a growing tree sets off, the
    # cost of compiling grew with the square of the file's size.
    collecting = gc.isenabled()
    gc.disable()
    try:
        code, bare_lines, function_lines, def_lines = _compile_rewritten(source, path)
    finally:
        if collecting:
            gc.enable()
    if cache_file is not None:
        _write_cache(cache_file, _sealed(key, marshal.dumps((code, bare_lines, function_lines, def_lines))))
    return code, bare_lines, function_lines, def_lines


def _compile_rewritten(source: str, path: str) -> tuple[Any, dict[str, list[int]],
                                                       dict[tuple[str, int], list[int] | None], dict[int, int] | None]:
    def_lines: dict[int, int] | None = None
    if "assert" in source:
        import _vornale

        tree, bare_lines = _vornale.rewrite_asserts(source, path)
        def_lines = _decorated_def_lines(tree)
        code = compile(tree, path, "exec", dont_inherit=True)
        del tree
    else:
        # Nothing to rewrite: the source compiles to the same code as its tree would, without
        # building the tree.
        code, bare_lines = compile(source, path, "exec", dont_inherit=True), {}
    function_lines = _function_lines(code, bare_lines) if bare_lines else {}
    return code, bare_lines, function_lines, def_lines


_FUNCTION_NODES = ("FunctionDef", "AsyncFunctionDef")


def _decorated_def_lines(tree: Any) -> dict[int, int]:
    """{first line: `def` line} of every decorated function of the module tree: a function's code
    starts at its first decorator. Functions are statements, so the statement lists are all there is
    to walk."""
    found: dict[int, int] = {}
    pending = [tree.body]
    while pending:
        for node in pending.pop():
            decorators = getattr(node, "decorator_list", None)
            if decorators and type(node).__name__ in _FUNCTION_NODES:
                found[decorators[0].lineno] = node.lineno
            for field in ("body", "orelse", "finalbody", "handlers", "cases"):
                inner = getattr(node, field, None)
                if type(inner) is list:
                    pending.append(inner)
    return found


def _function_lines(code: Any, names: dict[str, list[int]]) -> dict[tuple[str, int], list[int] | None]:
    """The message-less assert lines of every function in the module's code that the rewriter's table
    lists, by name and first line: those listed under its name, kept to its own lines (from its first
    line to the last of `_failure.function_line_range`: two methods of one name in different classes
    share the table's entry); None where two functions share name and first line and differ."""
    from types import CodeType

    from ._failure import function_line_range

    found: dict[tuple[str, int], list[int] | None] = {}
    pending = [code]
    while pending:
        for const in pending.pop().co_consts:
            if type(const) is not CodeType:
                continue
            pending.append(const)
            listed = names.get(const.co_name)
            if not listed:
                continue
            first = const.co_firstlineno
            last = function_line_range(const)[1]
            lines = [n for n in listed if isinstance(n, int) and n > 0 and first <= n <= last]
            key = (const.co_name, first)
            found[key] = lines if found.get(key, lines) == lines else None
    return found


def _write_cache(cache_file: str, payload: bytes) -> None:
    # Written whole under a temporary name and renamed, so a reader never sees half a file; a cache
    # that cannot be written (read-only tree) is simply not kept. The temporary's name ends as those
    # of the run's cache writes, so that a run sweeps what a killed one left in its cache folder.
    directory = os.path.dirname(cache_file)
    try:
        if directory == _code_folder:
            # Only the folder itself: the run makes its cache folder, with the files it must hold.
            try:
                os.mkdir(directory)
            except FileExistsError:
                pass
            # The folder is the run's own: a link planted in its place would send the files elsewhere.
            if not stat.S_ISDIR(os.lstat(directory).st_mode):
                return
        else:
            os.makedirs(directory, exist_ok=True)
        write_whole(cache_file, payload)
    except OSError:
        pass


def _decode(raw: bytes, path: str) -> str:
    """The source text as CPython's compiler reads it (what an import of the file runs): UTF-8 (a
    byte-order mark dropped) unless a coding declaration (PEP 263) in the first two lines names another
    encoding, where "\r\n", "\n" and a lone "\r" each end a line."""
    bom = raw.startswith(b"\xef\xbb\xbf")
    encoding = _declared_encoding(raw[3:] if bom else raw) if b"coding" in raw else None
    try:
        if encoding is None or encoding == "utf-8":
            return raw.decode("utf-8-sig" if bom else "utf-8")
        if not bom:
            # The compiler decodes the text with its line ends already made "\n".
            return raw.replace(b"\r\n", b"\n").replace(b"\r", b"\n").decode(encoding)
    except UnicodeDecodeError as error:
        if encoding is None or encoding == "utf-8":
            raise SyntaxError(f"{path} is not valid UTF-8 ({error.reason} at byte {error.start})") from None
    except LookupError:
        pass
    # A declaration CPython refuses (an unknown encoding, another encoding after a UTF-8 byte-order
    # mark, bytes the encoding cannot read): its own compiler says why.
    compile(raw, path, "exec", dont_inherit=True, flags=_ONLY_AST)
    raise SyntaxError(f"{path}: cannot read the source in its declared encoding {encoding}")


_ONLY_AST = 0x400  # ast.PyCF_ONLY_AST, without importing ast


def _declared_encoding(raw: bytes) -> str | None:
    """The encoding the first two lines declare, in CPython's spelling of the names it knows."""
    end = _line_end(raw, 0)
    name = _coding_spec(raw[:end])
    if name is None and end < len(raw) and _may_precede_declaration(raw[:end]):
        start = end + (2 if raw.startswith(b"\r\n", end) else 1)
        if start < len(raw):
            name = _coding_spec(raw[start:_line_end(raw, start)])
    return None if name is None else _normal_name(name)


def _line_end(raw: bytes, start: int) -> int:
    ends = [at for at in (raw.find(b"\r", start), raw.find(b"\n", start)) if at >= 0]
    return min(ends) if ends else len(raw)


def _coding_spec(line: bytes) -> str | None:
    """The name a comment line declares with `coding:` or `coding=`, read as CPython's tokenizer does."""
    size = len(line)
    i = 0
    while i + 6 < size:
        if line[i] == 0x23:  # "#"
            break
        if line[i] not in b" \t\f":
            return None
        i += 1
    while i + 6 < size:
        if line.startswith(b"coding", i) and line[i + 6] in b":=":
            t = i + 7
            while t < size and line[t] in b" \t":
                t += 1
            begin = t
            while t < size and (line[t:t + 1].isalnum() or line[t] in b"-_."):
                t += 1
            if t > begin:
                return line[begin:t].decode("ascii")
        i += 1
    return None


def _may_precede_declaration(line: bytes) -> bool:
    for byte in line:
        if byte == 0x23:
            return True
        if byte not in b" \t\f":
            return False
    return True


def _normal_name(name: str) -> str:
    lower = name[:12].replace("_", "-").lower()
    if lower == "utf-8" or lower.startswith("utf-8-"):
        return "utf-8"
    for latin in ("latin-1", "iso-8859-1", "iso-latin-1"):
        if lower == latin or lower.startswith(latin + "-"):
            return "iso-8859-1"
    return name


def __getattr__(name: str) -> Any:
    # `_modload._vornale`, the extension, loaded on first use.
    if name == "_vornale":
        import _vornale

        return _vornale
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def bare_lines(module: ModuleType, function_name: str, first_line: int, last_line: int) -> list[int]:
    """The message-less assert lines the rewriter recorded for `function_name`, kept to the function's own
    line range (two methods of one name in different classes share one key)."""
    table = getattr(module, BARE_LINES_ATTR, None) or {}
    return [line for line in table.get(function_name, ()) if line > 0 and first_line <= line <= last_line]


# When the last session started (time.time_ns()), None before the first: a module of the project whose
# file changed since is stale for the next session.
_session_started: int | None = None
# File systems with coarse timestamps date a write up to a tick (FAT: two seconds) before it happened.
_MTIME_SLACK_NS = 2_000_000_000


def forget_changed_modules(rootdir: str) -> list[str]:
    """Called when a session starts: drops every module of the project (a file under `rootdir`, not an
    installed package) whose file changed or went away since the previous session started, and every
    module of the project that refers to one of those (a module, function or class it defined),
    transitively, so that the new session imports them again as they are now. Returns their paths."""
    global _session_started
    previous, _session_started = _session_started, time.time_ns()
    if previous is None or not rootdir:
        return []
    root = os.path.join(os.path.realpath(rootdir), "")
    installed = tuple(os.path.join(p, "") for p in {sys.prefix, sys.base_prefix, sys.exec_prefix} if p)
    project: dict[str, tuple[ModuleType, str]] = {}
    for name, module in list(sys.modules.items()):
        file = getattr(module, "__file__", None)
        if not isinstance(file, str) or not file.startswith(root) or "site-packages" in file \
                or file.startswith(installed) or name.partition(".")[0] in ("vornale", "_vornale"):
            continue  # vornale itself stays, even when the project is vornale's own source
        project[name] = (module, file)
    since = previous - _MTIME_SLACK_NS
    stale: set[str] = set()
    for name, (_module, file) in project.items():
        try:
            if os.stat(file).st_mtime_ns >= since:
                stale.add(name)
        except OSError:
            stale.add(name)
    if not stale:
        return []
    grown = True
    while grown:
        grown = False
        for name, (module, _file) in project.items():
            if name in stale:
                continue
            for value in list(vars(module).values()):
                source = value.__name__ if isinstance(value, ModuleType) else getattr(value, "__module__", None)
                if isinstance(source, str) and source in stale:
                    stale.add(name)
                    grown = True
                    break
    with _lock:
        dropped = {id(project[name][0]) for name in stale}
        for name in stale:
            if sys.modules.get(name) is project[name][0]:
                del sys.modules[name]
        for table in (_by_path, _by_given):
            for key in [key for key, module in table.items() if id(module) in dropped]:
                del table[key]
    return sorted(project[name][1] for name in stale)


def forget(path: str) -> None:
    """Drops a module from the loader's cache (tests of the loader itself use it)."""
    key = canonical(path)
    with _lock:
        module = _by_path.pop(key, None)
        for given in [given for given, known in _by_given.items() if known is module or given == path]:
            del _by_given[given]
        if module is not None and sys.modules.get(module.__name__) is module:
            del sys.modules[module.__name__]

