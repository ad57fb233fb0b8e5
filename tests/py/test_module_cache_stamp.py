"""Cached module items are reused only by the collector build that produced them."""

import json


def collected_fresh(result) -> bool:
    # A module collected afresh is imported during collection, before the run announces its
    # items; cached items import it only when its test runs.
    out = result.stdout
    return out.index("MODULE IMPORTED") < out.index("collected 1 item")


def test_items_from_another_collector_build_are_collected_afresh(cli, tmp_path):
    root = tmp_path / "p"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_a.py").write_text('print("MODULE IMPORTED")\n\ndef test_a():\n    assert True\n')
    first = cli("run", "--serial", cwd=root)
    assert first.returncode == 0 and collected_fresh(first)
    cache_dir = root / ".vornale_cache"
    stamp = (cache_dir / "collector").read_text()
    assert stamp and json.loads((cache_dir / "timings.json").read_text())["modules"]

    same_build = cli("run", "--serial", cwd=root)
    assert same_build.returncode == 0 and not collected_fresh(same_build)

    # Another build wrote the cache: collect afresh, then take the cache over.
    (cache_dir / "collector").write_text("0000000000000000")
    other_build = cli("run", "--serial", cwd=root)
    assert other_build.returncode == 0 and collected_fresh(other_build)
    assert (cache_dir / "collector").read_text() == stamp
    assert not collected_fresh(cli("run", "--serial", cwd=root))
