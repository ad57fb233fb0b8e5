"""Every outcome kind, with names and messages a report writer must survive."""

import time
import warnings
from pathlib import Path

import vornale as vor

HOSTILE = "]]> <tag a=\"q\"> & 'apos' \x00 nul \x1b[31m esc \ufffe \uffff \ud800 lone \udfff end"
LONG = "x" * 200_000


def test_passes():
    assert True


def test_fails_hostile():
    assert False, HOSTILE


def test_fails_long():
    assert False, "first line\n" + LONG


def test_errors(broken: vor.Fixture[int]):
    assert broken


def test_raises_hostile():
    raise ValueError(HOSTILE + "\nsecond\rline\ttab")


@vor.mark.skip(reason=HOSTILE)
def test_skipped_hostile():
    pass


@vor.mark.skip(reason="")
def test_skipped_empty():
    pass


def test_warns():
    warnings.warn("careful <&>", UserWarning)


@vor.mark.xfail(reason="known <bug> & ]]>")
def test_xfails():
    assert False


@vor.mark.xfail(reason="fixed", strict=True)
def test_xpasses_strict():
    pass


@vor.mark.xfail(reason="maybe")
def test_xpasses():
    pass


@vor.mark.timeout(1)
def test_times_out():
    time.sleep(30)


def test_flaky():
    mark = Path(__file__).with_name("flaky-attempted")
    if not mark.exists():
        mark.write_text("1")
        assert False, "first attempt fails"


@vor.mark.parametrize(text=["]]>", "<&>\"'", "a\x00b", "\ufffe\uffff", "\ud800", "plain"])
def test_param_hostile(text):
    assert text == "plain"
