"""Selection by `-E` expressions and node ids, end to end through `vornale run`."""

from __future__ import annotations

import re

import pytest


def _filter_event(output: str) -> tuple[int, int, int]:
    lines = [line for line in output.splitlines() if "lazy collection: filtered by prescan metadata" in line]
    assert len(lines) == 1, output
    fields = {}
    for name in ("total_files", "matched_files", "conftests"):
        m = re.search(name + r"\S*=(\d+)", lines[0])
        assert m, lines[0]
        fields[name] = int(m.group(1))
    return fields["total_files"], fields["matched_files"], fields["conftests"]


@pytest.mark.parametrize(
    ("args", "matched", "conftests"),
    [
        # test_slow.py, and test_api.py whose `@tag` may add any mark at import.
        (["-E", "mark(slow)"], 2, 3),
        # test_mod_marks.py through its module marks, test_api.py as above.
        (["-E", "mark(db)"], 2, 2),
        # test_api.py's `@tag` may also make a coroutine of its test.
        (["-E", "async()"], 2, 3),
        # test_api.py's `@tag` binds its test to whatever `tag` returns: the file is imported.
        (["-E", "!async() & source(test_fast)"], 2, 3),
        # Parameter ids exist only after import: the parametrized test keeps its file.
        (["-E", r"name(/\[1\]$/)"], 1, 2),
        # An expression that does not parse keeps every file before import.
        (["-E", "name("], 4, 3),
        (["tests/unit/test_slow.py::test_a"], 1, 2),
        (["tests/api/test_api.py::test_p[1]"], 1, 2),
        (["tests/*/test_*.py::test_?"], 4, 3),
        # Before import the parameter part of a glob target is cut.
        (["tests/api/test_*.py::test_*[1]"], 2, 2),
        # test_api.py is not static (its `@tag`): imported, then selected after import.
        (["tests/unit/test_*.py::test_?"], 3, 3),
        (["tests/unit/test_slow.py::test_b", "tests/api"], 3, 3),
        (["tests/unit/test_slow.py::test_zz"], 0, 0),
    ],
)
def test_files_are_narrowed_before_import(project, cli, args, matched, conftests):
    root = project("select_basic")
    result = cli("run", *args, cwd=root, env={"SPDLOG_LEVEL": "info", "NO_COLOR": "1"})
    _total, got_matched, got_conftests = _filter_event(result.stdout + result.stderr)
    assert (got_matched, got_conftests) == (matched, conftests)


@pytest.mark.parametrize(
    ("expression", "rendered"),
    [
        (
            "mark(slow) & name('abc",
            "  × unterminated string literal\n"
            "   ╭────\n"
            " 1 │ mark(slow) & name('abc\n"
            "   ·                   ──┬─\n"
            "   ·                     ╰── string starts here\n"
            "   ╰────\n"
            "  help: close the string with a matching quote character",
        ),
        ("uses(db) | fixture(x)", "  × predicate 'fixture' is not valid for resource 'tests'\n"
                                  "  help: valid predicates: name, source, mark, async"),
        ("name(a b)", "  × parse error: expected ')', got 'b'"),
        ("", "  × empty expression"),
    ],
)
def test_invalid_expression_ends_the_run_as_a_collection_error(project, cli, expression, rendered):
    root = project("select_basic")
    result = cli("run", "-E", expression, cwd=root, env={"NO_COLOR": "1"})
    assert result.returncode == 3
    assert rendered in result.stdout + result.stderr
    # The report counts what collection found before the expression stopped the run.
    assert result.stdout.startswith("collected 8 items\n")


def _write_failures(root, node_ids):
    import json

    cache = root / ".vornale_cache"
    cache.mkdir(exist_ok=True)
    timings = {nid: {"duration_ms": 1, "age": 0, "last_outcome": "failed"} for nid in node_ids}
    (cache / "timings.json").write_text(json.dumps({"version": 2, "timings": timings}))


@pytest.mark.parametrize(
    ("failed", "args", "matched", "conftests"),
    [
        # test_api.py is not static (its `@tag`): imported, then selected after import.
        (["tests/unit/test_fast.py::test_c"], ["--failed=only"], 2, 3),
        (["tests/unit/test_fast.py::test_c"], ["--lf"], 2, 3),
        # A failed case of a parametrized test keeps its file.
        (["tests/api/test_api.py::test_p[2]", "tests/unit/test_slow.py::test_a"], ["--failed=only"], 2, 3),
        # No failure history: nothing is dropped.
        ([], ["--failed=only"], 4, 3),
        # Failed-first reorders only.
        (["tests/unit/test_fast.py::test_c"], ["--ff", "-E", "mark(slow)"], 2, 3),
    ],
)
def test_last_failures_narrow_files_before_import(project, cli, failed, args, matched, conftests):
    root = project("select_basic")
    real = root.resolve()
    _write_failures(root, [f"{real}/{nid}" for nid in failed])
    result = cli("run", *args, cwd=root, env={"SPDLOG_LEVEL": "info", "NO_COLOR": "1"})
    _total, got_matched, got_conftests = _filter_event(result.stdout + result.stderr)
    assert (got_matched, got_conftests) == (matched, conftests)


def test_a_bad_glob_target_is_reported_once(project, cli):
    root = project("select_basic")
    result = cli("run", "tests/api/test_api.py::test_{x*", "tests/unit/test_fast.py::test_c", cwd=root,
                 env={"NO_COLOR": "1"})
    warnings = [line for line in result.stderr.splitlines() if line.startswith("warning: invalid glob pattern")]
    assert len(warnings) == 1, result.stderr
    assert warnings[0].endswith("test_api.py::test_{x*': unclosed alternate group; missing '}' "
                                "(maybe escape '{' with '[{]'?)")


def _ran(root, report) -> list[str]:
    import json

    tests = json.loads(report.read_text())["results"]["tests"]
    prefix = str(root.resolve()) + "/"
    return sorted(t["name"].removeprefix(prefix) for t in tests)


@pytest.mark.parametrize(
    ("args", "ran"),
    [
        (["-E", "mark(slow) | async()"], ["tests/unit/test_fast.py::test_d", "tests/unit/test_slow.py::test_a"]),
        # Module marks apply to the module's tests; `@tag` gave test_e no mark after all.
        (["-E", "mark(=db)"], ["tests/api/test_mod_marks.py::test_f"]),
        (["-E", r"name(/\[1\]$/)"], ["tests/api/test_api.py::test_p[1]"]),
        (["-E", "!async() & source(test_fast)"], ["tests/unit/test_fast.py::test_c"]),
        (["-E", "uses(db)"], []),
        (["tests/api/test_api.py::test_p"], ["tests/api/test_api.py::test_p[1]", "tests/api/test_api.py::test_p[2]"]),
        (["tests/api/test_api.py::test_p[2]"], ["tests/api/test_api.py::test_p[2]"]),
        (["tests/*/test_*.py::test_?", "-E", "!mark()"],
         ["tests/api/test_api.py::test_e", "tests/unit/test_fast.py::test_c", "tests/unit/test_fast.py::test_d",
          "tests/unit/test_slow.py::test_b"]),
        (["tests/unit/test_slow.py::test_b", "tests/api"],
         ["tests/api/test_api.py::test_e", "tests/api/test_api.py::test_p[1]", "tests/api/test_api.py::test_p[2]",
          "tests/api/test_mod_marks.py::test_f", "tests/unit/test_slow.py::test_b"]),
    ],
)
def test_collected_items_are_selected(project, cli, tmp_path, args, ran):
    root = project("select_basic")
    report = tmp_path / "report.json"
    result = cli("run", *args, "--json", str(report), cwd=root, env={"NO_COLOR": "1"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert _ran(root, report) == ran


@pytest.mark.parametrize(
    ("args", "unmatched"),
    [
        (["tests/api/test_api.py::test_p[3]"], ["tests/api/test_api.py::test_p[3]"]),
        (["tests/api/test_api.py::test_e[1]"], ["tests/api/test_api.py::test_e[1]"]),
        (["tests/*/test_*.py::test_[pe]*"], ["tests/*/test_*.py::test_[pe]*"]),  # brackets stand for themselves
        (["tests/unit/test_*.py::test_zz*"], ["tests/unit/test_*.py::test_zz*"]),
        (["tests/api/test_api.py::test_p[2]", "tests/unit/test_*.py::nope?"], ["tests/unit/test_*.py::nope?"]),
        # A glob over several files needs a match in one of them only; literal targets as before.
        (["tests/*/test_*.py::test_e"], []),
        (["tests/*/test_*.py::test_p[1]", "tests/unit/test_slow.py::test_a"], []),
    ],
)
def test_targets_that_match_no_collected_test_are_a_usage_error(project, cli, args, unmatched):
    root = project("select_basic")
    result = cli("run", *args, cwd=root, env={"NO_COLOR": "1"})
    if not unmatched:
        assert result.returncode == 0, result.stdout + result.stderr
        return
    assert result.returncode == 4, result.stdout + result.stderr
    listed = [line.strip() for line in result.stderr.split("error: no such test\n", 1)[1].split("\n\n")[0].splitlines()]
    assert listed == unmatched
    assert "passed" not in result.stdout


@pytest.mark.parametrize(
    ("failed", "args", "ran"),
    [
        (["tests/api/test_api.py::test_p[2]", "tests/unit/test_slow.py::test_a"], ["--failed=only"],
         ["tests/api/test_api.py::test_p[2]", "tests/unit/test_slow.py::test_a"]),
        ([], ["--failed=only", "-E", "source(unit)"],
         ["tests/unit/test_fast.py::test_c", "tests/unit/test_fast.py::test_d", "tests/unit/test_slow.py::test_a",
          "tests/unit/test_slow.py::test_b"]),
        (["tests/unit/test_fast.py::test_c"], ["--ff", "-E", "source(unit)"],
         ["tests/unit/test_fast.py::test_c", "tests/unit/test_fast.py::test_d", "tests/unit/test_slow.py::test_a",
          "tests/unit/test_slow.py::test_b"]),
    ],
)
def test_collected_items_by_last_failure(project, cli, tmp_path, failed, args, ran):
    root = project("select_basic")
    _write_failures(root, [f"{root.resolve()}/{nid}" for nid in failed])
    report = tmp_path / "report.json"
    result = cli("run", *args, "--json", str(report), cwd=root, env={"NO_COLOR": "1"})
    assert result.returncode == 0, result.stdout + result.stderr
    assert _ran(root, report) == ran


# A varied project: module marks the pre-scan reads exactly and in forms it cannot read (annotated,
# concatenated, a name bound to a mark), decorators that make a coroutine of a test or a plain
# function of one, or add marks, a marked class, marks applied by a call after the definition,
# literal and named case lists, and tests defined in top-level blocks. Whatever the expression, `-E X` and `-E '!(X)'` split the plain run's tests.
SPLIT_EXPRESSIONS = [
    "mark(slow)",
    "mark(=db)",
    "mark(api)",
    "mark()",
    "async()",
    "mark(slow) & async()",
    "mark(api) | async()",
    "mark(db) & !mark(slow)",
    "name(becomes)",
    "name(in_)",
    r"name(/\[2\]$/)",
    "name(=test_a)",
    "source(marks) & !mark(api)",
    "uses(db)",
]


def _run_set(cli, root, tmp_path, *args) -> set[str]:
    report = tmp_path / "split.json"
    report.unlink(missing_ok=True)
    result = cli("run", *args, "--json", str(report), cwd=root, env={"NO_COLOR": "1"})
    assert result.returncode in (0, 5), result.stdout + result.stderr
    return set(_ran(root, report)) if report.exists() else set()


@pytest.fixture(scope="module")
def split_project(tmp_path_factory):
    import shutil
    from pathlib import Path

    root = tmp_path_factory.mktemp("split") / "select_property"
    shutil.copytree(Path(__file__).parent / "projects" / "select_property", root)
    return root


@pytest.fixture(scope="module")
def plain_run(cli, split_project, tmp_path_factory):
    ran = _run_set(cli, split_project, tmp_path_factory.mktemp("plain"))
    assert len(ran) == 21, ran
    return ran


@pytest.mark.parametrize("expression", SPLIT_EXPRESSIONS)
def test_an_expression_and_its_negation_split_the_plain_run(cli, split_project, plain_run, tmp_path, expression):
    chosen = _run_set(cli, split_project, tmp_path, "-E", expression)
    rest = _run_set(cli, split_project, tmp_path, "-E", f"!({expression})")
    assert not chosen & rest
    assert chosen | rest == plain_run, sorted(plain_run - (chosen | rest))
