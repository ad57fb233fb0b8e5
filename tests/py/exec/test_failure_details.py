"""Failure details taken from real tracebacks: location, frames, locals and comparison operands."""

from __future__ import annotations

import dataclasses
import importlib.util
import sys
import textwrap

import pytest

from vornale._bridge import _failure


def load(tmp_path, name, source):
    path = tmp_path / f"{name}.py"
    path.write_text(textwrap.dedent(source))
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[name] = module
    module_spec.loader.exec_module(module)
    return module, str(path)


def caught(func):
    try:
        func()
    except BaseException as exc:
        return exc
    raise AssertionError("expected an exception")


HELPER = """
def deep(value):
    helper_local = value * 2
    raise ValueError(f"bad {helper_local}")
"""

TEST = """
import pexec_helper

def test_it():
    count = 3
    _vornale_l = "hidden"
    text = "x" * 500
    pexec_helper.deep(count)
"""


def test_location_is_innermost_frame_of_the_test_file_and_frames_start_at_the_test(tmp_path):
    load(tmp_path, "pexec_helper", HELPER)
    test_mod, test_file = load(tmp_path, "pexec_test", TEST)
    exc = caught(test_mod.test_it)
    where = _failure.locate(exc.__traceback__, test_code=test_mod.test_it.__code__, test_file=test_file,
                            show_locals=True, show_internals=False)
    assert (where.file, where.lineno, where.source_line) == (test_file, 8, "pexec_helper.deep(count)")
    assert [f.name for f in where.frames] == ["test_it", "deep"]
    first, second = where.frames
    assert first.line == "pexec_helper.deep(count)"
    names = [name for name, _ in first.locals]
    assert names == ["count", "text"]  # rewriter names are hidden
    text_repr = dict(first.locals)["text"]
    assert len(text_repr) == _failure.LOCAL_REPR_LIMIT and text_repr.endswith("...")
    assert second.locals == [("value", "3"), ("helper_local", "6")]
    assert all(isinstance(f.lineno, int) and f.lineno > 0 for f in where.frames)


def test_locals_are_left_out_unless_asked_for(tmp_path):
    load(tmp_path, "pexec_helper", HELPER)
    test_mod, test_file = load(tmp_path, "pexec_test2", TEST)
    exc = caught(test_mod.test_it)
    where = _failure.locate(exc.__traceback__, test_code=test_mod.test_it.__code__, test_file=test_file,
                            show_locals=False, show_internals=False)
    assert all(f.locals == [] for f in where.frames)


def test_without_the_test_frame_the_place_is_the_innermost_frame_outside_the_runner(tmp_path):
    helper, helper_file = load(tmp_path, "pexec_helper3", HELPER)
    exc = caught(lambda: helper.deep(1))
    where = _failure.locate(exc.__traceback__, test_code=None, test_file=str(tmp_path / "other.py"),
                            show_locals=False, show_internals=False)
    assert (where.file, where.lineno) == (helper_file, 4)


def test_runner_frames_are_hidden_unless_internals_are_shown():
    # The package's own frames: call a function defined in vornale._bridge that raises.
    def raiser():
        _failure.function_line_range(None)  # AttributeError raised inside the runner

    exc = caught(raiser)
    hidden = _failure.locate(exc.__traceback__, test_code=None, test_file=__file__,
                             show_locals=False, show_internals=False)
    shown = _failure.locate(exc.__traceback__, test_code=None, test_file=__file__,
                            show_locals=False, show_internals=True)
    assert not any(_failure.is_internal_file(f.file) for f in hidden.frames)
    assert any(_failure.is_internal_file(f.file) for f in shown.frames)
    assert hidden.file == __file__


class FakeRewritten(AssertionError):
    def __init__(self, left, right, op, msg):
        super().__init__()
        self.left, self.right, self.op, self.msg = left, right, op, msg


@dataclasses.dataclass
class Point:
    x: int
    y: int
    label: str = dataclasses.field(default="", compare=False)


@pytest.mark.parametrize(
    ("exc", "source", "expected"),
    [
        (FakeRewritten(1, 2, "==", ""), "", ("assert 1 == 2", "1", "2", "==", [])),
        (FakeRewritten("a", "abc", "in", "custom"), "", ("custom", "'a'", "'abc'", "in", [])),
        (FakeRewritten(0, object(), "", ""), "", ("assert 0", "0", "", "", [])),
        (FakeRewritten(None, None, "", 42), "", ("42", "None", "", "", [])),
        (FakeRewritten(Point(1, 2, "p"), Point(1, 3, "q"), "==", ""), "",
         ("assert Point(x=1, y=2, label='p') == Point(x=1, y=3, label='q')",
          "Point(x=1, y=2, label='p')", "Point(x=1, y=3, label='q')", "==", [("y", "2", "3")])),
        (FakeRewritten(Point(1, 2), Point(1, 3), "!=", ""), "",
         ("assert Point(x=1, y=2, label='') != Point(x=1, y=3, label='')",
          "Point(x=1, y=2, label='')", "Point(x=1, y=3, label='')", "!=", [])),
        (AssertionError("plain message"), "assert a and b", ("plain message", "", "", "", [])),
        (AssertionError(), "assert a and b", ("assert a and b", "", "", "", [])),
        (KeyError("k"), "", ("KeyError: 'k'", "", "", "", [])),
        (RuntimeError(), "", ("RuntimeError", "", "", "", [])),
    ],
)
def test_comparison_texts(exc, source, expected):
    c = _failure.comparison_of(exc, source)
    assert (c.message, c.left, c.right, c.op, c.field_diffs) == expected


def test_broken_repr_does_not_break_the_report():
    class Ugly:
        def __repr__(self):
            raise RuntimeError("nope")

    c = _failure.comparison_of(FakeRewritten(Ugly(), 1, "==", ""), "")
    assert c.left == "<repr failed: RuntimeError: nope>"


def test_line_range_covers_nested_functions(tmp_path):
    mod, _ = load(tmp_path, "pexec_ranges", """
        def outer():
            x = 1

            def inner():
                return 2

            return inner
    """)
    first, last = _failure.function_line_range(mod.outer.__code__)
    assert (first, last) == (2, 8)


@pytest.mark.parametrize(("path", "directory", "inside"), [
    ("/a/b/c.py", "/a/b", True),
    ("/a/b", "/a/b", True),
    ("/a/bc/d.py", "/a/b", False),
    ("/a/b/../x.py", "/a/b", False),
])
def test_is_inside_compares_whole_components(path, directory, inside):
    assert _failure.is_inside(path, directory) is inside
