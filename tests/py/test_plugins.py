"""Plugins end to end: their command-line options, settings, fixtures and failures."""

from __future__ import annotations

import json
import os

from pathlib import Path

import pytest

PROJECTS = Path(__file__).parent / "projects"
run_vornale = None


@pytest.fixture(autouse=True)
def _runner(cli):
    """The shared command-line runner, taken from the `cli` fixture."""
    global run_vornale
    run_vornale = cli


def plugin_env(root, **extra: str) -> dict[str, str]:
    env = {"PYTHONPATH": str(root) + os.pathsep + os.environ.get("PYTHONPATH", "")}
    env.update(extra)
    return env


def seen(root) -> dict:
    return json.loads((root / "seen.json").read_text(encoding="utf-8"))


@pytest.mark.parametrize(
    "args, env, settings, cli_values",
    [
        # The first parse fails on the plugin flag; the second pass reads it and runs the rest.
        (["run", "--p-level", "3", "tests"], {}, {"greeting": "hello", "level": 3}, {"level": 3}),
        (["run", "-L", "7", "--p-fast", "tests"], {}, {"greeting": "hello", "level": 7, "fast": True},
         {"level": 7, "fast": True}),
        (["run", "--p-fast=false", "--p-ratio=1e3", "tests"], {}, {"greeting": "hello", "level": 1, "fast": False,
                                                                   "ratio": 1000.0},
         {"fast": False, "ratio": 1000.0}),
        # A malformed number is dropped: the configured value stands.
        (["run", "--p-level=1_000", "tests"], {}, {"greeting": "hello", "level": 1}, {}),
        # Environment-bound option, with and without a typed plugin flag, and for an implied `run`.
        (["run", "tests"], {"SAMPLE_LABEL": "nightly"}, {"greeting": "hello", "level": 1, "label": "nightly"},
         {"label": "nightly"}),
        (["tests"], {"SAMPLE_LABEL": "nightly"}, {"greeting": "hello", "level": 1, "label": "nightly"},
         {"label": "nightly"}),
        (["run", "--p-level", "2", "tests"], {"SAMPLE_LABEL": "x"}, {"greeting": "hello", "level": 2, "label": "x"},
         {"level": 2, "label": "x"}),
        (["run", "--p-label", "cli", "tests"], {"SAMPLE_LABEL": "env"}, {"greeting": "hello", "level": 1,
                                                                          "label": "cli"}, {"label": "cli"}),
    ],
)
def test_plugin_values_reach_the_plugin(project, args, env, settings, cli_values):
    root = project("plugin_basic")
    result = run_vornale(*args, cwd=root, env=plugin_env(root, **env))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
    assert seen(root) == {"settings": settings, "cli_values": cli_values}


def test_plugin_fixture_is_usable(project):
    root = project("plugin_basic")
    result = run_vornale("run", "-v", "tests", cwd=root, env=plugin_env(root))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "test_plugin_fixture" in result.stdout and "1 passed" in result.stdout


@pytest.mark.parametrize("args", [["run", "--help"], ["--help"]])
def test_help_lists_plugin_options(project, args):
    root = project("plugin_basic")
    result = run_vornale(*args, cwd=root, env=plugin_env(root))
    assert result.returncode == 0, result.stderr
    for text in ("--p-level", "--p-fast", "--p-label", "how deep to go", "-L"):
        assert text in result.stdout


def test_help_without_plugins_is_the_subcommand_help(project):
    root = project("plugin_conflict")
    (root / "pyproject.toml").write_text('[tool.vornale]\ntestpaths = ["tests"]\n')
    result = run_vornale("run", "--help", cwd=root)
    assert result.returncode == 0
    assert "--p-level" not in result.stdout and "--same-depth" not in result.stdout


def test_unknown_option_is_still_an_error(project):
    root = project("plugin_basic")
    result = run_vornale("run", "--p-nope", "3", "tests", cwd=root, env=plugin_env(root))
    assert result.returncode == 4
    assert "--p-nope" in result.stderr


def test_two_plugins_with_one_prefix(project):
    root = project("plugin_conflict")
    for args in (["run", "tests"], ["run", "--same-depth", "2", "tests"], ["run", "--help"]):
        result = run_vornale(*args, cwd=root, env=plugin_env(root))
        assert result.returncode == 4, args
        assert result.stderr == "error: plugin CLI prefix conflict: plugins 'plug_a' and 'plug_b' both use prefix 'same'\n"


def test_plugin_flag_colliding_with_a_builtin_is_refused(project):
    root = project("plugin_conflict")
    (root / "pyproject.toml").write_text('[tool.vornale]\ntestpaths = ["tests"]\nplugins = ["plug_a"]\n')
    (root / "plug_a" / "__init__.py").write_text(
        "import dataclasses\nfrom vornale._bridge._plugin_config import Cli, CliExtension\n\n"
        "@dataclasses.dataclass\nclass Config:\n"
        "    fail: int = dataclasses.field(default=1, metadata={'source': Cli('x', short='x')})\n\n"
        "vornale_cli_extension = CliExtension(prefix='p', config_type=Config)\n")
    result = run_vornale("run", "tests", cwd=root, env=plugin_env(root))
    assert result.returncode == 4
    assert result.stderr == ("error: plugin CLI flag conflict: plugin 'plug_a' and a built-in option both use flag "
                             "'-x'\n")


def test_plugin_raising_during_discovery_is_the_exception_of_run(project):
    root = project("plugin_broken")
    result = run_vornale("run", "tests", cwd=root, env=plugin_env(root))
    assert result.returncode != 0
    assert "TypeError" in result.stderr and "plugin config_type must be a dataclass" in result.stderr
    assert "passed" not in result.stdout


def test_plugin_failing_to_import_fails_loading(project):
    root = project("plugin_broken")
    (root / "brokenplug" / "__init__.py").write_text("raise RuntimeError('boom at import')\n")
    result = run_vornale("run", "tests", cwd=root, env=plugin_env(root))
    assert result.returncode != 0
    assert "Plugin loading failed: RuntimeError: boom at import" in result.stdout + result.stderr


def test_plugin_reporter_receives_the_run(project):
    root = project("plugin_basic")
    result = run_vornale("run", "tests", cwd=root, env=plugin_env(root))
    assert result.returncode == 0, result.stdout + result.stderr
    lines = (root / "events.txt").read_text(encoding="utf-8").splitlines()
    assert lines[0].startswith("started ") and lines[0].endswith("test_uses_plugin.py::test_plugin_fixture")
    assert lines[1].startswith("completed ") and lines[1].split()[-1].lower().startswith("pass")
    assert lines[2] == "finish 0 False"
