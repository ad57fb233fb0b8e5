"""Plugins, plugin configuration, async backends, coverage and the query records."""

from __future__ import annotations

import dataclasses
import subprocess
import sys
import textwrap

import pytest

from vornale._bridge import _async_backend, _coverage, _plugin_config, fixture_lister, plugin_loader, query_bridge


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
