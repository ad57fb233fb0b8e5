"""Helpers for tests that call the Python side of the bridge directly."""

from __future__ import annotations

import itertools
import sys
import textwrap
from pathlib import Path

import pytest

from vornale._bridge import _modload, conftest_loader, importer

_counter = itertools.count()


class Project:
    """A throw-away project tree with its own session; module names are unique per project so the
    loader's per-process cache never mixes two tests' files."""

    def __init__(self, root: Path) -> None:
        self.root = root

    def write(self, relative: str, text: str) -> str:
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"), encoding="utf-8")
        return str(path)

    def path(self, relative: str) -> str:
        return str(self.root / relative)

    def session(self, *conftests: str):
        session, violations, _extra = conftest_loader.create_session([self.path(c) for c in conftests],
                                                                     rootdir=str(self.root))
        self.violations = violations
        return session

    def register_home(self, session, relative: str) -> None:
        home = self.path(relative)
        importer.register_module_source_fixtures_for_module(
            registry=session.registry, fixture_module_path=home, anchor_package_path=str(Path(home).parent))

    def collect(self, session, relative: str, *, violations: bool = False):
        return importer.collect_module(self.path(relative), session, collect_violations=violations)

    def run(self, session, relative: str, fn_name: str, param_id: str | None = None, *, failed: bool = False):
        """Runs one test the way the executor does; answers (return value, teardown errors)."""
        target = importer.resolve_test(session, self.path(relative), fn_name, param_id)
        ctx = session.new_test(target, f"{self.path(relative)}::{fn_name}")
        try:
            kwargs = ctx.setup()
            result = target.func(**kwargs)
            if target.is_async:
                result = session.run_async(result, 5)
        finally:
            errors = session.finish_test(ctx, failed=failed)
        return result, errors


@pytest.fixture
def proj(tmp_path: Path):
    root = tmp_path / f"proj{next(_counter)}"
    root.mkdir()
    before = set(sys.modules)
    yield Project(root.resolve())
    for name in set(sys.modules) - before:
        module = sys.modules.get(name)
        file = getattr(module, "__file__", None) or ""
        if file.startswith(str(root.resolve())):
            _modload.forget(file)
            sys.modules.pop(name, None)
    while str(root.resolve()) in sys.path:
        sys.path.remove(str(root.resolve()))
