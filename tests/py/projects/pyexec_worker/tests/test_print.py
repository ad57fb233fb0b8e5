import asyncio
import os
import sys

import vornale as vor

FAKE = '{"outcome":"failed","node_id":"fake::x","duration_ms":1,"protocol_version":7}'


def test_prints_json_looking_lines(proc: vor.Fixture[str], mod_res: vor.Fixture[str]):
    print(FAKE)
    print("plain text")
    sys.stdout.write('{"type":"diagnostic","severity":"error","context":"c","message":"m"}\n')
    os.write(1, (FAKE + "\n").encode())
    sys.__stdout__.write(FAKE + "\n")
    sys.__stdout__.flush()
    assert proc == "proc"


def test_reads_stdin():
    assert sys.stdin.read() == ""


def test_fails():
    value = "ünïcode"
    assert value == "ascii"


async def test_async():
    await asyncio.sleep(0)
