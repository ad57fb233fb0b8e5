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
    ({"execution/cache.hpp": "#pragma once\n", "collect/collection.cpp": '#include "execution/cache.hpp"\n'},
     'src/collect/collection.cpp:1: #include "execution/cache.hpp" points up: collect stands below execution'),
])
def test_an_include_against_the_order_fails_naming_file_and_include(tmp_path, files, message):
    result = check(tree(tmp_path, files))
    assert result.returncode == 1
    assert message in result.stderr


def test_includes_that_are_not_folders_of_src_are_left_alone(tmp_path):
    result = check(tree(tmp_path, {"core/log.cpp": '#include "detail.hpp"\n#include "fmt/format.h"\n'}))
    assert result.returncode == 0, result.stderr



def test_python_is_called_from_the_bridge_and_the_c_api_layer(tmp_path):
    result = check(tree(tmp_path, {
        "bridge/query_data.cpp": 'auto m = py::import("vornale._bridge.query_bridge");\nauto r = py::call(f, args);\n',
        "core/py/py.cpp": "PyObject* r = PyObject_Call(f, args, kwargs);\n",
        "report/print.cpp": "// py::call(f) lives in the bridge\nPyObject* t = Py_TYPE(o);\n",
        "query/highlight.cpp": 'auto tokenize = py::import("tokenize");\n',
    }))
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(("files", "message"), [
    ({"report/print.cpp": "void f() {\n    auto r = py::call_method(session, \"get_cache_stats\");\n}\n"},
     "src/report/print.cpp:2: calls into Python (py::call_method): only src/bridge does"),
    ({"pipeline/mod.cpp": 'PyObject* m = PyImport_ImportModule("json");\n'},
     "src/pipeline/mod.cpp:1: calls into Python (PyImport_ImportModule): only src/bridge does"),
    ({"core/log.cpp": 'PyObject* f = PyObject_GetAttrString(stream, "flush");\n'},
     "src/core/log.cpp:1: calls into Python (PyObject_GetAttrString)"),
    ({"query/highlight.cpp": 'auto m = py::import("vornale._bridge.query_bridge");\n'},
     "src/query/highlight.cpp:1: imports vornale._bridge.query_bridge: only src/bridge calls the Python side"),
    ({"query/highlight.cpp": '#include "core/log.hpp"\n'},
     "src/query/highlight.cpp is listed in RUNTIME_CALLERS but calls nothing in Python: take it off the list"),
])
def test_a_call_into_python_outside_the_bridge_fails(tmp_path, files, message):
    result = check(tree(tmp_path, files))
    assert result.returncode == 1
    assert message in result.stderr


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
