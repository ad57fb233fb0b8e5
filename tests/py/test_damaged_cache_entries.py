"""A damaged cache entry costs time, never a result. Each kind of entry a warm run trusts (compiled
code, kept beside the source or in the run's cache folder; the module records of the timing cache;
the pre-scan's verdicts) carries a checksum of its own bytes, and one whose bytes no longer give it is
a miss. The damage here is a single changed byte that leaves the entry well formed and, were the
entry believed, changes what the run reports: a failing test that passes, a test that vanishes. The
same change with the checksum made to fit again shows that the warm run does read the entry."""

from __future__ import annotations

import json
import re
import textwrap
import zlib
from pathlib import Path

import pytest
from cache_records import msgpack

PLANS = [pytest.param(("--serial",), id="serial"), pytest.param(("-n", "2"), id="workers")]

TESTS = """\
    def test_passes():
        assert "vornale-c" == "vornale-c"


    def test_fails():
        assert "vornale-c" == "vornale-d"
    """
EXPECTED = {"tests/test_a.py::test_passes": "passed", "tests/test_a.py::test_fails": "failed"}


def write_project(root: Path) -> Path:
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.vornale]\n")
    (root / "tests" / "test_a.py").write_text(textwrap.dedent(TESTS))
    return root


def run(cli, root: Path, *args: str, env: dict[str, str]) -> tuple[int, dict[str, str], str]:
    report = root.parent / "report.json"
    report.unlink(missing_ok=True)
    r = cli("run", *args, "--json", str(report), cwd=root, env=env, timeout=120)
    tests = json.loads(report.read_text())["results"]["tests"] if report.exists() else []
    return r.returncode, {t["name"].removeprefix(f"{root}/"): t["status"] for t in tests}, r.stdout + r.stderr


def flip(data: bytes, old: bytes, new: bytes, count: int = 1) -> bytes:
    assert len(old) == len(new) and sum(a != b for a, b in zip(old, new)) == 1
    assert old in data, (old, data[:200])
    return data.replace(old, new, count)


# ----- compiled code -------------------------------------------------------------------------------

def seal_code(body: bytes) -> bytes:
    return body + zlib.crc32(body).to_bytes(4, "little")


def code_entry(root: Path, kept: bool) -> Path:
    folder = root / ".vornale_cache" / "code" if kept else root / "tests" / "__pycache__"
    entries = [p for p in folder.iterdir() if "vornale" in p.name and b"vornale-d" in p.read_bytes()]
    assert len(entries) == 1, list(folder.iterdir())
    return entries[0]


def damage_code(kept: bool):
    def damage(root: Path, resealed: bool) -> None:
        entry = code_entry(root, kept)
        data = entry.read_bytes()
        if resealed:
            # Every copy of the constant, so that the code compares equal texts.
            entry.write_bytes(seal_code(flip(data[:-4], b"vornale-d", b"vornale-c", -1)))
        else:
            entry.write_bytes(flip(data, b"vornale-d", b"vornale-c"))
    return damage


# ----- module records of the timing cache ----------------------------------------------------------

RECORD = re.compile(r'^    ("\./tests/test_a\.py"): (\{.*\})(,?)$', re.M)
SUM = re.compile(r',"sum":"[0-9a-f]{8}"\}$')


def damage_module_record(root: Path, resealed: bool) -> None:
    cache = root / ".vornale_cache" / "timings.json"
    text = cache.read_text()
    found = RECORD.search(text)
    assert found, text
    record = flip(found.group(2).encode(), b'"test_fails"', b'"test_failt"').decode()
    if resealed:
        key = json.loads(found.group(1)).encode()
        body = SUM.sub("", record)
        assert body != record
        total = zlib.crc32(body.encode(), zlib.crc32(b"\0", zlib.crc32(key)))
        record = f'{body},"sum":"{total:08x}"}}'
    cache.write_text(text[:found.start(2)] + record + text[found.end(2):])


# ----- the pre-scan's verdicts ---------------------------------------------------------------------

PRESCAN_MAGIC = b"vornale-prescan4"


def unpack(data: bytes, at: int = 0):
    """(value, next offset) of the MessagePack kinds the pre-scan's index holds."""
    b = data[at]
    if b <= 0x7F:
        return b, at + 1
    if 0x90 <= b <= 0x9F or b in (0xDC, 0xDD):
        n, at = ((b & 0x0F), at + 1) if b <= 0x9F else \
            (int.from_bytes(data[at + 1:at + 3 if b == 0xDC else at + 5], "big"), at + (3 if b == 0xDC else 5))
        items = []
        for _ in range(n):
            value, at = unpack(data, at)
            items.append(value)
        return items, at
    if 0xA0 <= b <= 0xBF or b in (0xD9, 0xDA, 0xDB):
        width = {0xD9: 1, 0xDA: 2, 0xDB: 4}.get(b, 0)
        n = b & 0x1F if width == 0 else int.from_bytes(data[at + 1:at + 1 + width], "big")
        start = at + 1 + width
        return data[start:start + n].decode(), start + n
    if b in (0xCC, 0xCD, 0xCE, 0xCF):
        width = {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8}[b]
        return int.from_bytes(data[at + 1:at + 1 + width], "big"), at + 1 + width
    if b in (0xC0, 0xC2, 0xC3):
        return {0xC0: None, 0xC2: False, 0xC3: True}[b], at + 1
    raise ValueError(f"unexpected MessagePack byte {b:#x}")


def prescan_sum(row: list, verdict: bytes) -> int:
    key, size, mtime_ns, ctime_ns, compiles = row[:5]
    fixed = b"".join(n.to_bytes(8, "little") for n in (size, mtime_ns, ctime_ns))
    fixed += bytes([0 if compiles is None else 2 if compiles else 1])
    return zlib.crc32(verdict, zlib.crc32(fixed, zlib.crc32(b"\0", zlib.crc32(key.encode()))))


def damage_prescan_record(root: Path, resealed: bool) -> None:
    cache = root / ".vornale_cache" / "prescan"
    data = cache.read_bytes()
    assert data.startswith(PRESCAN_MAGIC)
    head = len(PRESCAN_MAGIC)
    length = int.from_bytes(data[head:head + 8], "little")
    index, _ = unpack(data[head + 8:head + 8 + length])
    verdicts = bytearray(data[head + 8 + length:])
    key, rows = index
    (row,) = [r for r in rows if r[0].endswith("tests/test_a.py")]
    offset, size = row[5], row[6]
    verdict = flip(bytes(verdicts[offset:offset + size]), b"test_fails", b"test_failt")
    verdicts[offset:offset + size] = verdict
    if resealed:
        row[7] = prescan_sum(row, verdict)
    packed = msgpack([key, rows])
    cache.write_bytes(PRESCAN_MAGIC + len(packed).to_bytes(8, "little") + packed + bytes(verdicts))


NO_BYTECODE = {"PYTHONDONTWRITEBYTECODE": "1"}
BYTECODE = {"PYTHONDONTWRITEBYTECODE": ""}

# (damage, environment, arguments of the damaged run, what the run reports when the damage is believed)
KINDS = {
    "kept-code": (damage_code(True), NO_BYTECODE, (), {**EXPECTED, "tests/test_a.py::test_fails": "passed"}),
    "pycache-code": (damage_code(False), BYTECODE, (), {**EXPECTED, "tests/test_a.py::test_fails": "passed"}),
    # The stored items name a test the module does not hold, and lack the one it does.
    "module-record": (damage_module_record, NO_BYTECODE, (), None),
    # The verdict no longer names test_fails: a selection of it would leave the file out unread.
    "prescan-record": (damage_prescan_record, NO_BYTECODE, ("-E", "name(test_fails)"), {}),
}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("plan", PLANS)
def test_a_flipped_byte_in_a_cache_entry_is_a_miss(cli, tmp_path, kind, plan):
    damage, env, args, _ = KINDS[kind]
    expected = {k: v for k, v in EXPECTED.items() if "-E" not in args or k.endswith("::test_fails")}
    root = write_project(tmp_path / "p")
    assert run(cli, root, *plan, *args, env=env)[:2] == (1, expected)
    damage(root, False)
    status, tests, out = run(cli, root, *plan, *args, env=env)
    assert (status, tests) == (1, expected), out
    assert "re-collect" not in out and "could not load" not in out, out
    # The miss was mended: the next warm run reads a sound entry again.
    assert run(cli, root, *plan, *args, env=env)[:2] == (1, expected)


@pytest.mark.parametrize("kind", list(KINDS))
def test_an_entry_whose_checksum_fits_is_used_as_it_stands(cli, tmp_path, kind):
    # A warm run reads each of these entries as it stands: the changes above are misses only
    # because of their checksums, or they would have been the run's result.
    damage, env, args, believed = KINDS[kind]
    root = write_project(tmp_path / "p")
    assert run(cli, root, "--serial", *args, env=env)[0] == 1
    damage(root, True)
    status, tests, out = run(cli, root, "--serial", *args, env=env)
    if believed is None:
        assert "re-collect" in out, out
    else:
        assert tests == believed, out
