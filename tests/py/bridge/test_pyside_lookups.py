"""Fixture lookups that are worked out once per module (visibility, dependency closures, a fixture's own
dependencies, validation answers) must follow every change of the registry."""

from __future__ import annotations

import pytest

from vornale._bridge import _modload
from vornale._bridge._registry import _anchors_of, is_within
from vornale._bridge._session import FixtureLookupError
from vornale._helpers import CollectionError

HOME = "tests/__fixtures__.py"


def _own_table(label: str) -> str:
    return f'''
        import vornale as vor

        @vor.fixture(lifetime="module")
        def table(db: vor.Fixture[str]) -> str:
            return db + "/{label}"

        @vor.fixture
        def row(table: vor.Fixture[str]) -> str:
            return table + "/row"

        def test_1(row: vor.Fixture[str], db: vor.Fixture[str]):
            return row

        def test_2(row: vor.Fixture[str], db: vor.Fixture[str]):
            return row
        '''


def _rewrite_home(proj, session, text: str) -> None:
    proj.write(HOME, text)
    _modload.forget(proj.path(HOME))
    proj.register_home(session, HOME)


def test_same_named_fixtures_of_many_modules_stay_apart(proj):
    proj.write(HOME, '''
        import vornale as vor

        @vor.fixture(lifetime="process")
        def db() -> str:
            return "db"

        @vor.fixture
        def table() -> str:
            return "home"
        ''')
    for label in ("a", "b"):
        proj.write(f"tests/test_{label}.py", _own_table(label))
    proj.write("tests/test_c.py", "import vornale as vor\n\ndef test_1(table: vor.Fixture[str]):\n    return table\n")
    session = proj.session()
    proj.register_home(session, HOME)
    for module in ("tests/test_a.py", "tests/test_b.py", "tests/test_c.py"):
        proj.collect(session, module)
    deps = [("db", "db"), ("table", "table"), ("row", "row")]
    assert [i.fixture_deps for i in proj.collect(session, "tests/test_b.py")[0]] == [deps, deps]
    for module, expected in (("tests/test_a.py", "db/a/row"), ("tests/test_b.py", "db/b/row"),
                             ("tests/test_c.py", "home")):
        for test in ("test_1", "test_2") if module != "tests/test_c.py" else ("test_1",):
            assert proj.run(session, module, test)[0] == expected, (module, test)
    session.end_process()


def test_a_home_registered_again_changes_closures_and_set_up(proj):
    proj.write("tests/test_a.py", "import vornale as vor\n\n"
                                  "def test_1(db: vor.Fixture[str]):\n    return db\n\n"
                                  "def test_2(db: vor.Fixture[str]):\n    return db\n")
    session = proj.session()
    _rewrite_home(proj, session, "import vornale as vor\n\n@vor.fixture\ndef db() -> str:\n    return 'plain'\n")
    assert [i.fixture_deps for i in proj.collect(session, "tests/test_a.py")[0]] == [[("db", "db")]] * 2
    assert proj.run(session, "tests/test_a.py", "test_1")[0] == "plain"

    _rewrite_home(proj, session, '''
        import vornale as vor

        @vor.fixture
        def conn() -> str:
            return "conn"

        @vor.fixture
        def db(conn: vor.Fixture[str]) -> str:
            return "db+" + conn
        ''')
    assert [i.fixture_deps for i in proj.collect(session, "tests/test_a.py")[0]] == [[("conn", "conn"), ("db", "db")]] * 2
    assert [proj.run(session, "tests/test_a.py", t)[0] for t in ("test_1", "test_2")] == ["db+conn"] * 2

    # The dependency is gone: both tests say so, as the first one did before anything was kept.
    _rewrite_home(proj, session, "import vornale as vor\n\n@vor.fixture\ndef db(conn: vor.Fixture[str]) -> str:\n"
                                 "    return conn\n")
    assert [i.fixture_deps for i in proj.collect(session, "tests/test_a.py")[0]] == [[("conn", "conn"), ("db", "db")]] * 2
    for test in ("test_1", "test_2"):
        with pytest.raises(FixtureLookupError) as raised:
            proj.run(session, "tests/test_a.py", test)
        assert str(raised.value) == (f"fixture 'conn' requested by fixture 'db' not found for "
                                     f"{proj.path('tests/test_a.py')}::{test}")


def test_a_dependency_that_lives_too_short_fails_every_test(proj):
    proj.write("tests/test_a.py", '''
        import vornale as vor

        @vor.fixture
        def short() -> int:
            return 1

        @vor.fixture(lifetime="module")
        def wide(short: vor.Fixture[int]) -> int:
            return short

        def test_1(wide: vor.Fixture[int]):
            pass

        def test_2(wide: vor.Fixture[int]):
            pass
        ''')
    session = proj.session()
    message = ("fixture 'wide' (lifetime \"module\") cannot use fixture 'short' (lifetime \"test\"): a fixture may "
               "only use fixtures that live at least as long")
    for _ in range(2):  # the second collection finds what the first one worked out
        with pytest.raises(CollectionError, match="cannot use fixture 'short'"):
            proj.collect(session, "tests/test_a.py")
    for test in ("test_1", "test_2"):
        with pytest.raises(FixtureLookupError) as raised:
            proj.run(session, "tests/test_a.py", test)
        assert str(raised.value) == message


def test_autouse_fixtures_follow_registration(proj):
    proj.write("tests/test_a.py", '''
        import vornale as vor

        @vor.fixture(autouse=True)
        def own_auto() -> None:
            return None

        def test_1():
            pass
        ''')
    proj.write("tests/test_b.py", "def test_1():\n    pass\n")
    session = proj.session()
    assert proj.collect(session, "tests/test_b.py")[0][0].fixture_deps == []
    assert proj.collect(session, "tests/test_a.py")[0][0].fixture_deps == [("own_auto", "")]
    assert proj.collect(session, "tests/test_b.py")[0][0].fixture_deps == []
    _rewrite_home(proj, session, "import vornale as vor\n\n@vor.fixture(autouse=True)\ndef everywhere() -> None:\n"
                                 "    return None\n")
    assert proj.collect(session, "tests/test_a.py")[0][0].fixture_deps == [("everywhere", ""), ("own_auto", "")]
    assert proj.collect(session, "tests/test_b.py")[0][0].fixture_deps == [("everywhere", "")]
    _rewrite_home(proj, session, "import vornale as vor\n\n@vor.fixture\ndef everywhere() -> None:\n    return None\n")
    assert proj.collect(session, "tests/test_b.py")[0][0].fixture_deps == []


def test_validation_registers_a_module_once_and_answers_each_test(proj):
    proj.write("tests/test_a.py", "import vornale as vor\n\n@vor.fixture\ndef own() -> int:\n    return 1\n\n"
                                  "def test_1(own: vor.Fixture[int], gone: vor.Fixture[int]):\n    pass\n\n"
                                  "def test_2(own: vor.Fixture[int], gone: vor.Fixture[int]):\n    pass\n")
    session = proj.session()
    path = proj.path("tests/test_a.py")
    records = [{"node_id": f"{path}::{test}", "fixture_names": ["own", "gone"], "fixref_names": [],
                "fixture_deps": [("own", "own"), ("gone", "gone")]} for test in ("test_1", "test_2")]
    assert session.validate_fixture_names(records) == [(f"{path}::test_1", "gone"), (f"{path}::test_2", "gone")]
    assert session.registry.has_home(path)


def test_a_module_collected_again_after_an_edit_sees_its_new_fixtures(proj):
    first = '''
        import vornale as vor

        @vor.fixture
        def row() -> int:
            return 1

        def test_1(row: vor.Fixture[int]):
            return row
        '''
    second = '''
        import vornale as vor

        @vor.fixture(autouse=True)
        def auto() -> None:
            return None

        @vor.fixture
        def other() -> int:
            return 2

        @vor.fixture
        def row(other: vor.Fixture[int]) -> int:
            return other

        def test_1(row: vor.Fixture[int]):
            return row
        '''
    proj.write("tests/test_a.py", first)
    session = proj.session()
    assert proj.collect(session, "tests/test_a.py")[0][0].fixture_deps == [("row", "row")]
    assert proj.run(session, "tests/test_a.py", "test_1")[0] == 1
    proj.write("tests/test_a.py", second)
    _modload.forget(proj.path("tests/test_a.py"))
    assert proj.collect(session, "tests/test_a.py")[0][0].fixture_deps == [("auto", ""), ("other", "other"),
                                                                         ("row", "row")]
    assert proj.run(session, "tests/test_a.py", "test_1")[0] == 2


@pytest.mark.parametrize("path", ["/a/b/t.py", "/a/bc/t.py", "/a//b/t.py", "a/t.py", "/t.py", "/a/b", "/", "t.py"])
def test_the_anchor_walk_sees_what_is_within_sees(path):
    # Anchored fixtures are looked up by walking up from the test; that walk must find exactly the
    # anchors the containment rule accepts, awkward spellings included.
    anchors = ["/a", "/a/", "/a/b", "/a/b/", "/", "//", "a", "a/", "/a/b/t.py", "/ab", "/a/"]
    walked = set(_anchors_of(path))
    assert [a for a in anchors if is_within(path, a)] == [a for a in anchors if a.rstrip("/") in walked]


def test_the_fixture_key_follows_exactly_what_a_module_sees(proj):
    plain = "def test_1():\n    pass\n"
    for module in ("tests/a/test_1.py", "tests/a/test_2.py", "tests/b/test_3.py"):
        proj.write(module, plain)
    proj.write("tests/a/test_own.py", "import vornale as vor\n\n@vor.fixture\ndef own() -> int:\n    return 1\n\n"
                                      + plain)
    session = proj.session()
    registry = session.registry
    modules = ("tests/a/test_1.py", "tests/a/test_2.py", "tests/b/test_3.py", "tests/a/test_own.py")

    def keys() -> dict[str, str]:
        return {m: registry.fixture_key(proj.path(m)) for m in modules}

    before = keys()
    assert before["tests/a/test_1.py"] == before["tests/a/test_2.py"] == before["tests/a/test_own.py"]
    proj.collect(session, "tests/a/test_own.py")  # its own fixture is registered now
    registered = keys()
    assert registered["tests/a/test_own.py"] != before["tests/a/test_own.py"]
    assert {m: k for m, k in registered.items() if m != "tests/a/test_own.py"} == \
        {m: k for m, k in before.items() if m != "tests/a/test_own.py"}

    # A home of one directory changes the key of that directory's modules alone.
    proj.write("tests/b/__fixtures__.py", "import vornale as vor\n\n@vor.fixture\ndef db() -> int:\n    return 1\n")
    proj.register_home(session, "tests/b/__fixtures__.py")
    with_b = keys()
    assert with_b["tests/b/test_3.py"] != registered["tests/b/test_3.py"]
    assert with_b["tests/a/test_1.py"] == registered["tests/a/test_1.py"]
    # One above every module changes them all; the same home registered again changes nothing.
    proj.write("tests/__fixtures__.py", "import vornale as vor\n\n@vor.fixture\ndef top() -> int:\n    return 1\n")
    proj.register_home(session, "tests/__fixtures__.py")
    with_top = keys()
    assert all(with_top[m] != with_b[m] for m in modules)
    _modload.forget(proj.path("tests/__fixtures__.py"))
    proj.register_home(session, "tests/__fixtures__.py")
    assert keys() == with_top
