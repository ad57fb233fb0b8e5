"""Collection of test modules through the importer: items, ids, marks, requests and errors."""

from __future__ import annotations

import pytest

import vornale as vor
from vornale._bridge import importer
from vornale._bridge.importer import CaseNotFound
from vornale._helpers import CollectionError

ITEM_FIELDS = ["fn_name", "lineno", "markers", "param_id", "param_values", "is_async", "fixture_deps",
               "fixref_deps", "arranged"]


def _ids(items):
    return [(i.fn_name, i.param_id) for i in items]


def test_items_have_the_exact_types_the_core_reads(proj):
    proj.write("test_a.py", '''
        import vornale as vor

        @vor.fixture
        def db() -> int:
            return 1

        @vor.mark.slow
        @vor.mark.parametrize(n=[1, 2])
        def test_p(n: int, db: vor.Fixture[int]):
            pass

        class TestK:
            @vor.mark.timeout(3)
            async def test_m(self):
                pass
        ''')
    session = proj.session()
    answer = proj.collect(session, "test_a.py")
    assert type(answer) is tuple and len(answer) == 2
    items, violations = answer
    assert violations == []
    assert _ids(items) == [("test_p", "1"), ("test_p", "2"), ("TestK::test_m", None)]
    first = items[0]
    assert [f for f in ITEM_FIELDS if not hasattr(first, f)] == []
    assert (first.lineno, first.markers, first.param_values) == (9, ["slow"], [("n", "1")])
    assert first.fixture_deps == [("db", "db")] and first.fixref_deps == [] and first.arranged == [int]
    assert first.is_async is False and items[2].is_async is True
    for item in items:
        assert type(item.lineno) is int and type(item.is_async) is bool
        for pairs in (item.param_values, item.fixture_deps, item.fixref_deps):
            assert all(type(p) is tuple and len(p) == 2 and all(type(s) is str for s in p) for p in pairs)
    assert items[2].markers == ["timeout"] and items[2].lineno == 14


def _fields(item):
    return tuple(getattr(item, f) for f in ITEM_FIELDS)


PLAIN_AND_OTHERS = '''
    import vornale as vor

    vor_mark = [vor.mark.db, vor.mark.parametrize, vor.mark.db]

    @vor.fixture(autouse=True)
    def audit() -> int:
        return 1

    @vor.fixture
    def db() -> int:
        return 1

    def keep(function):
        return function

    def test_plain():
        pass

    @keep
    @keep
    async def test_plain_async():
        pass

    def test_asks(db: vor.Fixture[int]):
        pass

    @vor.mark.slow
    def test_marked():
        pass

    class TestK:
        def test_m(self):
            pass
'''


@pytest.mark.parametrize("module_marks", [True, False], ids=["module-marks", "no-module-marks"])
def test_a_test_that_carries_nothing_is_read_as_the_general_reading_reads_it(proj, module_marks):
    # Most tests take the short way through collection: its items, and what it keeps for the run to
    # resolve them again, are the general reading's; the core's rows are the same fields in order.
    source = PLAIN_AND_OTHERS if module_marks else PLAIN_AND_OTHERS.replace("vor_mark =", "unused =")
    path = proj.write("test_a.py", source)
    session = proj.session()
    rows, _ = importer.collect_module_rows(path, session)
    items, _ = importer.collect_module(path, session)
    assert [_fields(item) for item in items] == [tuple(row) for row in rows]
    assert [i.fn_name for i in items] == ["test_plain", "test_plain_async", "test_asks", "test_marked",
                                          "TestK::test_m"]
    module = importer._modload.load_module(path)
    module_marks = importer._module_marks(module, path, None)
    kept = ("cls", "function", "cases", "first_case_id", "marks", "requests", "is_async", "_def_line")
    for item in items[:2]:
        function = getattr(module, item.fn_name)
        short = importer._resolved[path][item.fn_name]
        general = importer._items_for(session, path, item.fn_name, None, function, module_marks, None, module=module)
        assert [_fields(item)] == [_fields(g) for g in general]
        assert [getattr(short, k) for k in kept] == [getattr(importer._resolved[path][item.fn_name], k) for k in kept]
    assert items[0].fixture_deps == [("audit", "")] and items[1].is_async is True
    assert items[1].lineno == source.splitlines().index("    async def test_plain_async():")
    assert items[0].markers == (["db"] if module_marks else [])
    target = importer.resolve_test(session, path, "test_plain", None)
    assert target.function is module.test_plain and target.def_line == items[0].lineno


@pytest.mark.parametrize("decorators, expected", [
    ("@vor.mark.parametrize(x=[1, 2], y=['a'])", ["1-a", "2-a"]),
    ("@vor.mark.parametrize(x=[1, 2])\n@vor.parametrize(y=[3, 4])", ["1-3", "1-4", "2-3", "2-4"]),
    ("@vor.mark.parametrize(x=[None, True, 1.5, 'txt'])", ["None", "True", "1.5", "txt"]),
    ("@vor.mark.parametrize(x=[(1, 2), {'k': 1}, '', 'a b', 'a]b'])", ["x0", "x1", "x2", "a b", "x4"]),
    ("@vor.mark.parametrize(x=[vor.param(object(), id='obj'), vor.param(2)])", ["obj", "2"]),
    ("@vor.mark.parametrize(x=[1, 1, '1'])", ["1", "1~1", "1~2"]),
    ("@vor.mark.parametrize(x=[vor.fixref('db')])", ["db"]),
])
def test_parametrisation_ids(proj, decorators, expected):
    proj.write("test_a.py", f"import vornale as vor\n\n@vor.fixture\ndef db() -> int:\n    return 5\n\n"
                            f"{decorators}\ndef test_p(x, y=None):\n    return (x, y)\n")
    session = proj.session()
    items, _ = proj.collect(session, "test_a.py")
    assert [i.param_id for i in items] == expected
    for item in items:  # every id found again by the executor's lookup
        target = importer.resolve_test(session, proj.path("test_a.py"), "test_p", item.param_id)
        assert target.param_id == item.param_id


def test_fixref_cases_resolve_to_the_fixture_value(proj):
    proj.write("test_a.py", '''
        import vornale as vor

        @vor.fixture
        def db() -> int:
            return 5

        @vor.mark.parametrize(x=[vor.fixref("db"), 7])
        def test_p(x):
            return x
        ''')
    session = proj.session()
    items, _ = proj.collect(session, "test_a.py")
    assert items[0].fixref_deps == [("db", "x")] and items[1].fixref_deps == []
    assert items[0].fixture_deps == [("db", "x")]
    assert proj.run(session, "test_a.py", "test_p", "db")[0] == 5
    assert proj.run(session, "test_a.py", "test_p", "7")[0] == 7


def test_marks_from_function_class_and_module(proj):
    proj.write("test_a.py", '''
        import vornale as vor
        vor_mark = [vor.mark.db, vor.mark.slow]

        @vor.mark.net
        class TestK:
            @vor.mark.skip(reason="later")
            @vor.mark.slow
            def test_m(self):
                pass

        @vor.mark.inprocess
        def test_f():
            pass
        ''')
    session = proj.session()
    items, _ = proj.collect(session, "test_a.py")
    assert [i.markers for i in items] == [["skip", "slow", "net", "db"], ["inprocess", "db", "slow"]]
    target = importer.resolve_test(session, proj.path("test_a.py"), "TestK::test_m", None)
    assert target.mark("skip").reason == "later" and target.mark("nope") is None
    assert [m.name for m in target.marks] == ["skip", "slow", "net", "db", "slow"]


def test_only_tests_defined_in_the_module_are_collected(proj):
    proj.write("helpers.py", "def test_imported():\n    pass\n\nclass TestImported:\n    def test_x(self):\n        pass\n")
    proj.write("test_a.py", '''
        from helpers import test_imported, TestImported

        def helper():
            pass

        class Base:
            def test_inherited(self):
                pass

        class TestChild(Base):
            def test_own(self):
                pass

        class NotATest:
            def test_no(self):
                pass

        test_alias = helper

        def test_last():
            pass
        ''')
    items, _ = proj.collect(proj.session(), "test_a.py")
    # An alias of a function of the module is a test under the alias's name; imported tests are not.
    assert [i.fn_name for i in items] == ["TestChild::test_own", "TestChild::test_inherited", "test_alias",
                                          "test_last"]


@pytest.mark.parametrize("source, message", [
    ("def test_x(a):\n    pass\n",
     "test {path}::test_x has parameter 'a' that is neither a fixture nor parametrized"),
    ("@vor.mark.parametrize(b=[1])\ndef test_x(a):\n    pass\n",
     "parametrize argument 'b' of test {path}::test_x is not a parameter of the test"),
    ("@vor.mark.parametrize(a=[])\ndef test_x(a):\n    pass\n",
     "parametrize argument 'a' of test {path}::test_x has no cases"),
    ("@vor.mark.parametrize(a=[1])\n@vor.mark.parametrize(a=[2])\ndef test_x(a):\n    pass\n",
     "test {path}::test_x parametrizes 'a' more than once"),
    ("@vor.fixture\ndef narrow() -> int:\n    return 1\n\n@vor.fixture(lifetime='module')\n"
     "def wide(narrow: vor.Fixture[int]) -> int:\n    return 1\n\ndef test_x(wide: vor.Fixture[int]):\n    pass\n",
     "fixture 'wide' (lifetime \"module\") cannot use fixture 'narrow' (lifetime \"test\"): a fixture may only use "
     "fixtures that live at least as long"),
    ("@vor.fixture\ndef a(b: vor.Fixture[int]) -> int:\n    return 1\n\n@vor.fixture\n"
     "def b(a: vor.Fixture[int]) -> int:\n    return 1\n\ndef test_x(a: vor.Fixture[int]):\n    pass\n",
     "fixture dependency cycle in test {path}::test_x: a -> b -> a"),
    ("@vor.mark.parametrize(a=[1])\nclass TestK:\n    def test_x(self, a):\n        pass\n",
     "parametrize applies to test functions, not to the class TestK in {path}; put it on the methods"),
])
def test_layout_errors_are_collection_errors(proj, source, message):
    path = proj.write("test_a.py", "import vornale as vor\n\n" + source)
    with pytest.raises(CollectionError) as caught:
        proj.collect(proj.session(), "test_a.py")
    assert type(caught.value).__name__ == "CollectionError"
    assert str(caught.value) == message.format(path=path)


def test_import_errors_propagate_unchanged(proj):
    proj.write("test_missing.py", "import nope_not_here\n")
    proj.write("test_syntax.py", "def test_x(:\n")
    proj.write("test_layout.py", "import vornale as vor\nraise vor.CollectionError('bad layout')\n")
    session = proj.session()
    with pytest.raises(ModuleNotFoundError, match="No module named 'nope_not_here'"):
        proj.collect(session, "test_missing.py")
    with pytest.raises(SyntaxError):
        proj.collect(session, "test_syntax.py")
    with pytest.raises(vor.CollectionError, match="bad layout"):
        proj.collect(session, "test_layout.py")


def test_positional_parametrize_is_refused_at_import(proj):
    proj.write("test_a.py", "import vornale as vor\n\n@vor.mark.parametrize('x', [1])\ndef test_x(x):\n    pass\n")
    with pytest.raises(TypeError, match="keyword arguments only"):
        proj.collect(proj.session(), "test_a.py")


def test_strict_violations(proj):
    path = proj.write("test_a.py", '''
        import vornale as vor
        vor_mark = [vor.mark.slow, "oops", vor.mark.skip]

        @vor.fixture
        def untyped():
            return 1

        @vor.fixture
        def broad() -> dict:
            return {}

        @vor.mark.xfail
        @vor.mark.parametrize(x=[{"a": 1}])
        def test_x(x):
            pass

        @vor.mark.skip(reason="fine")
        def test_ok():
            pass
        ''')
    _, violations = proj.collect(proj.session(), "test_a.py", violations=True)
    found = [(v.node_id.replace(path, "P"), v.kind, v.detail) for v in violations]
    assert found == [
        ("P::untyped", "registrar_in_test_module", "untyped"),
        ("P::untyped", "missing_return_annotation", "untyped"),
        ("P::broad", "registrar_in_test_module", "broad"),
        ("P::broad", "broad_fixture_type", "broad -> dict"),
        ("P", "invalid_module_mark", "'oops'"),
        ("P", "invalid_module_mark", "mark.skip"),
        ("P::test_x[x0]", "missing_mark_reason", "xfail"),
        ("P::test_x[x0]", "single_case_parametrize", ""),
        ("P::test_x[x0]", "dict_parametrize", "x"),
    ]
    _, none = proj.collect(proj.session(), "test_a.py", violations=False)
    assert none == []


def test_resolve_test_reports_vanished_cases_and_functions(proj):
    path = proj.write("test_a.py", "import vornale as vor\n\n@vor.mark.parametrize(x=[1])\ndef test_p(x):\n    pass\n")
    session = proj.session()
    with pytest.raises(CaseNotFound) as caught:
        importer.resolve_test(session, path, "test_p", "2")
    assert str(caught.value) == f"parameter case '[2]' of {path}::test_p no longer exists; re-run to re-collect"
    with pytest.raises(LookupError):
        importer.resolve_test(session, path, "test_gone", None)
    with pytest.raises(LookupError):
        importer.resolve_test(session, path, "TestGone::test_x", None)


def test_bare_assert_lines_are_kept_to_the_function(proj):
    proj.write("test_a.py", '''
        class TestA:
            def test_x(self):
                assert 1

        class TestB:
            def test_x(self):
                x = 1
                assert x, "has a message"
                assert x == 1
        ''')
    session = proj.session()
    a = importer.resolve_test(session, proj.path("test_a.py"), "TestA::test_x", None)
    b = importer.resolve_test(session, proj.path("test_a.py"), "TestB::test_x", None)
    assert (a.bare_lines, b.bare_lines) == ([3], [9])


def test_fixture_homes_register_under_their_anchor(proj):
    proj.write("pkg/__init__.py", "import vornale as vor\n\n@vor.fixture(lifetime='package')\ndef conn() -> str:\n"
                                  "    return 'pkg'\n")
    proj.write("pkg/db/__fixtures__.py", "import vornale as vor\n\n@vor.fixture(lifetime='process')\n"
                                         "def server() -> str:\n    return 'srv'\n")
    proj.write("pkg/db/test_a.py", "import vornale as vor\n\ndef test_x(conn: vor.Fixture[str], server: vor.Fixture[str]):\n"
                                   "    return conn + server\n")
    proj.write("pkg/test_b.py", "import vornale as vor\n\ndef test_y(server: vor.Fixture[str]):\n    pass\n")
    session = proj.session()
    proj.register_home(session, "pkg/__init__.py")
    proj.register_home(session, "pkg/db/__fixtures__.py")
    import sys
    package = sys.modules[proj.root.name + ".pkg"] if (proj.root.parent / "__init__.py").exists() else sys.modules["pkg"]
    assert package.__file__ == proj.path("pkg/__init__.py")
    assert session.registry.module_source_declarations(proj.path("pkg/__init__.py")) == [("conn", "package", 4)]
    assert session.registry.module_source_declarations(proj.path("pkg/db/__fixtures__.py")) == [("server", "process", 4)]
    assert proj.run(session, "pkg/db/test_a.py", "test_x")[0] == "pkgsrv"
    missing = session.validate_fixture_names([{"node_id": f"{proj.path('pkg/test_b.py')}::test_y",
                                               "fixture_names": ["server"], "fixref_names": [], "fixture_deps": []}])
    assert missing == [(f"{proj.path('pkg/test_b.py')}::test_y", "server")]


def test_plugin_fixtures_are_visible_everywhere_with_autouse(proj):
    home = proj.write("plug/__fixtures__.py", '''
        import vornale as vor

        @vor.fixture
        def plugged() -> str:
            return "plug"

        @vor.fixture
        def always() -> None:
            return None
        ''')
    proj.write("deep/er/test_a.py", "import vornale as vor\n\ndef test_x(plugged: vor.Fixture[str]):\n    return plugged\n")
    session = proj.session()
    importer.register_plugin_source_fixtures_for_module(registry=session.registry, fixture_module_path=home,
                                                        plugin_module="plug", namespace="plug",
                                                        autouse_names=["always"])
    [item], _ = proj.collect(session, "deep/er/test_a.py")
    assert item.fixture_deps == [("always", ""), ("plugged", "plugged")]
    assert proj.run(session, "deep/er/test_a.py", "test_x")[0] == "plug"


def test_resolution_follows_changes_to_the_module_after_collection(proj):
    proj.write("test_a.py", '''
        import vornale as vor

        @vor.mark.parametrize(x=[1, 2, 3])
        def test_p(x):
            return x

        def test_q():
            return "q"
        ''')
    session = proj.session()
    path = proj.path("test_a.py")
    items, _ = proj.collect(session, "test_a.py")
    assert [proj.run(session, "test_a.py", "test_p", i.param_id)[0] for i in items if i.fn_name == "test_p"] == [1, 2, 3]
    module = importer._modload.load_module(path)

    @vor.mark.slow
    @vor.mark.parametrize(x=[10, 20])
    def replacement(x):
        return x * 2

    module.test_p = replacement
    assert [importer.resolve_test(session, path, "test_p", case).func(20) for case in ("10", "20")] == [40, 40]
    assert importer.resolve_test(session, path, "test_p", "10").params == {"x": 10}
    assert [m.name for m in importer.resolve_test(session, path, "test_p", "20").marks] == ["slow"]
    with pytest.raises(CaseNotFound):
        importer.resolve_test(session, path, "test_p", "1")
    module.vor_mark = vor.mark.net
    assert [m.name for m in importer.resolve_test(session, path, "test_q", None).marks] == ["net"]


def test_a_method_is_found_by_name_as_the_class_listing_finds_it(proj):
    # A run that takes its items from the module cache finds each method by its name alone; that
    # look-up must answer what collection's walk over the class answers, inherited, wrapped and
    # hidden names included.
    path = proj.write("test_a.py", '''
        class Base:
            def test_inherited(self):
                pass

            def test_hidden(self):
                pass

            def test_overridden(self):
                return "base"

        class TestChild(Base):
            test_hidden = None

            def test_overridden(self):
                return "child"

            @staticmethod
            def test_static():
                pass

            @classmethod
            def test_classy(cls):
                pass

            test_not_callable = 3

            def helper_test_(self):
                pass
        ''')
    module = importer._modload.load_module(path)
    listed = {name: (cls, function) for name, cls, function in importer.iter_tests(module)}
    assert sorted(listed) == ["TestChild::test_classy", "TestChild::test_inherited", "TestChild::test_overridden",
                              "TestChild::test_static"]
    for name, found in listed.items():
        assert importer._find_function(module, path, name) == found
    assert importer._find_function(module, path, "TestChild::test_overridden")[1](None) == "child"
    for name in ("TestChild::test_hidden", "TestChild::test_not_callable", "TestChild::helper_test_",
                 "TestChild::test_gone", "TestChild::__init__", "Base::test_inherited::x"):
        with pytest.raises(LookupError):
            importer._find_function(module, path, name)
