"""Plugins, plugin configuration, async backends, coverage and the query records."""

from __future__ import annotations

import dataclasses
import subprocess
import sys
import textwrap

import pytest

from vornale._bridge import (_async_backend, _coverage, _plugin_config, conftest_loader, fixture_lister, plugin_loader,
                             query_bridge)


@pytest.fixture
def plugin(proj):
    proj.write("vplug_demo/__init__.py", '''
        from vornale._bridge._plugin_config import Both, Cli, CliExtension, Conf
        import dataclasses

        class Reporter:
            def __init__(self, settings):
                self.settings = settings

        class Backend:
            name = "fake"

        def vornale_reporters(settings):
            return [Reporter(settings)]

        def vornale_activate(settings, cli_values):
            return [Reporter({"activated": settings, "cli": cli_values})]

        vornale_async_backends = {"fake": Backend}
        vornale_protocols = ["reporter", "fixtures"]
        vornale_autouse = ["audit"]
        ''')
    proj.write("vplug_demo/__fixtures__.py", "import vornale as vor\n\n@vor.fixture\ndef audit() -> None:\n    return None\n")
    proj.write("vplug_plain.py", "X = 1\n")
    sys.path.insert(0, str(proj.root))
    yield proj
    sys.path.remove(str(proj.root))
    for name in ("vplug_demo", "vplug_plain"):
        sys.modules.pop(name, None)


def test_load_and_activate_plugins(plugin):
    registry = plugin_loader.load_plugins(["vplug_demo", "vplug_plain"], {"vplug_demo": {"level": 2}})
    assert [r.settings for r in registry.reporters] == [{"level": 2}]
    registry = plugin_loader.activate_deferred_plugins(registry, '{"vplug_demo": {"level": 3}}', '{"vplug_demo": {"x": true}}')
    assert registry.reporters[1].settings == {"activated": {"level": 3}, "cli": {"x": True}}
    backend = _async_backend.resolve_backend("fake", registry)
    assert type(backend).__name__ == "Backend"
    assert query_bridge.plugin_entries(registry) == [{"name": "vplug_demo", "protocol": "reporter,fixtures"},
                                                     {"name": "vplug_plain", "protocol": ""}]


def test_unknown_plugin_and_backend_errors(plugin):
    with pytest.raises(ModuleNotFoundError, match="No module named 'nope_plugin'"):
        plugin_loader.load_plugins(["nope_plugin"], {})
    with pytest.raises(ValueError, match="^unknown async backend 'trio'$"):
        _async_backend.resolve_backend("trio", plugin_loader.load_plugins([], {}))
    assert isinstance(_async_backend.resolve_backend("asyncio", object()), _async_backend.AsyncioBackend)


def test_fixture_homes_only_for_plugins_that_ship_one(plugin):
    homes = list(plugin_loader.plugin_fixture_homes(activated_modules=["vplug_demo", "vplug_plain"],
                                                    plugin_settings={"vplug_demo": {"namespace": "demo"}}))
    assert [(h.plugin_module, h.anchor_dir, h.namespace, h.autouse) for h in homes] == [
        ("vplug_demo", plugin.path("vplug_demo"), "demo", ["audit"])]


def test_asyncio_backend_time_out_and_reuse():
    backend = _async_backend.AsyncioBackend()

    async def slow():
        import asyncio
        await asyncio.sleep(5)

    async def fail():
        raise TimeoutError("own")

    with pytest.raises(_async_backend.AsyncTimeout):
        backend.run(slow(), 0.05)
    with pytest.raises(TimeoutError, match="own"):  # the test's own TimeoutError is not a time-out
        backend.run(fail(), 5)
    backend.close()
    assert backend.run(_value(3)) == 3
    backend.close()


async def _value(x):
    return x


def test_introspect_config():
    @dataclasses.dataclass
    class Config:
        max_retries: int = dataclasses.field(default=3, metadata={"source": _plugin_config.Cli("retries", short="r")})
        path: str = dataclasses.field(default="out.json", metadata={"source": _plugin_config.Both("where", env="P")})
        token: str = ""
        needed: float = dataclasses.field(default_factory=lambda: 1.5)

    fields = _plugin_config.introspect_config(Config)
    assert [(f.name, type(f.source).__name__, f.python_type.__name__, f.default) for f in fields] == [
        ("max_retries", "Cli", "int", 3), ("path", "Both", "str", "out.json"), ("token", "Conf", "str", ""),
        ("needed", "Conf", "float", 1.5)]

    @dataclasses.dataclass
    class Required:
        flag: bool = dataclasses.field(metadata={"source": _plugin_config.Cli("on")})

    [field] = _plugin_config.introspect_config(Required)
    assert field.default is dataclasses.MISSING
    assert _plugin_config.introspect_config(None) == []


def test_report_formats():
    assert _coverage.CovReportFormat("json") is _coverage.CovReportFormat.JSON
    with pytest.raises(ValueError):
        _coverage.CovReportFormat("pdf")


def test_coverage_measures_project_files(tmp_path):
    (tmp_path / "lib.py").write_text("def f(x):\n    if x:\n        return 1\n    return 2\n")
    script = textwrap.dedent('''
        from vornale._bridge import _coverage
        provider = _coverage.resolve_provider_standalone()
        provider.start()
        import lib
        lib.f(True)
        provider.stop()
        provider.report(fmt=_coverage.CovReportFormat("term"))
        ''')
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                            env={"PYTHONPATH": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert result.returncode == 0, result.stderr
    assert "lib.py" in result.stdout and "75%" in result.stdout


def test_fixture_records_and_tree(proj):
    proj.write("conftest.py", '''
        import vornale as vor

        class Db:
            pass

        @vor.fixture(lifetime="process")
        def db() -> Db:
            """The database."""
            return Db()

        @vor.fixture(shared=True, autouse=True)
        async def pool(db: vor.Fixture[Db]) -> int:
            return 1
        ''')
    proj.write("test_a.py", "import vornale as vor\n\n@vor.mark.parametrize(x=[1, 2])\n"
                            "def test_x(x, pool: vor.Fixture[int]):\n    pass\n")
    session = proj.session("conftest.py")
    entries = {e["name"]: e for e in query_bridge.fixture_entries(session._registry)}
    assert entries["pool"] == {"name": "pool", "source": proj.path('conftest.py'), "description": "",
                               "shared": "true", "autouse": "true", "async": "true", "uses": "db", "scope": "task",
                               "type": "int"}
    assert entries["db"]["description"] == "The database." and entries["tmp_dir"]["source"] == "vornale (built-in)"
    assert all(type(k) is str and type(v) is str for e in entries.values() for k, v in e.items())
    deps = query_bridge.test_fixture_deps([proj.path("test_a.py"), proj.path("missing.py")], session)
    assert deps == [{"test_node_id": f"{proj.path('test_a.py')}::test_x", "fixture_names": "db,pool",
                     "source": proj.path("test_a.py"), "mark": "", "async": "false"}]
    tree = fixture_lister.tree_fixtures_from_registry(session._registry, verbosity=2, pattern=None, use_color=False)
    assert tree.splitlines() == [
        "built-in",
        "└── tmp_dir [test] -> TempDir",
        "    A fresh temporary directory for the test, removed afterwards unless --keep-tmp keeps it.",
        proj.path("conftest.py"),
        "├── db [process] -> Db",
        "│   The database.",
        f"│   defined at {proj.path('conftest.py')}:7",
        "└── pool [task] -> int (autouse, shared, async)",
        "    uses: db",
        f"    defined at {proj.path('conftest.py')}:12",
    ]
    assert fixture_lister.tree_fixtures_from_registry(session._registry, verbosity=0, pattern="zz*",
                                                      use_color=False) == "error: no fixture matches 'zz*'"
    coloured = fixture_lister.tree_fixtures_from_registry(session._registry, verbosity=0, pattern="d*", use_color=True)
    assert "\x1b[36mdb\x1b[0m" in coloured


def test_queries_also_list_fixture_homes_collection_has_not_registered(proj):
    proj.write("tests/db/__fixtures__.py", "import vornale as vor\n\n@vor.fixture(lifetime='package')\n"
                                           "def conn() -> str:\n    return 'c'\n")
    proj.write("tests/broken/__fixtures__.py", "raise RuntimeError('no')\n")
    proj.write(".hidden/__fixtures__.py", "import vornale as vor\n\n@vor.fixture\ndef secret() -> int:\n    return 1\n")
    session = proj.session()
    names = [e["name"] for e in query_bridge.fixture_entries(session._registry)]
    assert names == ["tmp_dir", "conn"]
    assert session.registry.module_source_declarations(proj.path("tests/db/__fixtures__.py")) == [("conn", "package", 4)]
    tree = fixture_lister.tree_fixtures_from_registry(session._registry, verbosity=0, pattern=None, use_color=False)
    assert "conn [package] -> str" in tree


def test_fixture_links_tell_what_the_per_test_records_tell(proj):
    """The inspector's runs of tests per file carry, for every test, the fixtures its own record names:
    tests that look alike but ask for different fixtures are told apart, and a file that fails is
    noted with the same error."""
    proj.write("conftest.py", '''
        import vornale as vor

        @vor.fixture
        def db() -> int:
            return 1

        @vor.fixture
        def other(db: vor.Fixture[int]) -> int:
            return db

        @vor.fixture(autouse=True)
        def audit() -> None:
            return None
        ''')
    proj.write("test_shapes.py", '''
        import functools
        import vornale as vor

        def test_plain(db: vor.Fixture[int]):
            pass

        def test_plain_again(db: vor.Fixture[int]):
            pass

        def test_by_name(x: vor.Fixture["db"]):
            pass

        def test_same_parameter_other_fixture(x: vor.Fixture["other"]):
            pass

        def test_default_is_no_fixture(db: vor.Fixture[int], n=3):
            pass

        def test_keyword_only(*, other: vor.Fixture[int]):
            pass

        def test_nothing():
            pass

        def _wrap(fn):
            @functools.wraps(fn)
            def inner(*args, **kwargs):
                return fn(*args, **kwargs)
            return inner

        @_wrap
        def test_wrapped(other: vor.Fixture[int]):
            pass

        @vor.mark.slow
        def test_marked(db: vor.Fixture[int]):
            pass

        @vor.mark.parametrize(v=[1, 2])
        def test_cases(v, other: vor.Fixture[int]):
            pass

        class TestA:
            F = vor.Fixture["db"]

            def test_m(self, x: F):
                pass

            @staticmethod
            def test_static(x: vor.Fixture["other"]):
                pass

        class TestB:
            F = vor.Fixture["other"]

            def test_m(self, x: F):
                pass

        def test_plain_last(db: vor.Fixture[int]):
            pass

        def _asks_for_other(fn):
            fn.__annotations__["x"] = vor.Fixture["other"]
            return fn

        @_asks_for_other
        def test_edited_in_place(x: vor.Fixture["db"]):
            pass
        ''')
    # No class: this module is walked by the extension, which asks Python once per signature.
    proj.write("test_functions.py", '''
        import functools
        import vornale as vor

        def _asks_for_other(fn):
            fn.__annotations__["x"] = vor.Fixture["other"]
            return fn

        def test_first(x: vor.Fixture["db"]):
            pass

        @_asks_for_other
        def test_edited(x: vor.Fixture["db"]):
            pass

        def test_after_edited(x: vor.Fixture["db"]):
            pass

        def test_other_text(x: vor.Fixture["other"]):
            pass

        @vor.mark.slow
        def test_marked(x: vor.Fixture["db"]):
            pass

        @functools.wraps(test_other_text)
        def test_wraps_other(x: vor.Fixture["db"]):
            pass

        @vor.mark.parametrize(v=[1, 2])
        def test_cases(v, x: vor.Fixture["db"]):
            pass

        def test_positional_only(x: vor.Fixture["other"], /):
            pass

        def test_keyword_default(*, x: vor.Fixture["db"] = None):
            pass

        def test_keyword_needed(*, x: vor.Fixture["db"]):
            pass

        def test_union(x: vor.Fixture["db"], n: int | None = None):
            pass

        def test_union_again(x: vor.Fixture["other"], n: int | None = None):
            pass

        def test_undefined(x: vor.Fixture[Undefined]):
            pass

        def test_undefined_again(x: vor.Fixture[Undefined]):
            pass

        def test_nothing() -> vor.Fixture["other"]:
            pass

        test_alias = test_other_text

        F = vor.Fixture["db"]

        def test_late_name(x: F):
            pass

        F = vor.Fixture["other"]

        def test_late_name_again(x: F):
            pass

        def test_after_all(x: vor.Fixture["db"]):
            pass
        ''')
    proj.write("test_postponed.py", '''
        from __future__ import annotations
        import vornale as vor

        def test_one(db: vor.Fixture[int]):
            pass

        def test_two(x: vor.Fixture["other"]):
            pass
        ''')
    # The second test differs from the first only by its parameter's missing default.
    proj.write("test_bad.py", "import vornale as vor\n\ndef test_ok(db: vor.Fixture[int], value=1):\n    pass\n\n"
                              "def test_plain_parameter(db: vor.Fixture[int], value):\n    pass\n")
    paths = [proj.path(name) for name in ("test_shapes.py", "test_functions.py", "test_postponed.py", "test_bad.py")]

    def lenient_session():
        return conftest_loader.create_session([proj.path("conftest.py")], rootdir=str(proj.root), keep_going=True)[0]

    per_test = lenient_session()
    records = query_bridge.test_fixture_deps(paths, per_test)
    linked = lenient_session()
    runs = query_bridge.test_fixture_links(paths, linked)
    expanded = [(f"{run['source']}::{name}", run["fixture_names"]) for run in runs for name in run["tests"].split("\n")]
    assert expanded == [(r["test_node_id"], r["fixture_names"]) for r in records]
    shapes, postponed = proj.path("test_shapes.py"), proj.path("test_postponed.py")
    uses = dict(expanded)
    for test, fixtures in [("test_plain", "audit,db"), ("test_by_name", "audit,db"),
                           ("test_same_parameter_other_fixture", "audit,db,other"),
                           ("test_default_is_no_fixture", "audit,db"), ("test_keyword_only", "audit,db,other"),
                           ("test_nothing", "audit"), ("test_wrapped", "audit,db,other"), ("test_marked", "audit,db"),
                           ("test_cases", "audit,db,other"), ("TestA::test_m", "audit,db"),
                           ("TestA::test_static", "audit,db,other"), ("TestB::test_m", "audit,db,other"),
                           ("test_edited_in_place", "audit,db,other")]:
        assert uses[f"{shapes}::{test}"] == fixtures, test
    functions = proj.path("test_functions.py")
    for test, fixtures in [("test_first", "audit,db"), ("test_edited", "audit,db,other"),
                           ("test_after_edited", "audit,db"), ("test_other_text", "audit,db,other"),
                           ("test_marked", "audit,db"), ("test_wraps_other", "audit,db,other"),
                           ("test_cases", "audit,db"), ("test_positional_only", "audit"),
                           ("test_keyword_default", "audit,db"), ("test_keyword_needed", "audit,db"),
                           ("test_union_again", "audit,db,other"), ("test_nothing", "audit"),
                           ("test_alias", "audit,db,other"), ("test_late_name", "audit,db,other"),
                           ("test_late_name_again", "audit,db,other"), ("test_after_all", "audit,db")]:
        assert uses[f"{functions}::{test}"] == fixtures, test
    assert uses[f"{postponed}::test_one"] == "audit,db" and uses[f"{postponed}::test_two"] == "audit,db,other"
    # Consecutive tests that use the same fixtures share one record; the order of the file is kept.
    assert [run["tests"].split("\n") for run in runs if run["source"] == shapes][:2] == [
        ["test_plain", "test_plain_again", "test_by_name"], ["test_same_parameter_other_fixture"]]
    assert linked.load_errors == per_test.load_errors
    assert [path for path, _error in linked.load_errors] == [proj.path("test_bad.py")]
    assert "'value'" in linked.load_errors[0][1]


def test_the_extension_asks_once_per_signature_and_leaves_classes_to_python():
    """A module's plain test functions written alike cost one question; a function carrying a telling
    attribute is asked about every time; a module with a test class is not walked."""
    import _vornale

    namespace = {"__name__": "walked"}
    exec(compile(textwrap.dedent('''
        import vornale as vor

        def test_a(db: vor.Fixture[int]):
            pass

        def test_b(db: vor.Fixture[int]):
            pass

        def test_c(other: vor.Fixture[int]):
            pass

        def test_d(db: vor.Fixture[int]):
            pass

        def test_e(db: vor.Fixture[int]):
            pass

        test_e.telling = True

        def helper(db: vor.Fixture[int]):
            pass
        '''), "walked.py", "exec"), namespace)
    namespace["test_imported"] = textwrap.dedent  # a function of another module
    asked = []

    def answer(name, function, keyed):
        asked.append((name, keyed))
        return "db" if "db" in function.__code__.co_varnames else "other"

    runs = _vornale.test_link_runs(namespace, "walked", answer, ("telling",))
    assert runs == [("test_a\ntest_b", "db"), ("test_c", "other"), ("test_d\ntest_e", "db")]
    assert asked == [("test_a", True), ("test_c", True), ("test_e", False)]
    namespace["TestThings"] = type("TestThings", (), {"__module__": "walked"})
    assert _vornale.test_link_runs(namespace, "walked", answer, ()) is None
