"""Running the docstring examples of one object as a test."""

from __future__ import annotations

import doctest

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


def run(meta) -> _Result:
    from . import _modload

    dotted = meta.fn_name[len(DOCTEST_PREFIX):]
    module = _modload.load_module(meta.module_path, rewrite=False)
    subject = module
    for name in dotted.split(".")[1:]:
        try:
            subject = getattr(subject, name)
        except AttributeError:
            return error_result(f"{meta.node_id}: {dotted} no longer exists; re-run to re-collect")
    finder = doctest.DocTestFinder(recurse=False)
    tests = finder.find(subject, dotted, module=module, globs=dict(vars(module)))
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
