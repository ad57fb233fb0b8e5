"""The completion scripts in the shells themselves: bash, zsh and fish run in a tmux pane, load the
script `vornale completions SHELL` prints, and complete what a user types. A shell that is not
installed is skipped."""

from __future__ import annotations

import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest
from tmux_pane import TmuxPane

BIN = Path(sys.executable).parent
VORNALE = BIN / "vornale"

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


class Pane(TmuxPane):
    """An interactive shell in a pane of its own, with nothing of this environment but `env`."""

    def __init__(self, cwd: Path, argv: list[str], env: dict[str, str]) -> None:
        command = " ".join(["env", "-i", *(f"{k}={shlex.quote(v)}" for k, v in env.items()), *map(shlex.quote, argv)])
        super().__init__("complete", cwd, [command], 160, 40)

    def wait(self, check, what: str, timeout: float = 15) -> str:
        return self.wait_until(check, what, timeout)

    def reset(self) -> None:
        """Drops the line being written and clears the screen, then waits for a bare prompt."""
        # A shell still busy with the completion it drew (fish runs its completion functions after
        # drawing) may take the C-c as that work's and keep the line: press it again until the line
        # is dropped. The shell may also draw its fresh prompt after a clear that came too soon, so the
        # bare prompt comes first.
        def bare(s: str) -> bool:
            return s.strip().splitlines()[-1].strip() == "$" if s.strip() else True
        deadline = time.monotonic() + 15
        while True:
            self.keys("C-c")
            try:
                self.wait(bare, "a bare prompt", timeout=min(2.0, max(0.1, deadline - time.monotonic())))
                break
            except AssertionError:
                if time.monotonic() >= deadline:
                    raise
        self.keys("C-l")
        self.wait(lambda s: "vornale" not in s, "a cleared screen")


def start_shell(shell: str, tmp_path: Path) -> Pane:
    if shutil.which(shell) is None:
        pytest.skip(f"{shell} is not installed")
    script = subprocess.run([str(VORNALE), "completions", shell], capture_output=True, text=True, check=True).stdout
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    (work / "zzfile").write_text("")  # a file name that must never be offered for a value
    env = {"HOME": str(home), "TERM": "xterm", "PATH": f"{BIN}:/usr/bin:/bin", "LANG": "C.UTF-8"}
    if shell == "bash":
        (home / "vornale.bash").write_text(script)
        rc = home / "rc"
        rc.write_text(f"PS1='$ '\nsource {home / 'vornale.bash'}\n")
        argv = ["bash", "--noprofile", "--rcfile", str(rc), "-i"]
    elif shell == "zsh":
        functions = home / "functions"
        functions.mkdir()
        (functions / "_vornale").write_text(script)
        (home / ".zshrc").write_text(f"PS1='$ '\nfpath=({functions} $fpath)\n"
                                     f"autoload -Uz compinit && compinit -u -d {home}/.zcompdump\n")
        env["ZDOTDIR"] = str(home)
        argv = ["zsh", "-i"]
    else:
        (home / "vornale.fish").write_text(script)
        argv = ["fish", "--no-config", "-C", f"function fish_prompt; echo '$ '; end; source {home / 'vornale.fish'}"]
    pane = Pane(work, argv, env)
    try:
        pane.wait(lambda s: "$" in s, "the prompt")
    except AssertionError:
        pane.close()
        raise
    return pane


@pytest.fixture(params=["bash", "zsh", "fish"])
def pane(request, tmp_path):
    pane = start_shell(request.param, tmp_path)
    pane.shell = request.param
    yield pane
    pane.close()


def complete(pane: Pane, line: str) -> None:
    pane.keys("-l", line)
    # bash lists the candidates on the second Tab; zsh and fish on the first.
    pane.keys("Tab", "Tab") if pane.shell == "bash" else pane.keys("Tab")


VALUES_AFTER_EQUALS = [
    ("vornale run --strict=", ["abort", "enforce", "off"]),
    ("vornale --keep-tmp=", ["always", "cleanup", "failed"]),
    ("vornale run --verbose=", ["normal", "detailed", "full"]),
    ("vornale --schedule=", ["longest-first", "failed-first", "random"]),
    ("vornale run --color=", ["auto", "always", "never"]),
    ("vornale --cov-report=", ["term", "html", "xml", "json", "none"]),
]


def test_values_written_with_equals_are_offered_not_file_names(pane):
    for line, values in VALUES_AFTER_EQUALS:
        complete(pane, line)
        shown = pane.wait(lambda s: all(v in s for v in values), f"{values} after {line!r}")
        # The candidates are listed below the line. (fish may still suggest a file name in grey on the
        # line itself: its suggestions as one types do not run the scripts' conditions.)
        listed = shown.split(line, 1)[1].split("\n", 1)[1]
        assert all(v in listed for v in values) and "zzfile" not in listed, (line, shown)
        pane.reset()


def test_options_after_an_implicit_run_complete(pane):
    pane.keys("-l", "vornale -x --sch")
    pane.keys("Tab")
    pane.wait(lambda s: "vornale -x --schedule" in s, "--schedule after -x")
    pane.reset()
    # An option of run's own as the first word, before any subcommand.
    pane.keys("-l", "vornale --durat")
    pane.keys("Tab")
    pane.wait(lambda s: "vornale --durations" in s, "--durations as the first word")


def test_a_value_that_matches_nothing_offers_no_file_names(tmp_path):
    pane = start_shell("bash", tmp_path)
    try:
        pane.keys("-l", "vornale run --strict=zz")
        pane.keys("Tab", "Tab")
        time.sleep(0.5)  # nothing is to appear: give the shell the time it would take
        shown = pane.screen()
        assert "vornale run --strict=zz" in shown and "zzfile" not in shown, shown
        pane.reset()
        # A path still completes where a path is wanted.
        pane.keys("-l", "vornale run zz")
        pane.keys("Tab")
        pane.wait(lambda s: "vornale run zzfile" in s, "the file name")
    finally:
        pane.close()


# A path in the first place, or after options, runs the tests there as after `run`: the shells complete
# it there too. Each line has one completion in the pane's directory.
PATHS_WITHOUT_RUN = [
    ("vornale tests/te", "vornale tests/test_alpha.py"),
    ("vornale -x tests/te", "vornale -x tests/test_alpha.py"),
    ("vornale --no-use-gitignore tests/te", "vornale --no-use-gitignore tests/test_alpha.py"),
    ("vornale tests/test_alpha.py tests/sub/te", "vornale tests/test_alpha.py tests/sub/test_beta.py"),
    ("vornale zz", "vornale zzfile"),
    ("vornale run tests/te", "vornale run tests/test_alpha.py"),
]


def test_paths_complete_without_the_run_subcommand(pane, tmp_path):
    work = tmp_path / "work"
    (work / "tests" / "sub").mkdir(parents=True)
    (work / "tests" / "test_alpha.py").write_text("")
    (work / "tests" / "sub" / "test_beta.py").write_text("")
    for line, completed in PATHS_WITHOUT_RUN:
        pane.keys("-l", line)
        pane.keys("Tab")
        pane.wait(lambda s: completed in s, f"{completed!r} from {line!r}")
        pane.reset()


def test_the_first_word_offers_subcommands_beside_paths(pane, tmp_path):
    (tmp_path / "work" / "example.py").write_text("")
    complete(pane, "vornale e")
    shown = pane.wait(lambda s: "example.py" in s.split("vornale e", 1)[-1]
                      and re.search(r"(^|\s)env(\s|$)", s.split("vornale e", 1)[-1].split("\n", 1)[-1]),
                      "the subcommand and the file")
    assert "zzfile" not in shown, shown


# What a subcommand's positionals accept, after what is typed: (line, offered, never offered).
POSITIONALS = [
    ("vornale env ", [], ["zzfile"]),
    ("vornale completions ", ["bash", "fish", "zsh"], ["zzfile"]),
    ("vornale completions bash ", [], ["zzfile", "fish"]),
    ("vornale query ", ["tests", "fixtures", "marks", "plugins"], ["zzfile"]),
    ("vornale query tests ", ["zzfile"], ["fixtures", "plugins"]),
    ("vornale query --color never fixtures ", ["zzfile"], ["plugins"]),
]


@pytest.mark.parametrize("line, offered, never", POSITIONALS)
def test_positionals_offer_only_what_the_command_accepts(pane, line, offered, never):
    complete(pane, line)
    if offered:
        shown = pane.wait(lambda s: all(re.search(rf"(^|\s){w}(\s|$)", s.split(line, 1)[-1]) for w in offered),
                          f"{offered} after {line!r}")
    else:
        time.sleep(0.7)  # nothing is to appear: give the shell the time it would take
        shown = pane.screen()
    assert line.rstrip() in shown, shown
    after = shown.split(line.rstrip(), 1)[1]
    for word in never:
        assert not re.search(rf"(^|\s){word}(\s|$)", after), (line, shown)


def test_a_file_name_with_a_space_completes_as_one_word(tmp_path):
    pane = start_shell("bash", tmp_path)
    try:
        (tmp_path / "work" / "tests" / "my dir").mkdir(parents=True)
        (tmp_path / "work" / "tests" / "my dir" / "test_spaced.py").write_text("")
        pane.keys("-l", "vornale run tests/my")
        pane.keys("Tab")
        pane.wait(lambda s: "vornale run tests/my\\ dir/" in s, "the directory as one word")
        pane.keys("Tab")
        pane.wait(lambda s: "vornale run tests/my\\ dir/test_spaced.py" in s, "the file inside it")
    finally:
        pane.close()
