"""The rewriting module loader: names, packages, injected names and the assertion error it raises."""

from __future__ import annotations

import importlib.util
import sys

import pytest

from vornale._bridge import _modload


def test_naming_rule(proj):
    proj.write("a/b/__init__.py", "")
    proj.write("a/b/c/__init__.py", "")
    proj.write("a/b/c/test_x.py", "")
    proj.write("plain/test_y.py", "")
    assert _modload.module_name_for(proj.path("a/b/c/test_x.py")) == ("b.c.test_x", proj.path("a"), False)
    assert _modload.module_name_for(proj.path("a/b/c/__init__.py")) == ("b.c", proj.path("a"), True)
    assert _modload.module_name_for(proj.path("plain/test_y.py")) == ("test_y", proj.path("plain"), False)


def test_a_module_reached_through_a_symlink_loads_once_under_its_resolved_path(proj):
    # The path is resolved once; every directory the loader derives from it (the import root above
    # all) must be the resolved one, as `import` would see it, whichever way the module was reached.
    proj.write("real/pkgl/__init__.py", "")
    real = proj.write("real/pkgl/test_l.py", "X = 1\n")
    (proj.root / "link").symlink_to(proj.root / "real", target_is_directory=True)
    via_link = proj.path("link/pkgl/test_l.py")
    module = _modload.load_module(via_link)
    assert module.__name__ == "pkgl.test_l" and module.__file__ == real
    assert module.__cached__ == importlib.util.cache_from_source(real)
    assert sys.path[0] == proj.path("real") and proj.path("link") not in sys.path
    assert _modload.load_module(real) is module and _modload.cached(via_link) is module
    sys.path.remove(proj.path("real"))


def test_paths_resolve_through_links_and_see_a_link_moved_by_the_next_session(proj, monkeypatch):
    real = proj.write("real/test_r.py", "")
    proj.write("other/test_r.py", "")
    proj.write("real/target.py", "")
    (proj.root / "real" / "alias.py").symlink_to(proj.root / "real" / "target.py")
    (proj.root / "link").symlink_to(proj.root / "real", target_is_directory=True)
    monkeypatch.chdir(proj.root)
    _modload.forget_directories()
    cases = [
        (proj.path("link/test_r.py"), real),
        (proj.path("real/alias.py"), proj.path("real/target.py")),  # a link among plain files
        (proj.path("link/alias.py"), proj.path("real/target.py")),
        (proj.path("link/../real/./test_r.py"), real),
        ("link/test_r.py", real),  # relative: resolved against the working directory every time
        (proj.path("link/missing.py"), proj.path("real/missing.py")),
        (proj.path("link/"), proj.path("real")),
    ]
    for given, expected in cases:
        assert _modload.canonical(given) == expected, given
    # Within a run the resolution stands; a new session resolves afresh.
    (proj.root / "link").unlink()
    (proj.root / "link").symlink_to(proj.root / "other", target_is_directory=True)
    assert _modload.canonical(proj.path("link/test_r.py")) == real
    _modload.forget_directories()
    assert _modload.canonical(proj.path("link/test_r.py")) == proj.path("other/test_r.py")
    monkeypatch.chdir(proj.root / "other")
    assert _modload.canonical("test_r.py") == proj.path("other/test_r.py")


def test_a_package_made_between_sessions_names_the_next_sessions_modules(proj):
    path = proj.write("later/pkg/test_p.py", "")
    _modload.forget_directories()
    assert _modload.module_name_for(path) == ("test_p", proj.path("later/pkg"), False)
    proj.write("later/pkg/__init__.py", "")
    _modload.forget_directories()
    assert _modload.module_name_for(path) == ("pkg.test_p", proj.path("later"), False)
    assert _modload.module_name_for(proj.path("later/pkg/__init__.py")) == ("pkg", proj.path("later"), True)


def test_rewritten_asserts_raise_with_their_operands(proj):
    path = proj.write("m_rewrite.py", '''
        def check(x):
            assert x == 2

        def check_value(x):
            assert x

        def check_message(x):
            assert x < 0, "must be negative"
        ''')
    module = _modload.load_module(path)
    assert module.__vornale_bare_lines__ == {"check": [2], "check_value": [5]}
    with pytest.raises(AssertionError) as caught:
        module.check(1)
    error = caught.value
    assert type(error).__name__ == "_VornaleAssertionError"
    assert (error.left, error.right, error.op, error.msg, str(error)) == (1, 2, "==", "", "assert 1 == 2")
    with pytest.raises(AssertionError) as caught:
        module.check_value([])
    assert caught.value.has_rhs is False and str(caught.value) == "assert []"
    with pytest.raises(AssertionError, match="must be negative"):
        module.check_message(3)
    assert _modload.load_module(path) is module  # loaded once per process


def test_module_level_assert_compiles_and_fails(proj):
    path = proj.write("m_top.py", "x = 1\n\nassert x == 2\n")
    with pytest.raises(AssertionError) as caught:
        _modload.load_module(path)
    assert (caught.value.left, caught.value.right, caught.value.op) == (1, 2, "==")
    assert "m_top" not in sys.modules and _modload.cached(path) is None  # a failed import leaves nothing


def test_packages_load_under_their_own_names_once(proj):
    proj.write("pkgx/__init__.py", "LOADS = []\nLOADS.append(1)\n")
    test = proj.write("pkgx/test_a.py", "from . import LOADS\nimport pkgx\nSAME = pkgx.LOADS is LOADS\n")
    module = _modload.load_module(test)
    assert module.__name__ == "pkgx.test_a" and module.SAME
    package = sys.modules["pkgx"]
    assert package.LOADS == [1] and _modload.load_module(proj.path("pkgx/__init__.py")) is package
    assert package.__path__ == [proj.path("pkgx")]


def test_same_plain_name_in_two_directories_gets_a_private_name(proj):
    first = _modload.load_module(proj.write("one/helper_conf.py", "WHO = 'one'\n"))
    second = _modload.load_module(proj.write("two/helper_conf.py", "WHO = 'two'\n"))
    assert (first.__name__, first.WHO, second.WHO) == ("helper_conf", "one", "two")
    assert second.__name__.startswith("helper_conf__vornale_")


def test_invalid_utf8_is_a_syntax_error(proj):
    path = proj.path("m_bad.py")
    with open(path, "wb") as handle:
        handle.write(b"x = '\xff'\n")
    with pytest.raises(SyntaxError, match="not valid UTF-8"):
        _modload.load_module(path)


def test_rewritten_code_is_cached_beside_the_source(proj, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    path = proj.write("m_cached.py", "def check(x):\n    assert x == 1\n")
    calls = []
    real = _modload._vornale.rewrite_asserts

    def counting(source, filename):
        calls.append(filename)
        return real(source, filename)

    monkeypatch.setattr(_modload._vornale, "rewrite_asserts", counting)
    first = _modload.load_module(path)
    cache_files = list((proj.root / "__pycache__").glob("m_cached.*.vornale-*.pyc"))
    assert len(cache_files) == 1 and calls == [path]
    _modload.forget(path)
    second = _modload.load_module(path)
    assert calls == [path]  # served from the cache
    assert second is not first and second.__vornale_bare_lines__ == {"check": [2]}
    with pytest.raises(AssertionError) as caught:
        second.check(2)
    assert (caught.value.left, caught.value.right) == (2, 1)
    _modload.forget(path)
    proj.write("m_cached.py", "def check(x):\n    x += 0\n    assert x == 3\n")  # same size class, new content
    third = _modload.load_module(path)
    assert calls == [path, path] and third.__vornale_bare_lines__ == {"check": [3]}


@pytest.mark.parametrize("collecting", [True, False])
def test_compiling_leaves_the_collector_as_it_found_it(proj, collecting):
    # The collector is off while a module compiles; it comes back on afterwards, when the rewrite
    # fails too, and stays off for a caller who had turned it off.
    import gc

    good = proj.write(f"m_gc_good_{collecting}.py", "def check(x):\n    assert x == 1\n")
    bad = proj.write(f"m_gc_bad_{collecting}.py", "def check(x):\n    assert x ==\n")
    was = gc.isenabled()
    (gc.enable if collecting else gc.disable)()
    try:
        with pytest.raises(AssertionError):
            _modload.load_module(good).check(2)
        assert gc.isenabled() is collecting
        with pytest.raises(SyntaxError):
            _modload.load_module(bad)
        assert gc.isenabled() is collecting
    finally:
        (gc.enable if was else gc.disable)()


def test_cache_is_not_written_when_bytecode_writing_is_off(proj, monkeypatch):
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    _modload.load_module(proj.write("m_nocache.py", "X = 1\n"))
    assert not (proj.root / "__pycache__").exists()


def test_a_package_name_taken_by_another_file_is_a_clear_error(proj, monkeypatch):
    import types

    other = types.ModuleType("pkgtaken")
    other.__file__ = "/site-packages/pkgtaken/__init__.py"
    monkeypatch.setitem(sys.modules, "pkgtaken", other)
    proj.write("pkgtaken/__init__.py", "")
    test = proj.write("pkgtaken/test_a.py", "X = 1\n")
    with pytest.raises(ImportError, match="that name already belongs to /site-packages/pkgtaken/__init__.py"):
        _modload.load_module(test)


def test_failing_asserts_point_at_their_own_lines_fresh_and_from_the_cache(proj, monkeypatch):
    # Rewritten statements carry their assert's position; nothing fills locations in afterwards,
    # so a wrong one would show up as a wrong line in every failure report.
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    path = proj.write("m_lines.py", '''
        def check(x):
            y = x
            assert (
                y == 2
            )

        def check_value(x):
            if x is not None:
                assert x, "no value"
        ''')

    def failing_line(call) -> int:
        with pytest.raises(AssertionError) as caught:
            call()
        tb = caught.value.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return tb.tb_lineno

    for attempt in ("rewritten", "cached"):
        module = _modload.load_module(path)
        assert (failing_line(lambda: module.check(1)), failing_line(lambda: module.check_value(0))) == (3, 9), attempt
        _modload.forget(path)
        assert _modload.load_module(path) is not module  # a forgotten path is loaded anew, not remembered
        _modload.forget(path)
    top = proj.write("m_top_lines.py", "x = 1\n\n\nassert x == 2, 'top'\n")
    with pytest.raises(AssertionError) as caught:
        _modload.load_module(top)
    tb = caught.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_lineno == 4


@pytest.mark.parametrize(
    ("source", "found"),
    [
        ("import vornale as vor\n\n@vor.fixture\ndef db() -> int:\n    return 1\n", [("db", 4)]),
        ("from vornale import fixture\n\n@fixture(lifetime='module')\nasync def db():\n    yield 1\n", [("db", 4)]),
        ("import vornale as vor\n\n@vor.fixture(name='conn')\ndef make():\n    return 1\n", [("conn", 4)]),
        ("import functools\n\n@functools.cache\ndef fixture_like():\n    return 1\n", []),
        ("# mentions fixture only in a comment\ndef plain():\n    pass\n", []),
        ("def broken(:\n    @fixture\n", []),
    ],
    ids=["attribute", "name-called", "renamed", "other-decorator", "comment", "unparsable"],
)
def test_fixture_definitions_read_from_source(source, found):
    from vornale._bridge._fixture_search import defined_fixtures

    assert defined_fixtures(source.encode()) == found
    assert _modload.declares_fixtures(source.encode()) is bool(found)


@pytest.mark.parametrize(
    ("name", "source", "error"),
    [
        ("m_plain_ok", "from __future__ import annotations\nX: undefined_name = 1\n\ndef f(a):\n    return a * 2\n", None),
        ("m_plain_return", "x = 1\nreturn x\n", "'return' outside function"),
        ("m_plain_nonlocal", "def f():\n    nonlocal y\n", "no binding for nonlocal 'y' found"),
    ],
)
def test_a_module_without_asserts_is_compiled_without_the_rewriter(proj, monkeypatch, name, source, error):
    """Same code and same compile errors as through the rewritten tree, without building the tree."""
    import ast

    def unexpected(source, filename):
        raise AssertionError("the rewriter ran for a module without asserts")

    monkeypatch.setattr(_modload._vornale, "rewrite_asserts", unexpected)
    path = proj.write(f"{name}.py", source)
    if error is not None:
        with pytest.raises(SyntaxError) as direct:
            _modload.load_module(path)
        with pytest.raises(SyntaxError) as via_tree:
            compile(ast.parse(source, path), path, "exec", dont_inherit=True)
        assert error in str(direct.value)
        assert (str(direct.value), direct.value.lineno) == (str(via_tree.value), via_tree.value.lineno)
        return
    module = _modload.load_module(path)
    assert module.__vornale_bare_lines__ == {} and module.f(4) == 8
    assert module.__annotations__ == {"X": "undefined_name"}
    expected = compile(ast.parse(source, path), path, "exec", dont_inherit=True)
    (f_code,) = [c for c in expected.co_consts if getattr(c, "co_name", None) == "f"]
    assert module.f.__code__.co_code == f_code.co_code
