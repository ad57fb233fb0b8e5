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


@pytest.mark.parametrize(
    ("plugin_code", "stderr"),
    [
        (None, "error: TypeError: plugin config_type must be a dataclass, got <class 'brokenplug.NotADataclass'>\n"),
        ("class Extension:\n    config_type = None\n    @property\n    def prefix(self):\n"
         "        raise RuntimeError('options unavailable')\n\nvornale_cli_extension = Extension()\n",
         "error: RuntimeError: options unavailable\n"),
    ],
)
@pytest.mark.parametrize("args", [["run", "tests"], ["run", "--b-level", "2", "tests"], ["--help"]])
def test_plugin_error_while_reading_options_is_one_line(project, plugin_code, stderr, args):
    root = project("plugin_broken")
    if plugin_code is not None:
        (root / "brokenplug" / "__init__.py").write_text(plugin_code)
    result = run_vornale(*args, cwd=root, env=plugin_env(root))
    assert (result.returncode, result.stderr) == (4, stderr)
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


@pytest.mark.parametrize("where", [".", "tests"])
@pytest.mark.parametrize("home", [".", "tests"])
def test_plugin_inside_the_project_needs_no_pythonpath(project, where, home):
    root = project("plugin_basic")
    if home != ".":
        (root / "sampleplug").rename(root / home / "sampleplug")
    cwd = root / where
    target = "tests" if where == "." else "."
    result = run_vornale("run", "--p-level", "3", target, cwd=cwd)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
    assert json.loads((cwd / "seen.json").read_text(encoding="utf-8"))["cli_values"] == {"level": 3}
    # A bare invocation goes through the second pass as well.
    (cwd / "seen.json").unlink()
    assert run_vornale("-L", "4", cwd=cwd).returncode == 0
    assert json.loads((cwd / "seen.json").read_text(encoding="utf-8"))["cli_values"] == {"level": 4}
    for args in (["run", "--help"], ["--help"]):
        shown = run_vornale(*args, cwd=cwd)
        assert shown.returncode == 0 and "--p-level" in shown.stdout, args


@pytest.mark.parametrize(
    ("args", "stdout_start"),
    [
        (["env", "--p-level", "3"], "vornale: "),
        (["completions", "bash", "--p-fast"], "_vornale() {"),
        (["--p-fast", "env"], "vornale: "),
    ],
)
def test_subcommands_without_pipeline_accept_plugin_options(project, args, stdout_start):
    root = project("plugin_basic")
    result = run_vornale(*args, cwd=root)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(stdout_start)


def test_inspect_with_a_plugin_option_reaches_the_inspector(project):
    root = project("plugin_basic")
    # Output is captured, so the inspector itself refuses: the command got that far. Repeated,
    # because a loader thread left running once made the refusal abort the process now and then.
    for _ in range(5):
        result = run_vornale("inspect", "--p-level", "3", cwd=root)
        assert result.returncode == 1
        assert result.stderr == ("error: vornale inspect needs an interactive terminal, but stdout is redirected. "
                                 "Run it directly in a terminal, or use `vornale query` for output you can pipe.\n")
