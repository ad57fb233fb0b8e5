"""A test that changes into its `tmp_dir` and stays there is moved back to the directory it started
in before the folder is removed: the tests after it in the same process never stand in a removed
folder."""

from __future__ import annotations

import pytest

from project_files import write_project

PLANS = [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers")]

STAYS_IN_TMP_DIR = (
    "import os\nimport subprocess\nimport sys\n\nimport vornale as vor\n\n"
    "def test_{n}_goes_in(tmp_dir: vor.Fixture[vor.TempDir]):\n"
    "    start = os.getcwd()\n"
    "    os.makedirs(os.path.join(tmp_dir.path, 'deeper'))\n"
    "    os.chdir(os.path.join(tmp_dir.path, 'deeper'))\n"
    "    open('left.txt', 'w').close()\n\n"
    "def test_{n}_after():\n"
    "    here = os.getcwd()\n"
    "    assert os.path.isdir(here)\n"
    "    assert os.path.realpath(here) == os.path.realpath(os.environ['PROJECT_ROOT'])\n"
    "    out = subprocess.run([sys.executable, '-c', 'import os; print(os.getcwd())'],\n"
    "                         capture_output=True, text=True, check=True)\n"
    "    assert out.stdout.strip() == here\n\n"
    "def test_{n}_again_in(tmp_dir: vor.Fixture[vor.TempDir]):\n"
    "    os.chdir(tmp_dir.path)\n\n"
    "def test_{n}_last():\n"
    "    assert os.path.isdir(os.getcwd())\n"
)


@pytest.mark.parametrize("plan", PLANS)
def test_the_next_test_starts_where_the_test_before_it_did(tmp_path, cli, plan):
    root = write_project(tmp_path / "p", {
        f"tests/test_{n}.py": STAYS_IN_TMP_DIR.format(n=n) for n in ("a", "b", "c")
    })
    r = cli("run", *plan, env={"PROJECT_ROOT": str(root)}, cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "12 passed" in r.stdout, r.stdout


def test_a_kept_folder_is_left_as_the_test_left_it(tmp_path, cli):
    root = write_project(tmp_path / "p", {
        "tests/test_a.py": (
            "import os\n\nimport vornale as vor\n\n"
            "def test_stays(tmp_dir: vor.Fixture[vor.TempDir]):\n"
            "    os.chdir(tmp_dir.path)\n"
            "    open('left.txt', 'w').close()\n\n"
            "def test_after():\n"
            "    assert os.path.isfile('left.txt')\n"
        ),
    })
    r = cli("run", "--serial", "--keep-tmp=always", cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
