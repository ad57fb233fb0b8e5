"""The examples of docs/writing-tests.md, written out as a project and run test by test: the guide
must describe what the Python side really does."""

from __future__ import annotations

import os
import re
from pathlib import Path

from vornale._bridge import _runners, _test_kind, _test_meta, executor, importer

GUIDE = Path(__file__).resolve().parents[3] / "docs" / "writing-tests.md"
BLOCK = re.compile(r"```(?:python|toml)\n# file: (?P<path>\S+)\n(?P<body>.*?)```", re.S)


def test_every_guide_example_runs(proj):
    blocks = BLOCK.findall(GUIDE.read_text(encoding="utf-8"))
    assert len(blocks) >= 10
    for relative, body in blocks:
        proj.write(relative, body)
    session = proj.session()
    homes = sorted(proj.root.rglob("__fixtures__.py"), key=lambda p: len(p.parts))
    for home in homes:
        importer.register_module_source_fixtures_for_module(registry=session.registry, fixture_module_path=str(home),
                                                            anchor_package_path=str(home.parent))
    outcomes = {}
    debug = _runners.DebugContext(show_locals=False, show_internals=False)
    for module in sorted(proj.root.rglob("test_*.py")):
        path = str(module)
        items, _ = importer.collect_module(path, session, collect_violations=False)
        for item in items:
            node_id = f"{path}::{item.fn_name}" + (f"[{item.param_id}]" if item.param_id else "")
            meta = _test_meta.TestMeta(path, item.fn_name, node_id, _test_kind.from_wire(item.param_id),
                                       frozenset(item.markers))
            result = executor.run_test(meta, session, None, "cleanup", debug=debug)
            outcomes[os.path.relpath(node_id, proj.root)] = (result.status, getattr(result, "message", ""))
        session.end_module(path)
    session.end_package(str(proj.root / "tests" / "lifetimes"))
    session.end_task()
    session.end_process()
    bad = {k: v for k, v in outcomes.items() if v[0] not in ("passed", "skipped", "xfailed")}
    assert bad == {}
    assert outcomes["tests/test_marks.py::test_print_page"][0] == "skipped"
    assert outcomes["tests/test_marks.py::test_rounding"][0] == "xfailed"
    assert "tests/test_parametrize.py::test_pairs[2-b]" in outcomes
    assert "tests/test_parametrize.py::test_fixture_values_as_cases[big_number]" in outcomes
    assert session.diagnostics == []
