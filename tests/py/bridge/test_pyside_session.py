"""The fixture session as the core sees it: creation, lifetimes and boundaries, queries, statistics."""

from __future__ import annotations

import pytest

from vornale._bridge import conftest_loader
from vornale._bridge._session import FixtureSetupError, FixtureTeardownError

LIFETIME_CONFTEST = '''
import vornale as vor
LOG = []

def _fixture(name, lifetime):
    @vor.fixture(lifetime=lifetime, name=name)
    def make() -> str:
        LOG.append(f"up {name}")
        yield name
        LOG.append(f"down {name}")
    return make

f_test = _fixture("f_test", "test")
f_module = _fixture("f_module", "module")
f_package = _fixture("f_package", "package")
f_task = _fixture("f_task", "task")
f_process = _fixture("f_process", "process")
'''

USES_ALL = '''
import vornale as vor

def test_one(f_process: vor.Fixture[str], f_task: vor.Fixture[str], f_package: vor.Fixture[str],
             f_module: vor.Fixture[str], f_test: vor.Fixture[str]):
    pass

def test_two(f_process: vor.Fixture[str], f_task: vor.Fixture[str], f_package: vor.Fixture[str],
             f_module: vor.Fixture[str], f_test: vor.Fixture[str]):
    pass
'''


def test_create_session_answers_the_shapes_the_core_reads(proj):
    proj.write("conftest.py", "import vornale as vor\n\n@vor.fixture\ndef thing() -> int:\n    return 1\n")
    answer = conftest_loader.create_session([proj.path("conftest.py")], rootdir=str(proj.root))
    assert type(answer) is tuple and len(answer) == 3
    session, violations, modules = answer
    assert session.registry is session._registry
    assert session._plugin_registry.reporters == []
    assert session.async_backend is None
    assert session.diagnostics == [] and type(session.diagnostics) is list
    assert violations == []
    assert [m.__file__ for m in modules] == [proj.path("conftest.py")]
    assert session.registry.module_source_declarations(proj.path("conftest.py")) == [("thing", "test", 4)]


def test_create_session_with_no_conftest_and_a_failing_conftest(proj):
    session, violations, modules = conftest_loader.create_session([], rootdir=str(proj.root))
    assert "tmp_dir" in session.registered_fixture_names()
    proj.write("conftest.py", "raise RuntimeError('boom')\n")
    with pytest.raises(conftest_loader.ConftestImportError) as raised:
        conftest_loader.create_session([proj.path("conftest.py")], rootdir=str(proj.root))
    assert str(raised.value) == f"{proj.path('conftest.py')} could not be imported: RuntimeError: boom"
    assert isinstance(raised.value.__cause__, RuntimeError)
    with pytest.raises(TypeError):
        conftest_loader.create_session(proj.path("conftest.py"), rootdir=str(proj.root))


def test_each_lifetime_ends_at_its_own_boundary(proj):
    proj.write("conftest.py", LIFETIME_CONFTEST)
    proj.write("pkg/test_a.py", USES_ALL)
    proj.write("pkg/test_b.py", USES_ALL)
    session = proj.session("conftest.py")
    log = session.conftest_modules[0].LOG
    for module in ("pkg/test_a.py", "pkg/test_b.py"):
        proj.collect(session, module)
        proj.run(session, module, "test_one")
        assert log[-1] == "down f_test"
        proj.run(session, module, "test_two")
        session.end_module(proj.path(module))
    assert log == [
        "up f_process", "up f_task", "up f_package", "up f_module", "up f_test", "down f_test",
        "up f_test", "down f_test", "down f_module",
        "up f_module", "up f_test", "down f_test", "up f_test", "down f_test", "down f_module",
    ]
    log.clear()
    session.end_package(proj.path("pkg"))  # the conftest's anchor (root) is not inside pkg: nothing ends
    assert log == []
    session.end_package(str(proj.root))
    assert log == ["down f_package"]
    session.end_task()
    assert log == ["down f_package", "down f_task"]
    session.end_process()
    assert log == ["down f_package", "down f_task", "down f_process"]
    stats = session.get_cache_stats()
    by_name = {b.name: (b.hits, b.misses) for b in stats.breakdown}
    assert by_name == {"f_process": (3, 1), "f_task": (3, 1), "f_package": (3, 1), "f_module": (2, 2)}
    assert (stats.total_hits, stats.total_misses) == (11, 5)
    timings = {t.name: (t.setup_count, t.teardown_count) for t in session.get_fixture_timings()}
    assert timings["f_test"] == (4, 4) and timings["f_process"] == (1, 1)


def test_session_stays_usable_after_end_process(proj):
    proj.write("conftest.py", LIFETIME_CONFTEST)
    proj.write("test_a.py", USES_ALL)
    session = proj.session("conftest.py")
    log = session.conftest_modules[0].LOG
    proj.run(session, "test_a.py", "test_one")
    session.end_process()
    log.clear()
    proj.run(session, "test_a.py", "test_one")  # a retry after the last boundary builds again
    assert "up f_process" in log
    session.end_task()
    session.end_process()
    assert log[-1] == "down f_process"


def test_end_task_also_ends_leftover_module_and_package_instances(proj):
    proj.write("conftest.py", LIFETIME_CONFTEST)
    proj.write("test_a.py", USES_ALL)
    session = proj.session("conftest.py")
    log = session.conftest_modules[0].LOG
    proj.run(session, "test_a.py", "test_one")
    log.clear()
    session.end_task()
    assert log == ["down f_module", "down f_package", "down f_task"]


def test_teardown_failures_are_collected_and_the_rest_still_ends(proj):
    proj.write("conftest.py", '''
        import vornale as vor
        LOG = []

        @vor.fixture(lifetime="module")
        def first() -> int:
            yield 1
            LOG.append("first down")

        @vor.fixture(lifetime="module")
        def broken(first: vor.Fixture[int]) -> int:
            yield 2
            raise ValueError("cannot close")

        @vor.fixture
        def twice() -> int:
            yield 1
            yield 2
        ''')
    proj.write("test_a.py", '''
        import vornale as vor

        def test_x(broken: vor.Fixture[int]):
            pass

        def test_y(twice: vor.Fixture[int]):
            pass
        ''')
    session = proj.session("conftest.py")
    proj.run(session, "test_a.py", "test_x")
    with pytest.raises(FixtureTeardownError, match="fixture 'broken' failed during teardown: ValueError: cannot close"):
        session.end_module(proj.path("test_a.py"))
    assert session.conftest_modules[0].LOG == ["first down"]
    [diagnostic] = session.diagnostics
    assert (diagnostic.severity, diagnostic.context) == ("warning", f"end_module({proj.path('test_a.py')})")
    assert diagnostic.file == proj.path("conftest.py") and diagnostic.lineno == 10
    session.diagnostics.clear()
    _, errors = proj.run(session, "test_a.py", "test_y")
    assert [str(e) for e in errors] == [
        "fixture 'twice' failed during teardown: RuntimeError: fixture 'twice' yielded more than once"]
    assert len(session.diagnostics) == 1


def test_setup_failure_names_the_fixture_and_still_tears_down_what_was_built(proj):
    proj.write("conftest.py", '''
        import vornale as vor
        LOG = []

        @vor.fixture
        def good() -> int:
            yield 1
            LOG.append("good down")

        @vor.fixture
        def bad(good: vor.Fixture[int]) -> int:
            raise KeyError("nope")
        ''')
    proj.write("test_a.py", "import vornale as vor\n\ndef test_x(bad: vor.Fixture[int]):\n    pass\n")
    session = proj.session("conftest.py")
    with pytest.raises(FixtureSetupError) as caught:
        proj.run(session, "test_a.py", "test_x")
    assert str(caught.value) == "fixture 'bad' failed during set-up: KeyError: 'nope'"
    assert caught.value.fixture == "bad" and isinstance(caught.value.__cause__, KeyError)
    assert session.conftest_modules[0].LOG == ["good down"]


def test_async_fixtures_share_one_loop_across_tests(proj):
    proj.write("conftest.py", '''
        import asyncio
        import vornale as vor
        LOG = []

        @vor.fixture(lifetime="module")
        async def loop_id() -> int:
            LOG.append("up")
            yield id(asyncio.get_running_loop())
            LOG.append("down")
        ''')
    proj.write("test_a.py", '''
        import asyncio
        import vornale as vor

        async def test_same_loop(loop_id: vor.Fixture[int]):
            return loop_id == id(asyncio.get_running_loop())
        ''')
    session = proj.session("conftest.py")
    assert proj.run(session, "test_a.py", "test_same_loop")[0] is True
    assert proj.run(session, "test_a.py", "test_same_loop")[0] is True
    session.end_module(proj.path("test_a.py"))
    assert session.conftest_modules[0].LOG == ["up", "down"]
    session.end_process()


def test_resolution_precedence(proj):
    for where in ("conftest.py", "a/conftest.py", "a/b/conftest.py"):
        proj.write(where, f"import vornale as vor\n\n@vor.fixture\ndef where() -> str:\n    return {where!r}\n")
    test = "import vornale as vor\n\ndef test_w(where: vor.Fixture[str]):\n    return where\n"
    proj.write("test_top.py", test)
    proj.write("a/test_mid.py", test)
    proj.write("a/b/test_deep.py", test)
    proj.write("a/b/test_own.py", test + "\n@vor.fixture\ndef where() -> str:\n    return 'module'\n")
    proj.write("a/b/c/test_below.py", test)
    session = proj.session("conftest.py", "a/conftest.py", "a/b/conftest.py")
    cases = {"test_top.py": "conftest.py", "a/test_mid.py": "a/conftest.py", "a/b/test_deep.py": "a/b/conftest.py",
             "a/b/test_own.py": "module", "a/b/c/test_below.py": "a/b/conftest.py"}
    for module, expected in cases.items():
        proj.collect(session, module)
        assert proj.run(session, module, "test_w")[0] == expected, module


def test_override_may_build_on_the_fixture_it_hides(proj):
    proj.write("conftest.py", "import vornale as vor\n\n@vor.fixture\ndef n() -> int:\n    return 1\n")
    proj.write("sub/conftest.py", "import vornale as vor\n\n@vor.fixture\ndef n(n: vor.Fixture[int]) -> int:\n"
                                  "    return n + 10\n")
    proj.write("sub/test_a.py", "import vornale as vor\n\ndef test_n(n: vor.Fixture[int]):\n    return n\n")
    session = proj.session("conftest.py", "sub/conftest.py")
    assert proj.run(session, "sub/test_a.py", "test_n")[0] == 11


def test_requests_resolve_by_name_never_by_type(proj):
    proj.write("models.py", "class Db:\n    pass\n")
    proj.write("conftest.py", '''
        import vornale as vor
        from models import Db

        @vor.fixture
        def database() -> Db:
            return Db()

        @vor.fixture
        def port() -> int:
            return 5432
        ''')
    proj.write("test_a.py", '''
        import vornale as vor
        from models import Db

        def test_t(database: vor.Fixture[Db], p: vor.Fixture["port"]):
            return type(database).__name__, p

        def test_typo(databse: vor.Fixture[Db]):
            pass
        ''')
    session = proj.session("conftest.py")
    items, _ = proj.collect(session, "test_a.py")
    assert [i.fixture_deps for i in items] == [[("database", "database"), ("port", "p")], [("databse", "databse")]]
    assert [getattr(a, "__name__", a) for a in items[0].arranged] == ["Db", "port"]
    assert proj.run(session, "test_a.py", "test_t")[0] == ("Db", 5432)
    node = f"{proj.path('test_a.py')}::test_typo"
    record = {"node_id": node, "fixture_names": ["databse"], "fixref_names": [], "fixture_deps": [("databse", "databse")]}
    assert session.validate_fixture_names([record]) == [(node, "databse")]


def test_validate_and_unused_answer_tuples(proj):
    proj.write("conftest.py", '''
        import vornale as vor

        @vor.fixture
        def db() -> int:
            return 1

        @vor.fixture
        def spare() -> int:
            return 2

        @vor.fixture(autouse=True)
        def auto() -> None:
            return None
        ''')
    proj.write("sub/conftest.py", "import vornale as vor\n\n@vor.fixture\ndef local() -> int:\n    return 3\n")
    session = proj.session("conftest.py", "sub/conftest.py")
    top = proj.path("test_a.py")
    records = [
        {"node_id": f"{top}::test_x", "fixture_names": ["db", "dbb"], "fixref_names": ["nope"], "fixture_deps": []},
        {"node_id": f"{top}::test_y", "fixture_names": ["local"], "fixref_names": [], "fixture_deps": []},
        {"node_id": f"{proj.path('sub/test_b.py')}::test_z ", "fixture_names": ["local"], "fixref_names": [],
         "fixture_deps": []},
    ]
    answer = session.validate_fixture_names(records)
    assert answer == [(f"{top}::test_x", "dbb"), (f"{top}::test_x", "nope"), (f"{top}::test_y", "local")]
    assert all(type(pair) is tuple for pair in answer)
    assert session.validate_fixture_names([]) == []
    unused = session.find_unused_fixtures([{"fixture_names": ["db"]}])
    assert unused == [(f"{proj.path('conftest.py')}::spare", "spare"), (f"{proj.path('sub/conftest.py')}::local", "local")]
    assert all(type(pair) is tuple for pair in unused)


def test_validation_imports_a_cached_module_that_defines_its_own_fixtures(proj):
    # The core may take a module's items from its cache without importing it; a fixture the module
    # defines itself must still be found.
    proj.write("test_a.py", "import vornale as vor\n\n@vor.fixture\ndef own() -> int:\n    return 1\n\n"
                            "def test_x(own: vor.Fixture[int]):\n    return own\n")
    session = proj.session()
    record = {"node_id": f"{proj.path('test_a.py')}::test_x", "fixture_names": ["own"], "fixref_names": [],
              "fixture_deps": [("own", "own")]}
    assert session.validate_fixture_names([record]) == []
    assert proj.run(session, "test_a.py", "test_x")[0] == 1


def test_name_queries(proj):
    proj.write("conftest.py", '''
        import vornale as vor

        @vor.fixture(shared=True)
        def pool() -> int:
            return 1

        @vor.fixture(lifetime="process")
        def server() -> int:
            return 2

        @vor.fixture(lifetime="package")
        def pkg() -> int:
            return 3
        ''')
    session = proj.session("conftest.py")
    assert session.shared_fixture_names() == ["pool"]
    assert session.shared_fixture_groups() == [["pool"]]
    assert session.process_lifetime_fixture_names() == ["server"]
    assert session.registry.module_source_declarations(proj.path("conftest.py")) == [
        ("pool", "task", 4), ("server", "process", 8), ("pkg", "package", 12)]
    assert session.registry.module_source_declarations("/elsewhere/__fixtures__.py") == []
    [warning] = session.diagnostics
    assert (warning.severity, warning.context, warning.file, warning.lineno) == (
        "warning", "fixture registration", proj.path("conftest.py"), 12)
    assert warning.message.startswith("fixture 'pkg' in ") and "lifetime=\"package\" in a conftest file" in warning.message
    session.record_plugin_anchor("/plug")
    session.record_plugin_anchor("/plug")
    assert session.plugin_anchor_dirs() == ["/plug"]


def test_tmp_dir_is_removed_unless_kept(proj):
    proj.write("test_a.py", "import vornale as vor\n\ndef test_t(tmp_dir: vor.Fixture[vor.TempDir]):\n"
                            "    (tmp_dir / 'f').write_text('x')\n    return tmp_dir.path\n")
    session = proj.session()
    for keep, failed, kept in [("cleanup", True, False), ("failed", False, False), ("failed", True, True),
                               ("always", False, True)]:
        target = __import__("vornale._bridge.importer", fromlist=["x"]).resolve_test(
            session, proj.path("test_a.py"), "test_t", None)
        ctx = session.new_test(target, "n")
        path = target.func(**ctx.setup())
        session.finish_test(ctx, failed=failed, keep_tmp=keep)
        assert path.exists() is kept, (keep, failed)
