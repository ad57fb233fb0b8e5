"""bench/bench_real_projects.py fetches real projects from the package index: each one, and each package
its tests import, must name one exact release and the checksum that release is held to."""

import importlib.util
import re
import sys
from pathlib import Path, PurePosixPath

BENCH = Path(__file__).resolve().parents[2] / "bench" / "bench_real_projects.py"
EXACT_VERSION = re.compile(r"\d+(\.\d+)+")
SHA256 = re.compile(r"[0-9a-f]{64}")
PINNED = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*==\d+(\.\d+)+")


def projects(monkeypatch):
    # The benchmark puts its own folder on sys.path; both that and the module go when the test ends.
    monkeypatch.setattr(sys, "path", list(sys.path))
    found = importlib.util.spec_from_file_location("bench_real_projects", BENCH)
    module = importlib.util.module_from_spec(found)
    monkeypatch.setitem(sys.modules, found.name, module)
    found.loader.exec_module(module)
    return module.PROJECTS


def test_every_project_and_dependency_is_pinned_by_version_and_checksum(monkeypatch):
    listed = projects(monkeypatch)
    assert len(listed) >= 8
    assert len({p.name for p in listed}) == len(listed)
    for p in listed:
        assert EXACT_VERSION.fullmatch(p.version), (p.name, p.version)
        assert SHA256.fullmatch(p.sha256), (p.name, p.sha256)
        assert p.why.strip() and "\n" not in p.why, p.name
        assert p.paths, p.name
        for path in (*p.paths, *p.pythonpath):
            pure = PurePosixPath(path)
            assert not pure.is_absolute() and ".." not in pure.parts, (p.name, path)
        names = [requirement.split("==")[0].lower() for requirement, _ in p.deps]
        assert len(set(names)) == len(names), p.name
        for requirement, digest in p.deps:
            assert PINNED.fullmatch(requirement), (p.name, requirement)
            assert SHA256.fullmatch(digest), (p.name, requirement, digest)
