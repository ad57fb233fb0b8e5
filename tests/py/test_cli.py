"""The command line end to end: exit statuses and the exact texts on each stream."""

from __future__ import annotations

import shutil
import subprocess
import sys

import pytest


MORE = "\n\nFor more information, try '--help'.\n"
MISSING = "\nA path that does not exist is a usage error, not an empty run.\nNothing ran. See docs/user/reference/exit-codes.md.\n"


@pytest.mark.parametrize(
    ("args", "status", "stdout", "stderr"),
    [
        (["--version"], 0, "vornale 4.0.0\n", ""),
        (["-V"], 0, "vornale 4.0.0\n", ""),
        (
            ["run", "--tb", "Detail"],
            4,
            "",
            "error: invalid value 'Detail' for '--tb <TB>'\n  [possible values: detail, line, no]\n\n"
            "  tip: a similar value exists: 'detail'" + MORE,
        ),
        (
            ["run", "--color", "AUTO"],
            4,
            "",
            "error: invalid value 'AUTO' for '--color <COLOR>'\n  [possible values: auto, always, never]" + MORE,
        ),
        (
            ["run", "--workers=0"],
            4,
            "",
            "error: invalid value '0' for '--workers <N>': worker count must be at least 1" + MORE,
        ),
        (
            ["run", "-n", "-3"],
            4,
            "",
            "error: a value is required for '--workers <N>' but none was supplied" + MORE,
        ),
        (
            ["run", "--workers=-3"],
            4,
            "",
            "error: invalid value '-3' for '--workers <N>': expected \"auto\" or a positive integer, got \"-3\"" + MORE,
        ),
        (["-x", "--maxfail", "0"], 4, "",
         "error: -x and --maxfail both control when to stop after failures. Use one or the other.\n"),
        (["run", "--schedule", "random", "--serial"], 4, "",
         "error: --schedule controls parallel worker ordering, which has no effect with --serial.\n"),
        (["run", "--show-locals", "--tb", "line"], 4, "", "error: --show-locals requires --tb=detail.\n"),
        (["run", "--show-internals", "--tb=no"], 4, "", "error: --show-internals requires --tb=detail.\n"),
        (["run", "--cov-report", "html"], 4, "", "error: --cov-report requires --cov.\n"),
        (["run", "-v", "--verbose=full"], 4, "", "error: use -v/-vv or --verbose=LEVEL, not both.\n"),
        (["debug", "-vv", "--verbose"], 4, "", "error: use -v/-vv or --verbose=LEVEL, not both.\n"),
        (["run", "--strict", "off"], 4, "", "error: no such path\n  off\n" + MISSING + "Hint: write --strict=off\n"),
        (["run", "--keep-tmp", "always", "tests"], 4, "",
         "error: no such path\n  always\n" + MISSING + "Hint: write --keep-tmp=always\n"),
        (["--affected", "main"], 4, "", "error: no such path\n  main\n" + MISSING + "Hint: write --affected=main\n"),
        (["debug", "--verbose", "full", "--keep-tmp", "failed"], 4, "",
         "error: no such path\n  full\n  failed\n" + MISSING +
         "Hint: write --verbose=full\nHint: write --keep-tmp=failed\n"),
        # Only the word right after the flag is hinted at; after "--" no word is an option value.
        (["run", "--strict", "enforce", "nope"], 4, "",
         "error: no such path\n  enforce\n  nope\n" + MISSING + "Hint: write --strict=enforce\n"),
        (["run", "--", "--strict", "enforce"], 4, "", "error: no such path\n  --strict\n  enforce\n" + MISSING),
        (["run", "nope/a", "tests", "nope/b::test_x"], 4, "", "error: no such path\n  nope/a\n  nope/b\n" + MISSING),
    ],
)
def test_command_lines(cli, tmp_path, args, status, stdout, stderr):
    (tmp_path / "tests").mkdir()
    result = cli(*args, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize(
    ("args", "first_line"),
    [
        (["run", "-n", "4", "--serial"], "error: the argument '--serial' cannot be used with '--workers <N>'"),
        (["run", "--lf", "--ff"], "error: the argument '--ff' cannot be used with '--lf'"),
        (["run", "--tb", "line", "--tb", "no"], "error: the argument '--tb <TB>' cannot be used multiple times"),
        (["run", "--strict="], "error: a value is required for '--strict[=<MODE>]' but none was supplied"),
        (["query"], "error: the following required arguments were not provided:"),
        (["completions"], "error: the following required arguments were not provided:"),
        (["completions", "bsh"], "error: invalid value 'bsh' for '<SHELL>'"),
        (["run", "--no-use-gitignore"], "error: unexpected argument '--no-use-gitignore' found"),
        (["--bogus"], "error: unexpected argument '--bogus' found"),
        # A bare list that fails as `run` too: the `run` error is the one the user can act on.
        (["-n", "0"], "error: invalid value '0' for '--workers <N>': worker count must be at least 1"),
        (["--lf", "--ff"], "error: the argument '--ff' cannot be used with '--lf'"),
        (["--no-use-gitignore", "--tb", "wide"], "error: invalid value 'wide' for '--tb <TB>'"),
        (["env", "extra"], "error: unexpected argument 'extra' found"),
    ],
)
def test_parse_errors_exit_4(cli, tmp_path, args, first_line):
    result = cli(*args, cwd=tmp_path)
    assert result.returncode == 4
    assert result.stdout == ""
    assert result.stderr.splitlines()[0] == first_line
    assert result.stderr.endswith("For more information, try '--help'.\n")


def test_space_separated_value_that_is_a_path_is_a_path(cli, tmp_path):
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_a.py").write_text("def test_a():\n    pass\n")
    result = cli("run", "--strict", "tests", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "1 passed" in result.stdout and "Hint" not in result.stderr


def test_help_texts(cli, tmp_path):
    top = cli("--help", cwd=tmp_path)
    assert top.returncode == 0 and top.stderr == ""
    assert top.stdout.startswith("A fast Python test runner\n\nUsage: vornale [OPTIONS] [COMMAND]\n")
    commands = top.stdout.split("Commands:\n")[1].split("\n\n")[0]
    assert [line.split()[0] for line in commands.splitlines()] == ["run", "debug", "query", "inspect", "env",
                                                                      "completions", "help"]

    run_help = cli("run", "--help", cwd=tmp_path).stdout
    headings = [line for line in run_help.splitlines() if line.endswith(":") and not line.startswith(" ")]
    assert headings == ["Arguments:", "Options:", "Filtering:", "Output:", "Execution:", "Reports:"]

    query_help = cli("help", "query", cwd=tmp_path)
    assert query_help.returncode == 0
    assert query_help.stdout.endswith("  vornale query tests --count                Just the count\n")
    assert "  - plugins:  Registered plugins\n" in query_help.stdout


def test_env_banner_outside_any_project(cli, tmp_path):
    result = cli("env", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    lines = result.stdout.split("\n")
    assert lines[0] == "vornale: 4.0.0 (git: unknown)"
    assert lines[1] == "python: {}.{}.{}".format(*sys.version_info[:3])
    assert lines[2].startswith("gcc: ")
    assert lines[3].startswith("os: ") and lines[3].endswith(" x86_64")
    assert lines[4:] == [""]


SYNTAX_CHECKS = {"bash": ["bash", "-n"], "zsh": ["zsh", "-n"], "fish": ["fish", "--no-execute"]}


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish", "elvish", "powershell"])
def test_completion_scripts(cli, tmp_path, shell):
    result = cli("completions", shell, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    script = result.stdout
    for word in ("run", "query", "tb", "no-use-gitignore", "longest-first"):
        assert word in script, word
    check = SYNTAX_CHECKS.get(shell)
    if check is None:
        return
    if shutil.which(check[0]) is None:
        pytest.skip(f"{check[0]} is not installed")
    path = tmp_path / f"vornale.{shell}"
    path.write_text(script)
    checked = subprocess.run([*check, str(path)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr


def test_bash_completion_offers_values(cli, tmp_path):
    if shutil.which("bash") is None:
        pytest.skip("bash is not installed")
    script = cli("completions", "bash", cwd=tmp_path).stdout
    probe = (
        script
        + '\nCOMP_WORDS=(vornale run --tb ""); COMP_CWORD=3; _vornale; echo "${COMPREPLY[*]}"'
        + '\nCOMP_WORDS=(vornale q); COMP_CWORD=1; _vornale; echo "${COMPREPLY[*]}"'
    )
    out = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.splitlines() == ["detail line no", "query"]


def test_bare_invocation_and_retry_run(cli, tmp_path):
    (tmp_path / "tests").mkdir()
    assert cli(cwd=tmp_path).returncode != 4
    assert cli("tests", "-x", "--no-use-gitignore", cwd=tmp_path).returncode != 4
    # A path that does not parse as a subcommand is retried as `run`, so it is a missing path.
    result = cli("nowhere", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (4, "error: no such path\n  nowhere\n" + MISSING)



def test_zsh_completion_registers_itself(cli, tmp_path):
    if shutil.which("zsh") is None:
        pytest.skip("zsh is not installed")
    script = tmp_path / "_vornale"
    script.write_text(cli("completions", "zsh", cwd=tmp_path).stdout)
    probe = f"autoload -Uz compinit && compinit -u -d {tmp_path}/zcd; source {script}; print ${{_comps[vornale]}}"
    out = subprocess.run(["zsh", "-fc", probe], capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.strip() == "_vornale", out.stderr


# The module's functions are bound by CPython's own argument parser and say what went wrong in
# Python's words, never in the words of the language or API they are written in.
@pytest.mark.parametrize("call, message", [
    (lambda m: m.run("tests"), "run() argument 'args' must be a sequence of str, not a single str"),
    (lambda m: m.run(3), "run() argument 'args' must be a sequence of str, not int"),
    (lambda m: m.run(["run", 3]), "run() argument 'args' item 1 must be str, not int"),
    (lambda m: m.run(), "run() missing required argument 'args' (pos 1)"),
    (lambda m: m.run(["run"], extra=1), "run() takes at most 1 argument (2 given)"),
    (lambda m: m.rewrite_asserts(1, "f.py"), "rewrite_asserts() argument 1 must be str, not int"),
    (lambda m: m.rewrite_asserts("x", name="f.py"), "rewrite_asserts() missing required argument 'filename' (pos 2)"),
    (lambda m: m.trace("info", "m", None), "trace() argument 3 must be str, not None"),
])
def test_module_functions_bind_arguments_as_python_does(call, message):
    import _vornale

    with pytest.raises(TypeError) as caught:
        call(_vornale)
    assert str(caught.value) == message
