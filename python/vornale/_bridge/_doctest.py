"""Running the docstring examples of one object as a test."""

from __future__ import annotations

import doctest
import functools
import inspect
from types import ModuleType
from typing import Any

from ._results import Failed, Passed, _Result, error_result
from ._test_meta import DOCTEST_PREFIX


class _Runner(doctest.DocTestRunner):
    def __init__(self) -> None:
        super().__init__(optionflags=doctest.ELLIPSIS, verbose=False)
        self.first_failure: tuple[doctest.DocTest, doctest.Example] | None = None

    def _note(self, test, example) -> None:
        if self.first_failure is None:
            self.first_failure = (test, example)

    def report_failure(self, out, test, example, got):
        self._note(test, example)
        super().report_failure(out, test, example, got)

    def report_unexpected_exception(self, out, test, example, exc_info):
        self._note(test, example)
        super().report_unexpected_exception(out, test, example, exc_info)


def _docstring_owner(subject: Any, module: ModuleType, name: str) -> Any:
    """The object whose own docstring the static scan read for `name`, or None when the attribute
    now holds something else (a wrapper that hides it, another object, a value)."""
    if isinstance(subject, property):
        subject = subject.fget
    elif isinstance(subject, functools.cached_property):
        subject = subject.func
    subject = getattr(subject, "__func__", subject)  # class and static methods, bound methods
    try:
        subject = inspect.unwrap(subject)
    except ValueError:  # a __wrapped__ cycle
        return None
    if not (inspect.isfunction(subject) or inspect.isclass(subject)):
        return None
    if getattr(subject, "__module__", None) != module.__name__ or getattr(subject, "__name__", None) != name:
        return None
    return subject


def run(meta) -> _Result:
    from . import _modload

    dotted = meta.fn_name[len(DOCTEST_PREFIX):]
    module = _modload.load_module(meta.module_path, rewrite=False)
    subject: Any = module
    names = dotted.split(".")[1:]
    for name in names:
        try:
            subject = getattr(subject, name)
        except AttributeError:
            return error_result(f"{meta.node_id}: {dotted} no longer exists; re-run to re-collect")
    if names:
        owner = _docstring_owner(subject, module, names[-1])
    else:
        owner = module
    finder = doctest.DocTestFinder(recurse=False)
    try:
        tests = [] if owner is None else finder.find(owner, dotted, module=module, globs=dict(vars(module)))
    except Exception as exc:  # noqa: BLE001 - the finder's trouble is this item's error
        return error_result(f"{meta.node_id}: the docstring examples of {dotted} could not be read: "
                            f"{type(exc).__qualname__}: {exc}")
    if not any(test.examples for test in tests):
        # Passing here would report examples as run that never ran.
        return error_result(f"{meta.node_id}: the docstring examples of {dotted} were not found at run time "
                            f"(wrapped by a decorator that hides them, rebound or removed); "
                            f"keep __wrapped__ on the wrapper (functools.wraps) so that they run")
    runner = _Runner()
    report: list[str] = []
    for test in tests:
        runner.run(test, out=report.append, clear_globs=True)
    if runner.first_failure is None:
        return Passed(no_message_lines=[])
    test, example = runner.first_failure
    lineno = (test.lineno or 0) + example.lineno + 1 if test.lineno is not None else 0
    source = example.source.strip().splitlines()
    return Failed(message="".join(report).rstrip("\n"), file=test.filename or meta.module_path,
                  lineno=lineno, source_line=(">>> " + source[0]) if source else "")
