"""pytest's marks and xunit set-up as an imported test module holds them, however the source spelt them.

The reading of the source (`_pytest_habits`) names what it can see written; a mark reached through a
helper module (`from marks import slow`), an alias the reading cannot follow or a set-up function bound by
an assignment are only seen in what the import bound. pytest would honour each of them, and a test run
without its skip or its set-up may pass for nothing, so the module is refused with each of them named.
"""

from __future__ import annotations

import os
import sys
from types import ModuleType

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable

# pytest calls these by name: of a test module, of the package `__init__.py` files above it, and of a
# test class.
_MODULE_NAMES = ("setup_module", "teardown_module", "setUpModule", "tearDownModule", "setup_function",
                 "teardown_function")
_PACKAGE_NAMES = ("setup_module", "teardown_module", "setUpModule", "tearDownModule")
_CLASS_NAMES = ("setup_class", "teardown_class", "setup_method", "teardown_method")


def refusal_of_bound_habits(module: ModuleType, found: list[tuple[str, type | None, Callable[..., Any]]]) -> str | None:
    """The collection error naming every pytest mark and xunit set-up function the module, its test
    classes and functions, and its packages hold; None when they hold none (nearly always)."""
    namespace = vars(module)
    lines: list[tuple[str, int | None, str]] = []
    file = module.__file__ or module.__name__
    marks = _pytest_marks(namespace.get("pytestmark"))
    if marks:
        lines.append((file, None, f"pytestmark holds pytest's {_listed(marks)} -> vor_mark = "
                                  f"[{', '.join(_vornale_form(m).removeprefix('@') for m in marks)}]"))
    for name in _MODULE_NAMES:
        if _called_by_pytest(namespace.get(name)):
            lines.append(_set_up(file, name, namespace[name], package=False))
    for package in _packages_above(module):
        package_namespace = vars(package)
        for name in _PACKAGE_NAMES:
            if _called_by_pytest(package_namespace.get(name)):
                lines.append(_set_up(package.__file__ or package.__name__, name, package_namespace[name],
                                     package=True))
    classes_read: set[type] = set()
    for fn_name, cls, function in found:
        if cls is not None and cls not in classes_read:
            classes_read.add(cls)
            class_name = fn_name.rpartition("::")[0]
            marks = _pytest_marks(vars(cls).get("pytestmark"))
            if marks:
                lines.append((file, _line(cls), f"{class_name} carries pytest's {_listed(marks)} -> "
                                                f"{' '.join(_vornale_form(m) for m in marks)} on the class"))
            for name in _CLASS_NAMES:
                if _called_by_pytest(getattr(cls, name, None)):
                    lines.append((file, _line(cls), f"{class_name}.{name}(...) -> vornale never calls it, so it "
                                                    f"would never run: {_class_advice(name)}"))
        raw = function.__func__ if isinstance(function, (staticmethod, classmethod)) else function
        held = getattr(raw, "__dict__", None)
        marks = _pytest_marks(held.get("pytestmark")) if held else []
        if marks:
            lines.append((file, 0, f"{fn_name} carries pytest's {_listed(marks)} -> "
                                   f"{' '.join(_vornale_form(m) for m in marks)}"))
    if not lines:
        return None
    from . import _modload
    from ._pytest_habits import refusal

    root = _modload._code_root

    def shown(path: str) -> str:
        return path[len(root):] if root and path.startswith(root) else path

    # A line of 0 is a test's own: named by its node id ("tests/test_x.py::test_y carries ...").
    said = [f"{shown(path)}: {text}" if line is None else f"{shown(path)}:{line}: {text}" if line
            else f"{shown(path)}::{text}" for path, line, text in dict.fromkeys(lines)]
    return refusal(file, shown(file), said)


def _called_by_pytest(value: Any) -> bool:
    """Whether pytest would call `value` as xunit set-up: anything callable but a fixture (vornale's,
    written as the advice says, under the same name)."""
    if not callable(value):
        return False
    from .._fixtures import fixture_spec

    raw = getattr(value, "__func__", value)
    return fixture_spec(raw) is None and fixture_spec(value) is None


def _set_up(path: str, name: str, function: Any, *, package: bool) -> tuple[str, int, str]:
    from ._pytest_habits import _XUNIT_MODULE, _XUNIT_PACKAGE

    advice = (_XUNIT_PACKAGE if package else _XUNIT_MODULE).get(name, "")
    # Bound by an assignment (`setUpModule = _prepare`), it is named by the name pytest calls.
    written = f"def {name}(...)" if getattr(function, "__name__", None) == name else name
    return path, _line(function), (f"{written} -> vornale never calls it, so it would never run"
                                   + (f": write {advice}" if advice else ""))


def _class_advice(name: str) -> str:
    from ._pytest_habits import _XUNIT_CLASS

    return "write " + _XUNIT_CLASS[name]


def _packages_above(module: ModuleType) -> list[ModuleType]:
    """The package modules (`__init__.py` files) the module's dotted name passes through, innermost
    first."""
    found = []
    name = module.__name__
    while "." in name:
        name = name.rpartition(".")[0]
        package = sys.modules.get(name)
        if package is not None and os.path.basename(getattr(package, "__file__", None) or "") == "__init__.py":
            found.append(package)
    return found


def _pytest_marks(value: Any) -> list[Any]:
    """pytest's marks in a `pytestmark` value (a mark, a mark decorator, or a list of them); [] for
    anything that is not pytest's."""
    if value is None:
        return []
    entries = value if isinstance(value, (list, tuple)) else [value]
    marks = []
    for entry in entries:
        mark = getattr(entry, "mark", entry)
        if type(mark).__module__.startswith("_pytest") and isinstance(getattr(mark, "name", None), str):
            marks.append(mark)
    return marks


def _listed(marks: list[Any]) -> str:
    return ("mark " if len(marks) == 1 else "marks ") + ", ".join(m.name for m in marks)


def _vornale_form(mark: Any) -> str:
    args = ", ".join([*(repr(a) for a in getattr(mark, "args", ())),
                      *(f"{k}={v!r}" for k, v in (getattr(mark, "kwargs", None) or {}).items())])
    name = mark.name
    if name == "skipif":
        return f"@vor.mark.skip({args}) (vornale's skip takes the condition)"
    if name in ("skip", "xfail", "timeout"):
        return f"@vor.mark.{name}({args})"
    if name == "parametrize":
        return "@vor.mark.parametrize(name=[cases...]), one keyword per argument"
    if name == "usefixtures":
        return "request each fixture as a parameter of the test (name: vor.Fixture[...])"
    return f"@vor.mark.{name}({args}), a custom mark: register it under [tool.vornale] markers"


def _line(obj: Any) -> int:
    code = getattr(obj, "__code__", None)
    if code is not None:
        return code.co_firstlineno
    line = getattr(obj, "__firstlineno__", 0)  # a class's `class` line
    return line if isinstance(line, int) else 0
