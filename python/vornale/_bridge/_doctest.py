"""Finding the docstring examples of a module as `doctest.DocTestFinder` finds them, and running one as a test."""

from __future__ import annotations

import doctest
import os
from types import ModuleType

from ._results import Failed, Passed, Skipped, _Result, error_result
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


def _stem(path: str) -> str:
    name = os.path.basename(path)
    return name[:-3] if name.endswith(".py") else os.path.splitext(name)[0] or path


# What `doctest.DocTestFinder` found in each module, by path: the run looks its tests up by name
# rather than searching the module again for every one.
_found: dict[str, tuple[ModuleType, dict[str, doctest.DocTest]]] = {}


def _tests_of(path: str) -> tuple[ModuleType, dict[str, doctest.DocTest]]:
    """The module at `path`, imported, and its doctests as `doctest.DocTestFinder` finds them (named
    from the file's stem: `stem`, `stem.func`, `stem.Class.method`, `stem.__test__.key`). A malformed
    example raises the parser's ValueError."""
    from . import _modload

    module = _modload.load_module(path, rewrite=False)
    known = _found.get(path)
    if known is not None and known[0] is module:
        return known
    finder = doctest.DocTestFinder()
    tests = {test.name: test for test in finder.find(module, _stem(path), module=module, globs={})
             if test.examples}
    _found[path] = (module, tests)
    return module, tests


def collect(path: str) -> list[tuple[str, int]]:
    """The doctests of the module at `path`: (name, 1-based line) each, in the finder's order."""
    _, tests = _tests_of(path)
    return [(name, (test.lineno or 0) + 1) for name, test in tests.items()]


def run(meta) -> _Result:
    dotted = meta.fn_name[len(DOCTEST_PREFIX):]
    try:
        module, tests = _tests_of(meta.module_path)
    except Exception as exc:  # noqa: BLE001 - the module's trouble is this item's error
        return error_result(f"{meta.node_id}: the docstring examples of {dotted} could not be read: "
                            f"{type(exc).__qualname__}: {exc}")
    found = tests.get(dotted)
    if found is None:
        return error_result(f"{meta.node_id}: {dotted} no longer exists; re-run to re-collect")
    # Examples that all carry +SKIP check nothing: saying "passed" would claim a check that never ran.
    if all(example.options.get(doctest.SKIP, False) for example in found.examples):
        return Skipped("all examples skipped by +SKIP")
    # A run clears its test's globals: each run starts from a fresh copy of the module's.
    test = doctest.DocTest(found.examples, dict(vars(module)), found.name, found.filename, found.lineno,
                           found.docstring)
    tests = [test]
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
