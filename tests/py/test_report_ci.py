"""The CI reporter end to end (standard output not a terminal): the reporter's own texts byte for
byte, colours with --color always and none with never, --tb line/no, and the exit statuses with
their precedence."""

from __future__ import annotations

import json
import re

RULE = "═" * 80


def summary(line: str) -> str:
    return f"\n{RULE}\n  {line}\n{RULE}\n"


def test_plain_run_byte_for_byte(project, cli):
    root = project("report_mix")
    r = cli("run", "--serial", "--color", "never", cwd=root)
    assert r.returncode == 1, r.stderr
    mod = f"{root}/tests/test_mix.py"
    assert r.stdout == (
        "collected 5 items from 4 functions\n\n"
        "·Fs·F\n"
        "\nFAILURES " + "═" * 72 + "\n"
        f"FAILED  {mod}::test_bad\n"
        f"      ┌ {mod}:13\n"
        "      │\n"
        "      │  assert add(1, 2) == 4\n"
        "      │\n"
        "      │  - left:  3\n"
        "      │  + right: 4\n"
        "      │           ^\n"
        "      │\n"
        "      └ assert 3 == 4\n"
        "\n"
        "2 - test_param\n"
        f"      ┌ {mod}:23\n"
        "      │\n"
        "      │  n = 2\n"
        "      │\n"
        "      │  assert n == 1\n"
        "      │\n"
        "      │  - left:  2\n"
        "      │  + right: 1\n"
        "      │           ^\n"
        "      │\n"
        "      └ assert 2 == 1\n"
        "\n" + summary("2 failed · 2 passed · 1 skipped") +
        "  tip   2 assertions without messages  (--tips to expand)\n" + RULE + "\n"
    ), r.stdout


def test_colour_always_exact_sequences(project, cli):
    root = project("report_mix")
    r = cli("run", "--serial", "--color", "always", cwd=root)
    assert r.returncode == 1
    rule = f"\x1b[2m{RULE}\x1b[0m"
    assert (f"\n{rule}\n  \x1b[31m\x1b[1m2 failed\x1b[0m · \x1b[32m\x1b[1m2 passed\x1b[0m · "
            f"\x1b[33m\x1b[1m1 skipped\x1b[0m\n{rule}\n") in r.stdout, r.stdout
    assert f"\n\x1b[31m\x1b[1mFAILED  {root}/tests/test_mix.py::test_bad\x1b[0m\n" in r.stdout
    assert "\n\x1b[31m\x1b[1m2\x1b[0m · \x1b[2mtest_param\x1b[0m\n" in r.stdout
    assert "\nFAILURES \x1b[2m" + "═" * 72 + "\x1b[0m\n" in r.stdout


def test_tb_line_and_no(project, cli):
    root = project("report_mix")
    mod = f"{root}/tests/test_mix.py"
    line = cli("run", "--serial", "--color", "never", "--tb", "line", cwd=root)
    assert line.returncode == 1
    assert (f"\nFAILURES {'═' * 72}\nFAILED  {mod}::test_bad   :13   assert 3 == 4\n"
            f"FAILED  {mod}::test_param[2]   :23   assert 2 == 1\n\n{RULE}") in line.stdout, line.stdout
    no = cli("run", "--serial", "--color", "never", "--tb", "no", cwd=root)
    assert no.returncode == 1
    assert "FAILURES" not in no.stdout
    assert no.stdout.startswith("collected 5 items from 4 functions\n\n·Fs·F\n" + summary("2 failed · 2 passed · 1 skipped"))


def test_exit_status_precedence(project, cli):
    root = project("report_mix")
    stopped = cli("run", "--serial", "-x", "--color", "never", cwd=root)
    assert stopped.returncode == 2, stopped.stdout
    assert cli("run", "--serial", "--maxfail", "2", cwd=root).returncode == 2
    assert cli("run", "--serial", "--maxfail", "3", cwd=root).returncode == 1
    assert cli("run", "--serial", "tests/test_mix.py::test_ok", cwd=root).returncode == 0
    (root / "tests" / "test_broken.py").write_text("def test_x(:\n    pass\n")
    broken = cli("run", "--serial", "--color", "never", "-x", cwd=root)
    assert broken.returncode == 3, broken.stdout
    # Collection errors end the run before any test runs, through the early-exit reporter.
    assert broken.stdout == (
        "collected 5 items\n\n\nCOLLECTION ERRORS\n" + RULE + "\n"
        f"collection error in {root}/tests/test_broken.py:\nSyntaxError: invalid syntax (test_broken.py, line 1)\n"
        + summary("1 collection error")), broken.stdout


def test_durations_tips_and_json_report(project, cli, tmp_path):
    root = project("report_mix")
    report = tmp_path / "r.json"
    r = cli("run", "--serial", "--color", "never", "--durations", "2", "--tips", "--json", str(report), cwd=root)
    assert r.returncode == 1
    assert re.search(r"\nslowest 2 tests\n  [ \d]{5}\.\d\dms  \S+::test_\w+(\[\d\])?\n  [ \d]{5}\.\d\dms  ", r.stdout), r.stdout
    assert (f"  tip   2 assertions without messages:\n        {root}/tests/test_mix.py:9\n"
            f"        {root}/tests/test_mix.py:23\n{RULE}\n") in r.stdout, r.stdout
    doc = json.loads(report.read_text())
    summary = {k: v for k, v in doc["results"]["summary"].items() if k not in ("start", "stop", "duration")}
    assert summary == {"tests": 5, "passed": 2, "failed": 2, "skipped": 1, "pending": 0, "other": 0}
    # A folder not yet made is made; one that can never be made refuses the run before its tests.
    made = cli("run", "--serial", "--json", str(tmp_path / "missing" / "r.json"), cwd=root)
    assert made.returncode == 1
    assert json.loads((tmp_path / "missing" / "r.json").read_text())["results"]["summary"]["tests"] == 5
    report.write_text("")
    unwritable = cli("run", "--serial", "--json", str(report / "r.json"), cwd=root)
    assert unwritable.returncode == 4
    assert unwritable.stderr == f"error: --json cannot write its report to {report}/r.json: {report} is not a folder\n"
    assert "collected" not in unwritable.stdout


def test_failure_block_sections_end_to_end(project, cli):
    root = project("report_blocks")
    r = cli("run", "--serial", "--color", "never", "--show-locals", cwd=root)
    assert r.returncode == 1, r.stderr
    assert r.stdout == (
        'collected 5 items\n'
        '\n'
        'FFFFF\n'
        '\n'
        'FAILURES ════════════════════════════════════════════════════════════════════════\n'
        f'FAILED  {root}/tests/test_blocks.py::test_locals\n'
        f'      ┌ {root}/tests/test_blocks.py:16\n'
        '      │\n'
        '      │  assert count == 6\n'
        '      │    count = 5\n'
        '      │\n'
        '      │  - left:  5\n'
        '      │  + right: 6\n'
        '      │           ^\n'
        '      │\n'
        '      └ assert 5 == 6\n'
        '\n'
        f'FAILED  {root}/tests/test_blocks.py::test_list\n'
        f'      ┌ {root}/tests/test_blocks.py:20\n'
        '      │\n'
        '      │  assert [1, 2, 3] == [1, 2, 4]\n'
        '      │\n'
        '      │    [\n'
        '      │      1,\n'
        '      │      2,\n'
        '      │  -   3,\n'
        '      │  +   4,\n'
        '      │    ]\n'
        '      │\n'
        '      └ assert [1, 2, 3] == [1, 2, 4]\n'
        '\n'
        f'FAILED  {root}/tests/test_blocks.py::test_text\n'
        f'      ┌ {root}/tests/test_blocks.py:24\n'
        '      │\n'
        '      │  assert "a\\nb\\n" == "a\\nc\\n"\n'
        '      │\n'
        "      │  - left:  'a\\nb\\n'\n"
        "      │  + right: 'a\\nc\\n'\n"
        '      │               ^\n'
        '      │\n'
        "      └ assert 'a\\nb\\n' == 'a\\nc\\n'\n"
        '\n'
        f'FAILED  {root}/tests/test_blocks.py::test_fields\n'
        f'      ┌ {root}/tests/test_blocks.py:28\n'
        '      │\n'
        '      │  assert Point(1, 2) == Point(1, 3)\n'
        '      │\n'
        '      │  - left:  Point(x=1, y=2)\n'
        '      │  + right: Point(x=1, y=3)\n'
        '      │                        ^\n'
        '      │\n'
        '      │\n'
        '      │  field diffs (Point):\n'
        '      │    y  2 != 3\n'
        '      └ assert Point(x=1, y=2) == Point(x=1, y=3)\n'
        '\n'
        f'FAILED  {root}/tests/test_blocks.py::test_trace\n'
        f'      ┌ {root}/tests/test_blocks.py:11\n'
        '      │\n'
        '      │  raise ValueError(f"bad value {value}")\n'
        '      │    value = 7\n'
        '      │\n'
        '      │  trace\n'
        f'      │    {root}/tests/test_blocks.py:32 in test_trace\n'
        '      │      helper(7)\n'
        '      │\n'
        '      └ ValueError: bad value 7\n'
        '\n'
        '\n'
        '════════════════════════════════════════════════════════════════════════════════\n'
        '  5 failed\n'
        '════════════════════════════════════════════════════════════════════════════════\n'
    ), r.stdout


def test_flaky_results_replace_their_failures_everywhere(project, cli, tmp_path):
    root = project("report_flaky")
    r = cli("run", "--serial", "--color", "never", "--retries", "1", "--json", str(tmp_path / "r.json"),
            "--junit-xml", str(tmp_path / "r.xml"), cwd=root)
    assert r.returncode == 0, r.stdout
    assert r.stdout == "collected 3 items from 2 functions\n\nF.Fff\n" + summary("1 passed · 2 flaky"), r.stdout
    tests = json.loads((tmp_path / "r.json").read_text())["results"]["tests"]
    assert [(t["status"], t.get("flaky", False)) for t in tests] == [("passed", False), ("passed", True),
                                                                      ("passed", True)]
    xml = (tmp_path / "r.xml").read_text()
    assert 'tests="3" failures="0" errors="0"' in xml
    assert xml.count("<system-out>passed on retry 1 of 1</system-out>") == 2


TIPS_MODULE = '''import functools


class TestA:
    def test_same(self):
        assert 1

    def test_other(self):
        assert 2, "said"


class TestB:
    def test_same(self):
        x = 1
        assert x


def test_dead():
    assert 3
    return
    assert 4


def wrapped(fn):
    @functools.wraps(fn)
    def inner(*a, **k):
        return fn(*a, **k)
    return inner


@wrapped
def test_wrapped():
    assert 5
'''


def test_tips_name_each_tests_own_asserts_whether_compiled_now_or_cached(cli, tmp_path):
    # Methods of one name in two classes share the rewriter's entry, an assert after `return` is never
    # compiled, and a wrapped test is found through its wrapper: each test gets its own lines alone,
    # the same when the module was just compiled as when its code came from the cache.
    root = tmp_path / "tips"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_tips.py").write_text(TIPS_MODULE)
    module = root / "tests" / "test_tips.py"
    expected = (f"  tip   4 assertions without messages:\n        {module}:6\n        {module}:15\n"
                f"        {module}:19\n        {module}:33\n{RULE}\n")
    for label, no_bytecode in (("without a cache", "1"), ("writing the cache", ""), ("from the cache", "")):
        env = {"PYTHONDONTWRITEBYTECODE": no_bytecode}
        r = cli("run", "--serial", "--color", "never", "--tips", cwd=root, env=env)
        assert r.returncode == 0, (label, r.stdout, r.stderr)
        assert expected in r.stdout, (label, r.stdout)
    assert list((root / "tests" / "__pycache__").glob("test_tips.*.vornale-*.pyc")), "the cache was never written"
