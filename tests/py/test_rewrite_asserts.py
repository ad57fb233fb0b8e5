"""The assert rewriter: source in, rewritten tree and message-less assert lines out."""

from __future__ import annotations

import ast
import textwrap

import pytest

import _vornale


class FakeAssertionError(AssertionError):
    def __init__(self, left, right, op, msg):
        super().__init__(msg)
        self.left, self.right, self.op, self.msg = left, right, op, msg


NO_RHS = object()


def rewrite(source: str):
    return _vornale.rewrite_asserts(textwrap.dedent(source), "t.py")


def run_module(source: str) -> dict:
    """Rewrites, compiles and runs a module with the two names a rewritten check needs."""
    tree, _ = rewrite(source)
    code = compile(tree, "t.py", "exec")
    scope = {"_VornaleAssertionError": FakeAssertionError, "_vornale_no_rhs": NO_RHS}
    exec(code, scope)
    return scope


def test_value_and_comparison_forms_unparse_exactly():
    tree, lines = rewrite(
        """\
        def test_a():
            x = 0
            assert x
            assert x == 1, 'm'
        """
    )
    assert lines == {"test_a": [3]}
    assert ast.unparse(tree) == textwrap.dedent(
        """\
        def test_a():
            x = 0
            _vornale_v = x
            if not _vornale_v:
                raise _VornaleAssertionError(_vornale_v, _vornale_no_rhs, '', '')
            del _vornale_v
            _vornale_l = x
            _vornale_r = 1
            if not _vornale_l == _vornale_r:
                raise _VornaleAssertionError(_vornale_l, _vornale_r, '==', 'm')
            del _vornale_l, _vornale_r"""
    )


@pytest.mark.parametrize(
    ("expr", "left", "right", "op"),
    [
        ("1 == 2", 1, 2, "=="),
        ("1 != 1", 1, 1, "!="),
        ("2 < 1", 2, 1, "<"),
        ("2 <= 1", 2, 1, "<="),
        ("1 > 2", 1, 2, ">"),
        ("1 >= 2", 1, 2, ">="),
        ("None is 0", None, 0, "is"),
        ("None is not None", None, None, "is not"),
        ("3 in []", 3, [], "in"),
        ("3 not in [3]", 3, [3], "not in"),
    ],
)
def test_comparison_form_reports_both_operands(expr, left, right, op):
    scope = run_module(f"def f():\n    assert {expr}\n")
    with pytest.raises(FakeAssertionError) as info:
        scope["f"]()
    err = info.value
    assert (err.left, err.right, err.op, err.msg) == (left, right, op, "")


@pytest.mark.parametrize(
    ("expr", "value"),
    [("0", 0), ("not 1", False), ("len([])", 0), ("None", None), ("''", "")],
)
def test_value_form_reports_the_value_without_rhs(expr, value):
    scope = run_module(f"def f():\n    assert {expr}, 'why'\n")
    with pytest.raises(FakeAssertionError) as info:
        scope["f"]()
    err = info.value
    assert err.left == value and err.right is NO_RHS and err.op == "" and err.msg == "why"


def test_operands_evaluate_once_and_message_only_on_failure():
    scope = run_module(
        """\
        calls = []
        def side(tag, value):
            calls.append(tag)
            return value
        def ok():
            assert side('l', 1) == side('r', 1), side('m', 'msg')
        def bad():
            assert side('l', 1) == side('r', 2), side('m', 'msg')
        """
    )
    scope["ok"]()
    assert scope["calls"] == ["l", "r"]
    scope["calls"].clear()
    with pytest.raises(FakeAssertionError) as info:
        scope["bad"]()
    assert scope["calls"] == ["l", "r", "m"]
    assert info.value.msg == "msg"


@pytest.mark.parametrize(
    "expr",
    ["a and b", "a or b", "1 < a < 3", "a == b == c"],
)
def test_boolean_and_chained_forms_stay_asserts_but_are_recorded(expr):
    tree, lines = rewrite(f"def test_x():\n    assert {expr}\n")
    (func,) = tree.body
    assert [type(s).__name__ for s in func.body] == ["Assert"]
    assert lines == {"test_x": [2]}


def test_parenthesised_pair_is_a_tuple_that_never_fails():
    scope = run_module("def f():\n    assert (0, 'message')\n")
    scope["f"]()  # a non-empty tuple is true


@pytest.mark.parametrize(
    "source",
    [
        "x = 1\n\nassert x == 2\n",
        "x = 0\n\n\n     \nassert x\n",
        "class C:\n    v = 0\n    assert v == 1\n",
        "x = 0\nif True:\n    pass\nassert (\n    x\n    == 1\n)\n",
    ],
)
def test_module_and_class_level_asserts_compile_and_raise(source):
    tree, lines = _vornale.rewrite_asserts(source, "t.py")
    assert lines == {}
    code = compile(tree, "t.py", "exec")
    scope = {"_VornaleAssertionError": FakeAssertionError, "_vornale_no_rhs": NO_RHS}
    with pytest.raises(FakeAssertionError):
        exec(code, scope)


def test_lines_dict_nesting_methods_and_duplicates():
    _, lines = rewrite(
        """\
        def outer():
            def inner():
                assert a
            class K:
                def m(self):
                    assert b
            assert c, "has message"
        class T:
            def test_m(self):
                assert x; assert y
        class U:
            def test_m(self):
                assert (
                    z
                )
        assert top
        def test_none_message():
            assert q, None
        """
    )
    assert lines == {"outer": [3, 6], "test_m": [10, 10, 13]}


def test_every_compound_statement_is_walked_and_lines_come_sorted():
    source = """\
        def test_all(v):
            if v:
                assert v == 1
            elif v:
                assert v == 2
            else:
                assert v == 3
            for i in v:
                assert i
            else:
                assert v
            while v:
                assert v
            else:
                assert v
            with v:
                assert v
            try:
                assert v
            except E:
                assert v
            else:
                assert v
            finally:
                assert v
            try:
                pass
            except* E:
                assert v
            match v:
                case 1:
                    assert v
                case _:
                    assert v
        async def test_async(v):
            async with v:
                assert v
            async for i in v:
                assert i
            else:
                assert v
        """
    tree, lines = rewrite(source)
    remaining = [n for n in ast.walk(tree) if isinstance(n, ast.Assert)]
    assert remaining == []
    assert lines["test_all"] == [3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 29, 32, 34]
    assert lines["test_async"] == [37, 39, 41]


def test_rewritten_checks_run_under_optimisation():
    tree, _ = rewrite("def f():\n    assert 1 == 2\n")
    code = compile(tree, "t.py", "exec", optimize=2)
    scope = {"_VornaleAssertionError": FakeAssertionError, "_vornale_no_rhs": NO_RHS}
    exec(code, scope)
    with pytest.raises(FakeAssertionError):
        scope["f"]()


def test_inserted_statements_are_not_walked_again():
    tree, _ = rewrite("def f():\n    assert a == b\n    assert c\n    x = 1\n")
    kinds = [type(s).__name__ for s in tree.body[0].body]
    assert kinds == ["Assign", "Assign", "If", "Delete", "Assign", "If", "Delete", "Assign"]


def test_empty_source():
    tree, lines = _vornale.rewrite_asserts("", "t.py")
    assert isinstance(tree, ast.Module) and tree.body == [] and lines == {}


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        ((1, "t.py"), {}, TypeError),
        (("x", b"t.py"), {}, TypeError),
        (("x",), {}, TypeError),
        (("x", "t.py", "extra"), {}, TypeError),
        ((), {"source": "x", "filename": "t.py", "other": 1}, TypeError),
        (("def (", "t.py"), {}, SyntaxError),
    ],
)
def test_argument_and_parse_errors(args, kwargs, error):
    with pytest.raises(error):
        _vornale.rewrite_asserts(*args, **kwargs)


def test_keywords_and_filename_in_syntax_error():
    tree, lines = _vornale.rewrite_asserts(filename="k.py", source="def g():\n    assert z\n")
    assert lines == {"g": [2]}
    with pytest.raises(SyntaxError) as info:
        _vornale.rewrite_asserts("x = (", "where.py")
    assert info.value.filename == "where.py"


def test_every_node_already_has_complete_locations():
    tree, _ = rewrite(
        """\
        assert top == 1
        class C:
            assert c
        def f(a):
            with a:
                assert a in [1], "m"
        """
    )
    before = ast.dump(tree, include_attributes=True)
    assert ast.dump(ast.fix_missing_locations(tree), include_attributes=True) == before
    for node in ast.walk(tree):
        if "lineno" in node._attributes:
            assert None not in (node.lineno, node.col_offset, node.end_lineno, node.end_col_offset), ast.dump(node)
