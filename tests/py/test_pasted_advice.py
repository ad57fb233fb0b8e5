"""Every form a pytest-habit message offers, pasted into the file where the habit stood and run: the
advice is only good if what it says to write works as written."""

from __future__ import annotations

import json
import re
from pathlib import Path

import pytest

# Each case: the files of a suite written for pytest; for each suggestion to paste, the pattern that
# finds it in the run's messages (its first group is what is pasted); the files rewritten with the
# suggestions pasted where `{0}`, `{1}`, ... stand; and the outcome of each test of the pasted suite.
CASES = {
    "fixture-and-its-request": (
        {"tests/test_cart.py": "import pytest\n\n\n@pytest.fixture\ndef cart():\n    return []\n\n\n"
                               "def test_cart(cart):\n    assert cart == []\n"},
        [r"test_cart.py:4: @pytest.fixture -> (@vor\.fixture)$",
         r"parameter 'cart' of test_cart -> request a fixture by annotation: (cart: vor\.Fixture\[\.\.\.\])$"],
        {"tests/test_cart.py": "import vornale as vor\n\n\n{0}\ndef cart():\n    return []\n\n\n"
                               "def test_cart({1}):\n    assert cart == []\n"},
        {"test_cart": "passed"},
    ),
    "fixture-lifetime-and-autouse": (
        {"tests/test_db.py": "import pytest\n\nSEEN = []\n\n\n@pytest.fixture(scope=\"module\", autouse=True)\n"
                             "def opened():\n    SEEN.append(1)\n    yield\n\n\n"
                             "def test_one():\n    assert SEEN == [1]\n\n\ndef test_two():\n    assert SEEN == [1]\n"},
        [r"test_db.py:6: @pytest.fixture\(scope=\"module\", autouse=True\) -> (@vor\.fixture\([^)]*\))$"],
        {"tests/test_db.py": "import vornale as vor\n\nSEEN = []\n\n\n{0}\n"
                             "def opened():\n    SEEN.append(1)\n    yield\n\n\n"
                             "def test_one():\n    assert SEEN == [1]\n\n\ndef test_two():\n    assert SEEN == [1]\n"},
        {"test_one": "passed", "test_two": "passed"},
    ),
    "session-fixture-in-its-home": (
        {"tests/__fixtures__.py": "import pytest\n\n\n@pytest.fixture(scope=\"session\")\ndef server():\n"
                                  "    return \"http://localhost\"\n",
         "tests/test_server.py": "import vornale as vor\n\n\ndef test_server(server: vor.Fixture[str]):\n"
                                 "    assert server.startswith(\"http\")\n"},
        [r"__fixtures__.py:4: @pytest.fixture\(scope=\"session\"\) -> (@vor\.fixture\([^)]*\))$"],
        {"tests/__fixtures__.py": "import vornale as vor\n\n\n{0}\ndef server() -> str:\n"
                                  "    return \"http://localhost\"\n"},
        {"test_server": "passed"},
    ),
    "skip-skipif-xfail-timeout": (
        {"tests/test_marks.py": "import sys\n\nimport pytest\n\n\n"
                                "@pytest.mark.skip(reason=\"needs a printer\")\ndef test_print():\n    raise RuntimeError\n\n\n"
                                "@pytest.mark.skipif(sys.platform != \"nowhere\", reason=\"not here\")\n"
                                "def test_elsewhere():\n    raise RuntimeError\n\n\n"
                                "@pytest.mark.xfail(reason=\"rounding\")\ndef test_rounding():\n"
                                "    assert round(2.675, 2) == 2.68\n\n\n"
                                "@pytest.mark.xfail(run=False, reason=\"hangs\")\ndef test_hangs():\n    assert False\n\n\n"
                                "@pytest.mark.timeout(5)\ndef test_quick():\n    pass\n"},
        [r":6: @pytest\.mark\.skip\(reason=\"needs a printer\"\) -> (@vor\.mark\.skip\([^)]*\))$",
         r":11: @pytest\.mark\.skipif\(.*\) -> (@vor\.mark\.skip\(.*\)): vornale's skip takes the condition$",
         r":16: @pytest\.mark\.xfail\(reason=\"rounding\"\) -> (@vor\.mark\.xfail\([^)]*\))$",
         r":21: @pytest\.mark\.xfail\(run=False, reason=\"hangs\"\) -> (@vor\.mark\.xfail\([^)]*\));",
         r":26: @pytest\.mark\.timeout\(5\) -> (@vor\.mark\.timeout\(5\))$"],
        {"tests/test_marks.py": "import sys\n\nimport vornale as vor\n\n\n"
                                "{0}\ndef test_print():\n    raise RuntimeError\n\n\n"
                                "{1}\ndef test_elsewhere():\n    raise RuntimeError\n\n\n"
                                "{2}\ndef test_rounding():\n    assert round(2.675, 2) == 2.68\n\n\n"
                                "{3}\ndef test_hangs():\n    assert False\n\n\n"
                                "{4}\ndef test_quick():\n    pass\n"},
        {"test_print": "skipped", "test_elsewhere": "skipped", "test_rounding": "xfailed", "test_hangs": "xfailed",
         "test_quick": "passed"},
    ),
    "parametrize-one-name-with-ids": (
        {"tests/test_square.py": "import pytest\n\n\n"
                                 "@pytest.mark.parametrize(\"n\", [1, pytest.param(2, id=\"two\"), "
                                 "pytest.param(-3, id=\"neg\", marks=pytest.mark.slow)])\n"
                                 "def test_square(n):\n    assert n * n > 0\n"},
        [r":4: @pytest\.mark\.parametrize\(.*\) -> (@vor\.mark\.parametrize\(.*?\]\)); a case takes no marks"],
        {"tests/test_square.py": "import vornale as vor\n\n\n{0}\ndef test_square(n):\n    assert n * n > 0\n"},
        {"test_square[1]": "passed", "test_square[two]": "passed", "test_square[neg]": "passed"},
    ),
    "parametrize-zipped-with-pytest-param": (
        {"tests/test_pairs.py": "import pytest\n\n\n"
                                "@pytest.mark.parametrize(\"a, b\", [(\"1\", \"2\"), pytest.param(\"9\", \"10\", "
                                "id=\"nine\")])\ndef test_pairs(a, b):\n    assert len(a) <= len(b)\n"},
        [r":4: @pytest\.mark\.parametrize\(.*\) -> (@vor\.mark\.parametrize\(.*\)), unpacked in the test",
         r"unpacked in the test: (a, b = case) "],
        {"tests/test_pairs.py": "import vornale as vor\n\n\n{0}\ndef test_pairs(case):\n    {1}\n"
                                "    assert len(a) <= len(b)\n"},
        {"test_pairs[case0]": "passed", "test_pairs[nine]": "passed"},
    ),
    "names-imported-from-pytest": (
        {"tests/test_from.py": "from pytest import mark, param\n\n\n"
                               "@mark.parametrize(\"x, y\", [param(1, 2, id=\"low\"), (3, 4)])\n"
                               "def test_xy(x, y):\n    assert x < y\n\n\n"
                               "@mark.skip(reason=\"later\")\ndef test_later():\n    raise RuntimeError\n"},
        [r":4: @mark\.parametrize\(.*\) -> (@vor\.mark\.parametrize\(.*\)), unpacked",
         r"unpacked in the test: (x, y = case) ",
         r":9: @mark\.skip\(reason=\"later\"\) -> (@vor\.mark\.skip\([^)]*\))$"],
        {"tests/test_from.py": "import vornale as vor\n\n\n{0}\ndef test_xy(case):\n    {1}\n    assert x < y\n\n\n"
                               "{2}\ndef test_later():\n    raise RuntimeError\n"},
        {"test_xy[low]": "passed", "test_xy[case1]": "passed", "test_later": "skipped"},
    ),
    "usefixtures": (
        {"tests/conftest.py": "import vornale as vor\n\nOPENED = []\n\n\n@vor.fixture\ndef db() -> None:\n"
                              "    OPENED.append(1)\n",
         "tests/test_uses.py": "import pytest\nfrom conftest import OPENED\n\n\n@pytest.mark.usefixtures(\"db\")\n"
                               "def test_uses_db():\n    assert OPENED\n"},
        [r":5: @pytest\.mark\.usefixtures\(\"db\"\) -> there is no usefixtures: request each as a parameter of "
         r"the test \((db: vor\.Fixture\[\.\.\.\])\)"],
        {"tests/test_uses.py": "import vornale as vor\nfrom conftest import OPENED\n\n\n"
                               "def test_uses_db({0}):\n    assert OPENED\n"},
        {"test_uses_db": "passed"},
    ),
    "custom-mark-registered": (
        {"tests/test_slow.py": "import pytest\n\n\n@pytest.mark.slow\ndef test_slow():\n    pass\n"},
        [r":4: @pytest\.mark\.slow -> (@vor\.mark\.slow), a custom mark: register it under "
         r"(\[tool\.vornale\] markers)$"],
        {"tests/test_slow.py": "import vornale as vor\n\n\n{0}\ndef test_slow():\n    pass\n",
         "pyproject.toml": "{1}\n=[\"slow\"]\n"},
        {"test_slow": "passed"},
    ),
    "outcome-calls-in-a-test": (
        {"tests/test_calls.py": "import pytest\n\n\ndef test_network():\n    pytest.skip(\"no network\")\n\n\n"
                                "def test_bug():\n    pytest.xfail(\"bug 12\")\n    assert False\n"},
        [r":5: pytest\.skip\(\"no network\"\) -> (vor\.skip\(\"no network\"\))$",
         r":9: pytest\.xfail\(\"bug 12\"\) -> there is no xfail call: mark the test (@vor\.mark\.xfail\([^)]*\))"],
        {"tests/test_calls.py": "import vornale as vor\n\n\ndef test_network():\n    {0}\n\n\n"
                                "{1}\ndef test_bug():\n    assert False\n"},
        {"test_network": "skipped", "test_bug": "xfailed"},
    ),
    "module-level-skip": (
        {"tests/test_platform.py": "import sys\n\nimport pytest\n\nif sys.platform != \"nowhere\":\n"
                                   "    pytest.skip(\"not here\", allow_module_level=True)\n\n\n"
                                   "def test_one():\n    raise RuntimeError\n\n\nclass TestTwo:\n"
                                   "    def test_two(self):\n        raise RuntimeError\n"},
        [r":6: pytest\.skip\(\"not here\", allow_module_level=True\) -> (vor\.skip\(\"not here\"\)), which at "
         r"module level skips every test of the module$"],
        {"tests/test_platform.py": "import sys\n\nimport vornale as vor\n\nif sys.platform != \"nowhere\":\n"
                                   "    {0}\n\n\ndef test_one():\n    raise RuntimeError\n\n\nclass TestTwo:\n"
                                   "    def test_two(self):\n        raise RuntimeError\n"},
        {"test_one": "skipped", "TestTwo::test_two": "skipped"},
    ),
    "importorskip": (
        {"tests/test_optional.py": "import pytest\n\nnothing_here = pytest.importorskip(\"nothing_here\")\n\n\n"
                                   "def test_uses_it():\n    assert nothing_here.VALUE\n"},
        [r":3: pytest\.importorskip\(\"nothing_here\"\) -> there is no importorskip: (import nothing_here) in a try "
         r"block and call (vor\.skip\(\"needs nothing_here\"\)) on ImportError \(at module level it skips every "
         r"test of the module\)$"],
        {"tests/test_optional.py": "import vornale as vor\n\ntry:\n    {0}\nexcept ImportError:\n    {1}\n\n\n"
                                   "def test_uses_it():\n    assert nothing_here.VALUE\n"},
        {"test_uses_it": "skipped"},
    ),
    "pytestmark-skipif": (
        {"tests/test_module_mark.py": "import sys\n\nimport pytest\n\n"
                                      "pytestmark = pytest.mark.skipif(sys.platform != \"nowhere\", reason=\"not here\")"
                                      "\n\n\ndef test_one():\n    raise RuntimeError\n"},
        [r":5: pytestmark -> (vor_mark = vor\.mark\.skip\([^)]*\)) \(vornale's skip takes the condition\)$"],
        {"tests/test_module_mark.py": "import sys\n\nimport vornale as vor\n\n{0}\n\n\n"
                                      "def test_one():\n    raise RuntimeError\n"},
        {"test_one": "skipped"},
    ),
    "pytestmark-list": (
        {"tests/test_module_marks.py": "import pytest\n\n"
                                       "pytestmark = [pytest.mark.xfail(reason=\"known\"), pytest.mark.asyncio]\n\n\n"
                                       "async def test_one():\n    assert False\n"},
        [r":3: pytestmark -> (vor_mark = \[vor\.mark\.xfail\(reason=\"known\"\)\]) \(leave out pytest\.mark\.asyncio: "
         r"async def tests run without a mark\)$"],
        {"tests/test_module_marks.py": "import vornale as vor\n\n{0}\n\n\nasync def test_one():\n    assert False\n"},
        {"test_one": "xfailed"},
    ),
    "pytestmark-of-a-class": (
        {"tests/test_class_mark.py": "import pytest\n\n\nclass TestK:\n"
                                     "    pytestmark = [pytest.mark.skip(reason=\"later\")]\n\n"
                                     "    def test_a(self):\n        raise RuntimeError\n"},
        [r":5: pytestmark -> (@vor\.mark\.skip\(reason=\"later\"\)) on the class$"],
        {"tests/test_class_mark.py": "import vornale as vor\n\n\n{0}\nclass TestK:\n"
                                     "    def test_a(self):\n        raise RuntimeError\n"},
        {"TestK::test_a": "skipped"},
    ),
    "async-mark-and-capsys": (
        {"tests/test_io.py": "import pytest\n\n\n@pytest.mark.asyncio\nasync def test_wait():\n    pass\n\n\n"
                             "def test_out(capsys):\n    print(\"hi\")\n    assert capsys.readouterr().out == \"hi\\n\"\n"},
        [r":4: @pytest\.mark\.asyncio -> async def tests run without a mark: (remove it) ",
         r"parameter 'capsys' of test_out is pytest's fixture: .* with (contextlib\.redirect_stdout\(io\.StringIO\(\)\))"],
        {"tests/test_io.py": "import contextlib\nimport io\n\n\nasync def test_wait():  # {0}\n    pass\n\n\n"
                             "def test_out():\n    with {1} as out:\n        print(\"hi\")\n"
                             "    assert out.getvalue() == \"hi\\n\"\n"},
        {"test_wait": "passed", "test_out": "passed"},
    ),
    "class-scope-fixture-and-function-set-up": (
        {"tests/test_scopes.py": "import pytest\n\nSEEN = []\n\n\n@pytest.fixture(scope=\"class\")\n"
                                 "def shared():\n    return object()\n\n\n"
                                 "def setup_function():\n    SEEN.append(1)\n\n\n"
                                 "def test_one(shared):\n    assert SEEN\n"},
        [r":6: @pytest\.fixture\(scope=\"class\"\) -> (@vor\.fixture\(lifetime=\"module\"\)) \(there is no class",
         r":11: def setup_function\(\.\.\.\) -> .*: write (@vor\.fixture\(autouse=True\)) in the module",
         r"parameter 'shared' of test_one -> request a fixture by annotation: (shared: vor\.Fixture\[\.\.\.\])$"],
        {"tests/test_scopes.py": "import vornale as vor\n\nSEEN = []\n\n\n{0}\n"
                                 "def shared():\n    return object()\n\n\n"
                                 "{1}\ndef setup_function():\n    SEEN.append(1)\n    yield\n\n\n"
                                 "def test_one({2}):\n    assert SEEN\n"},
        {"test_one": "passed"},
    ),
    "tmp-path": (
        {"tests/test_files.py": "def test_write(tmp_path):\n    (tmp_path / \"a\").write_text(\"x\")\n"
                                "    assert (tmp_path / \"a\").read_text() == \"x\"\n"},
        [r"'tmp_path' is pytest's fixture: use the built-in fixture (tmp_dir: vor\.Fixture\[vor\.TempDir\]) "
         r"\((tmp_dir\.path) is the directory as a pathlib\.Path\)"],
        {"tests/test_files.py": "import vornale as vor\n\n\ndef test_write({0}):\n    tmp_path = {1}\n"
                                "    (tmp_path / \"a\").write_text(\"x\")\n"
                                "    assert (tmp_path / \"a\").read_text() == \"x\"\n"},
        {"test_write": "passed"},
    ),
    "xunit-set-up": (
        {"tests/test_xunit.py": "STATE = {}\n\n\ndef setup_module():\n    STATE[\"db\"] = 3\n\n\n"
                                "def test_rows():\n    assert STATE[\"db\"] == 3\n"},
        [r":4: def setup_module\(\.\.\.\) -> vornale never calls it, so it would never run: write "
         r"(@vor\.fixture\(lifetime=\"module\", autouse=True\)) in the module, its body before a yield$"],
        {"tests/test_xunit.py": "import vornale as vor\n\nSTATE = {}\n\n\n{0}\ndef setup_module():\n"
                                "    STATE[\"db\"] = 3\n    yield\n\n\ndef test_rows():\n    assert STATE[\"db\"] == 3\n"},
        {"test_rows": "passed"},
    ),
}


def write(root: Path, files: dict[str, str]) -> None:
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def paste(text: str, suggestions: list[str]) -> str:
    for index, suggestion in enumerate(suggestions):
        text = text.replace(f"{{{index}}}", suggestion)
    return text


@pytest.mark.parametrize("case", list(CASES))
def test_each_suggestion_runs_when_pasted(tmp_path, cli, case):
    habits, patterns, pasted, outcomes = CASES[case]
    write(tmp_path, {"pyproject.toml": "[tool.vornale]\n", **habits})
    refused = cli("run", "--serial", cwd=tmp_path)
    assert refused.returncode == 3, refused.stdout + refused.stderr
    lines = (refused.stdout + refused.stderr).splitlines()
    suggestions: list[str] = []
    for pattern in patterns:
        found = [m for line in lines if (m := re.search(pattern, line))]
        assert found, (pattern, refused.stdout)
        suggestions.extend(found[0].groups())
    write(tmp_path, {relative: paste(text, suggestions) for relative, text in pasted.items()})
    if "pyproject.toml" in pasted:
        # A setting is pasted under its table: `[tool.vornale] markers` names the key of the table.
        text = (tmp_path / "pyproject.toml").read_text()
        (tmp_path / "pyproject.toml").write_text(re.sub(r"^(\[tool\.vornale\]) (\w+)\n=", r"\1\n\2 =", text))
    for args in (["--serial"], ["-n", "2"]):
        r = cli("run", *args, "--json", "r.json", cwd=tmp_path)
        assert r.returncode == 0, (args, r.stdout + r.stderr)
        tests = {t["name"].split("::", 1)[1]: t["rawStatus"]
                 for t in json.loads((tmp_path / "r.json").read_text())["results"]["tests"]}
        assert tests == outcomes, (args, r.stdout + r.stderr)
