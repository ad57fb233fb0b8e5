"""Small facts about functions read without importing anything: def line, line range, parameters."""

from __future__ import annotations

import linecache
import os
import sys
from types import FunctionType, MethodType

from ._regular_file import read_regular

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# Code flags of generator, coroutine and async generator functions (as `inspect` reads them).
_CO_GENERATOR = 0x20
_CO_COROUTINE = 0x80
_CO_ASYNC_GENERATOR = 0x200

_DEF_PREFIXES = ("def ", "async def ")


def unwrap(func: Any) -> Any:
    if type(func) is FunctionType and is_plain(func):
        return func  # the common case, asked several times per test
    while True:
        inner = getattr(func, "__func__", None) or getattr(func, "__wrapped__", None)
        if inner is None or inner is func:
            return func
        func = inner


def is_plain(func: FunctionType) -> bool:
    """A function wraps nothing when neither attribute `unwrap` follows was set on it."""
    attrs = func.__dict__
    return not attrs or ("__func__" not in attrs and "__wrapped__" not in attrs)


def code_of(func: Any) -> Any:
    return getattr(unwrap(func), "__code__", None)


def def_line(func: Any) -> int:
    """The line holding `def` (or `async def`), below any decorators, as the static pre-scan reports it."""
    code = code_of(func)
    return 0 if code is None else code_def_line(code)


# {first line: `def` line} of the decorated functions of each rewritten module, by file, worked out when
# it was compiled: a function's code starts at its first decorator, an undecorated one at its `def`.
_decorated: dict[str, dict[int, int]] = {}


def know_def_lines(filename: str, decorated: dict[int, int] | None) -> None:
    """Takes the table of a module compiled from `filename` (None: not known, the source is read)."""
    if decorated is None:
        _decorated.pop(filename, None)
    else:
        _decorated[filename] = decorated


def code_def_line(code: Any) -> int:
    """`def_line` of the function whose code this is."""
    first = code.co_firstlineno
    decorated = _decorated.get(code.co_filename)
    if decorated is not None and code.co_name != "<lambda>":
        return decorated.get(first, first)
    lines = _source_lines(code.co_filename)
    for index in range(first - 1, min(len(lines), first + 200)):
        if lines[index].lstrip().startswith(_DEF_PREFIXES):
            return index + 1
    return first


def _source_lines(filename: str) -> list[str]:
    """`linecache.getlines(filename)`. A plain ASCII file that `linecache` does not hold yet is read and
    entered here, as `linecache` would: its reading machinery (the `tokenize` module, imported on its first
    miss) is a noticeable share of a small run's start-up."""
    entry = linecache.cache.get(filename)
    if entry is not None:
        # What `linecache.getlines` answers for a file it holds (a one-field entry is a lazy one it fills in).
        return entry[2] if len(entry) != 1 else linecache.getlines(filename)
    if not os.path.isabs(filename):
        return linecache.getlines(filename)
    try:
        info = os.stat(filename)
        raw = read_regular(filename)
    except (OSError, ValueError):
        return linecache.getlines(filename)
    # Text that is not ASCII, or that may name its encoding (in what `tokenize` reads as its first two
    # lines), is decoded by `linecache`'s own rules.
    second_end = raw.find(b"\n", raw.find(b"\n") + 1)
    if not raw.isascii() or b"coding" in (raw if second_end < 0 else raw[:second_end]):
        return linecache.getlines(filename)
    # Universal newlines, as `linecache` reads: "\r\n" and a lone "\r" end a line too; the last line ends
    # in "\n" too, and a file without lines reads as one empty line.
    pieces = raw.decode("ascii").replace("\r\n", "\n").replace("\r", "\n").split("\n")
    if pieces[-1] == "":
        pieces.pop()
    lines = [piece + "\n" for piece in pieces] or ["\n"]
    linecache.cache[filename] = (info.st_size, info.st_mtime, lines, filename)
    return lines


def line_range(func: Any) -> tuple[int, int]:
    """(first, last) source line of a function, decorators included."""
    code = code_of(func)
    if code is None:
        return (0, 0)
    last = code.co_firstlineno
    for _, _, line in code.co_lines():
        if line is not None and line > last:
            last = line
    return (code.co_firstlineno, last)


def source_file(func: Any) -> str:
    code = code_of(func)
    return code.co_filename if code is not None else ""


def is_async(func: Any) -> bool:
    target = unwrap(func)
    return is_coroutine_function(target) or is_async_generator_function(target)


# The three tests below answer as `inspect` does. A plain function is read from its code flags, so that
# a run does not import `inspect` (a large share of start-up) just to ask; anything else (partials,
# methods, callables) goes to `inspect` itself.
def is_coroutine_function(obj: Any) -> bool:
    # `inspect.markcoroutinefunction` can only have marked a function once `inspect` is loaded.
    if type(obj) is FunctionType and "inspect" not in sys.modules:
        return bool(obj.__code__.co_flags & _CO_COROUTINE)
    import inspect
    return inspect.iscoroutinefunction(obj)


def is_generator_function(obj: Any) -> bool:
    if type(obj) is FunctionType:
        return bool(obj.__code__.co_flags & _CO_GENERATOR)
    import inspect
    return inspect.isgeneratorfunction(obj)


def is_async_generator_function(obj: Any) -> bool:
    if type(obj) is FunctionType:
        return bool(obj.__code__.co_flags & _CO_ASYNC_GENERATOR)
    import inspect
    return inspect.isasyncgenfunction(obj)


def parameters(func: Any) -> list[tuple[str, bool]]:
    """(name, has_default) of the ordinary and keyword-only parameters, in order; `self`/`cls` of a bound
    method excluded."""
    target = unwrap(func)
    code = getattr(target, "__code__", None)
    if code is None:
        return []
    positional = code.co_argcount
    kwonly = code.co_kwonlyargcount
    names = code.co_varnames[:positional + kwonly]
    defaults = len(getattr(target, "__defaults__", None) or ())
    kwdefaults = getattr(target, "__kwdefaults__", None) or {}
    result = []
    for index, name in enumerate(names):
        if index < positional:
            has_default = index >= positional - defaults
        else:
            has_default = name in kwdefaults
        result.append((name, has_default))
    posonly = code.co_posonlyargcount
    result = result[posonly:] if posonly else result
    if isinstance(func, MethodType) and names and result and result[0][0] == names[0]:
        result = result[1:]
    return result


def annotations(func: Any) -> dict[str, Any]:
    """Annotations with unresolvable names left as forward references instead of failing."""
    target = unwrap(func)
    try:
        plain = target.__annotations__  # the fast path: every name resolves
        if isinstance(plain, dict):
            return dict(plain)
    except Exception:
        pass
    import annotationlib  # only for annotations that name what is not defined
    try:
        return dict(annotationlib.get_annotations(target, format=annotationlib.Format.FORWARDREF))
    except Exception:
        return {}


def first_doc_line(func: Any) -> str:
    doc = getattr(unwrap(func), "__doc__", None)
    if not isinstance(doc, str):
        return ""
    for line in doc.strip().splitlines():
        if line.strip():
            return line.strip()
    return ""


# Per file: the message-less assert lines of each function, by (name, `def` line). Strict mode reads
# them for tests the static scan of the test file does not see (inherited, generated, aliased).
_bare_asserts_by_file: dict[str, dict[tuple[str, int], list[int]]] = {}


def bare_assert_lines(func: Any) -> list[int]:
    """The lines of the message-less asserts in a function's own body, ascending, one per assert: nested
    blocks and the direct bodies of classes defined inside count, nested functions do not (the rule of the
    static bare-assert scan). Empty when the function's source cannot be read."""
    code = code_of(func)
    if code is None:
        return []
    table = _bare_asserts_by_file.get(code.co_filename)
    if table is None:
        table = _bare_asserts_by_file[code.co_filename] = _bare_assert_table(code.co_filename)
    return list(table.get((code.co_name, code_def_line(code)), ()))


def _bare_assert_table(filename: str) -> dict[tuple[str, int], list[int]]:
    import ast

    try:
        tree = compile(read_regular(filename), filename, "exec", ast.PyCF_ONLY_AST, dont_inherit=True)
    except (OSError, ValueError, SyntaxError, RecursionError, MemoryError):
        return {}
    table: dict[tuple[str, int], list[int]] = {}
    for node in ast.walk(tree):
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        lines = []
        work = list(node.body)
        while work:
            stmt = work.pop()
            if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            if isinstance(stmt, ast.Assert) and stmt.msg is None:
                lines.append(stmt.lineno)
            for field in ("body", "orelse", "finalbody"):
                work.extend(getattr(stmt, field, ()) or ())
            for handler in getattr(stmt, "handlers", ()) or ():
                work.extend(handler.body)
            for case in getattr(stmt, "cases", ()) or ():
                work.extend(case.body)
        table.setdefault((node.name, node.lineno), sorted(lines))
    return table
