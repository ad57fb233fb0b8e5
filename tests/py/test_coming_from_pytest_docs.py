"""The examples of docs/user/coming-from-pytest.md, written out as one project and run by the installed
command line: every vornale form the page offers for a pytest habit must do what the page says."""

from __future__ import annotations

import json
import re
from pathlib import Path

import pytest

PAGE = Path(__file__).resolve().parents[2] / "docs" / "user" / "coming-from-pytest.md"
BLOCK = re.compile(r"```(?:python|toml)\n# file: (?P<path>\S+)\n(?P<body>.*?)```", re.S)


@pytest.fixture(scope="module")
def page_project(tmp_path_factory):
    root = tmp_path_factory.mktemp("coming-from-pytest")
    blocks = BLOCK.findall(PAGE.read_text(encoding="utf-8"))
    assert len(blocks) >= 8
    for relative, body in blocks:
        target = root / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(body)
    return root


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_every_example_of_the_page_runs_as_it_says(page_project, cli, mode):
    report = page_project / f"r-{mode[-1]}.json"
    r = cli("run", *mode, "--json", str(report), cwd=page_project)
    assert r.returncode == 0, r.stdout + r.stderr
    tests = {t["name"]: t["rawStatus"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert tests["tests/test_marks.py::test_print_page"] == "skipped"
    assert tests["tests/test_marks.py::test_rounding"] == "xfailed"
    # The zipped form gives one test per tuple, not the cross product of its fields.
    assert sorted(n for n in tests if "::test_addition[" in n) == [
        f"tests/test_parametrize.py::test_addition[case{i}]" for i in range(3)]
    assert tests["tests/test_fixtures.py::test_every_item_has_a_price[gadget]"] == "passed"
    assert tests["tests/test_account.py::TestAccount::test_withdraw"] == "passed"
    assert {s for s in tests.values()} <= {"passed", "skipped", "xfailed"}
    assert len(tests) >= 20


@pytest.mark.parametrize("expression, expected", [
    ("mark(slow)", {"tests/test_marks.py::test_marked_slow"}),
    ("name(square) & !name(/\\[2\\]/)",
     {"tests/test_parametrize.py::test_square_is_positive[1]", "tests/test_parametrize.py::test_square_is_positive[3]"}),
])
def test_the_pages_selection_examples_select_what_pytest_would(page_project, cli, expression, expected):
    report = page_project / "selected.json"
    r = cli("run", "--serial", "-E", expression, "--json", str(report), cwd=page_project)
    assert r.returncode == 0, r.stdout + r.stderr
    assert {t["name"] for t in json.loads(report.read_text())["results"]["tests"]} == expected


README = Path(__file__).resolve().parents[2] / "README.md"
README_FILE = re.compile(r"```(?:python|toml)\n# (?P<path>[\w./]+)\n(?P<body>.*?)```", re.S)
README_RUN = re.compile(r"```\n\$ vornale\n(?P<screen>.*?)```", re.S)


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_the_readmes_first_test_fails_as_the_readme_shows(tmp_path, cli, mode):
    text = README.read_text(encoding="utf-8")
    files = README_FILE.findall(text)
    assert [path for path, _ in files] == ["tests/test_prices.py", "pyproject.toml"]
    for relative, body in files:
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_text(body)
    shown = README_RUN.search(text)["screen"].replace("/home/me/shop", str(tmp_path))
    r = cli("run", *mode, "--color", "never", cwd=tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    block = shown[shown.index("FAILED"):shown.index("\n\n\n")]
    assert block in r.stdout
    assert shown.rstrip().endswith("1 failed · 4 passed")
    assert "1 failed · 4 passed" in r.stdout
