"""tools/check_layers.py: includes between src/ folders point down the layer order, never up."""

import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"


def check(src: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), "--src", str(src)], capture_output=True, text=True,
                          timeout=60)


def tree(tmp_path: Path, files: dict[str, str]) -> Path:
    src = tmp_path / "src"
    for name, text in {"core/log.hpp": "#pragma once\n", "report/print.hpp": "#pragma once\n",
                       "query/ast.hpp": "#pragma once\n", "pipeline/mod.hpp": "#pragma once\n", **files}.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text(text)
    return src


def test_downward_includes_pass_and_are_listed(tmp_path):
    result = check(tree(tmp_path, {
        "report/print.cpp": '#include "report/print.hpp"\n#include "core/log.hpp"\n#include <vector>\n',
        "pipeline/mod.cpp": '#include "pipeline/mod.hpp"\n#include "report/print.hpp"\n#include "core/log.hpp"\n',
    }))
    assert result.returncode == 0, result.stderr
    assert "pipeline includes report (1), core (1)" in result.stdout
    assert "report includes core (1)" in result.stdout


@pytest.mark.parametrize(("files", "message"), [
    ({"core/log.cpp": '#include "core/log.hpp"\n\n#include "report/print.hpp"\n'},
     'src/core/log.cpp:3: #include "report/print.hpp" points up: core stands below report'),
    ({"report/print.cpp": '  #  include "pipeline/mod.hpp"\n'},
     'src/report/print.cpp:1: #include "pipeline/mod.hpp" points up: report stands below pipeline'),
    ({"report/print.cpp": '#include "query/ast.hpp"\n'},
     'src/report/print.cpp:1: #include "query/ast.hpp": report and query share a tier'),
    ({"attic/old.cpp": '#include "core/log.hpp"\n'},
     "src/attic/ is in no layer: add it to LAYERS in tools/check_layers.py"),
])
def test_an_include_against_the_order_fails_naming_file_and_include(tmp_path, files, message):
    result = check(tree(tmp_path, files))
    assert result.returncode == 1
    assert message in result.stderr


def test_includes_that_are_not_folders_of_src_are_left_alone(tmp_path):
    result = check(tree(tmp_path, {"core/log.cpp": '#include "detail.hpp"\n#include "fmt/format.h"\n'}))
    assert result.returncode == 0, result.stderr



def test_cpp_test_folders_mirror_src(tmp_path):
    src = tree(tmp_path, {"core/files/read.hpp": "#pragma once\n"})
    tests = tmp_path / "tests"
    for folder in ["core/files", "report", "data/agreement", "querycmd"]:
        (tests / folder).mkdir(parents=True)
    result = subprocess.run([sys.executable, str(CHECK), "--quiet", "--src", str(src), "--tests", str(tests)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == "tests/cpp/querycmd/ has no src/querycmd/: the C++ tests mirror src/"
    assert "data" not in result.stderr and "core" not in result.stderr and "report/" not in result.stderr
