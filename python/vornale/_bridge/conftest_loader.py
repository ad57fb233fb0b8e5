"""Creates the fixture session from the project's conftest files."""

from __future__ import annotations

import os

from . import _modload
from ._session import Session
from .importer import registration_violations

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class ConftestImportError(ImportError):
    """A conftest file raised while it was imported; the message names the file and the error."""


def create_session(conftest_paths: list[str], *, rootdir: str,
                   keep_going: bool = False) -> tuple[Session, list[Any], list[Any]]:
    """(session, violations, loaded conftest modules).

    Each conftest is imported with its asserts rewritten, in the given order (shallowest first), and its
    fixtures are anchored at its directory. Creating a session has no other effect, so the inspector may
    make a fresh one on every refresh. With `keep_going` a conftest that fails to import is left out and
    noted in `session.load_errors` as (path, "TypeName: message"), and the others still load. A conftest
    written with pytest's API is left out and noted in `session.refused` as (path, message): a collection
    error of the run, reported with the others.
    """
    if isinstance(conftest_paths, str):
        raise TypeError("conftest_paths must be a list of paths, not a str")
    session = Session(rootdir)
    session.load_errors = []
    session.refused = []
    _modload.forget_directories()
    _modload.use_code_folder(rootdir)
    # A later session in the same process (the inspector's refresh) imports what changed meanwhile
    # again, with what depends on it.
    _modload.forget_changed_modules(rootdir)
    if rootdir:
        _modload.add_import_root(rootdir)
    violations: list[Any] = []
    modules = []
    for path in conftest_paths:
        try:
            module = _modload.load_module(path)
        except Exception as exc:
            if getattr(exc, "pytest_api", False) and not keep_going:
                # Reported with the collection's errors, so that the test modules' own uses of pytest's
                # API come in the same run; the file's fixtures stay unregistered.
                session.refused.append((path, str(exc)))
                continue
            if keep_going:
                session.load_errors.append((path, error_text(exc)))
                continue
            # The error alone does not say which of the conftest files raised it.
            raise ConftestImportError(f"{path} could not be imported: {type(exc).__qualname__}: {exc}") from exc
        modules.append(module)
        definitions = session.registry.register_module(module, origin="anchored", scope=os.path.dirname(path),
                                                        home=path, kind="conftest")
        violations.extend(registration_violations(definitions, test_module=False))
        for definition in definitions:
            if definition.lifetime == "package" and definition.lifetime_written:
                session.diagnostics.append(_conftest_lifetime_warning(definition))
    session.conftest_modules = modules
    return session, violations, modules


def error_text(exc: BaseException) -> str:
    """"TypeName: message", a syntax error with its line."""
    if isinstance(exc, SyntaxError) and exc.lineno and f"line {exc.lineno}" not in str(exc):
        return f"{type(exc).__qualname__}: {exc.msg} (line {exc.lineno})"
    return f"{type(exc).__qualname__}: {exc}"


def _conftest_lifetime_warning(definition: Any) -> Any:
    from ._session import Diagnostic

    return Diagnostic(
        "warning", "fixture registration",
        f"fixture '{definition.name}' in {definition.file} declares lifetime=\"package\" in a conftest file; "
        f"the scheduler only sees package fixtures declared in __fixtures__.py or a package __init__.py, so "
        f"the tests using it may be split across workers and build it once on each",
        definition.file, max(0, int(definition.line)))
