import asyncio
import dataclasses
import time
import warnings

import vornale as vor


@dataclasses.dataclass
class Point:
    x: int
    y: int


def test_pass(numbers: vor.Fixture[list]):
    total = sum(numbers)
    assert total
    assert total == 6, "has a message"
    assert numbers


def test_fail_compare():
    x = 1
    assert x == 2


def test_fail_value():
    empty = []
    assert empty


def test_fail_message():
    assert 1 == 2, "custom text"


def test_fail_dataclass():
    assert Point(1, 2) == Point(1, 3)


def test_raises_other():
    {}["missing"]


@vor.mark.skip(reason="not today")
def test_skip_mark():
    raise RuntimeError("never runs")


def test_skip_call():
    vor.skip("dynamic reason")


def test_fail_call():
    vor.fail("explicit failure")


@vor.mark.xfail(reason="known bug")
def test_xfail():
    assert 1 == 2


@vor.mark.xfail(reason="fixed", strict=True)
def test_xpass_strict():
    pass


@vor.mark.xfail
def test_xpass():
    pass


def test_warned():
    warnings.warn("old api", DeprecationWarning)
    warnings.warn("old api", DeprecationWarning)
    warnings.warn("other", UserWarning)


@vor.mark.timeout(1)
def test_timeout():
    time.sleep(5)


def test_sleeps_briefly():
    time.sleep(0.3)


async def test_async_pass():
    await asyncio.sleep(0)
    assert True


async def test_async_fail():
    await asyncio.sleep(0)
    value = 3
    assert value == 4


@vor.mark.timeout(1)
async def test_async_timeout():
    await asyncio.sleep(5)


def test_exit():
    raise SystemExit(3)


class TestGroup:
    def test_method(self):
        assert self.value() == 3

    def value(self):
        return 4


class TestOther:
    def test_method(self):
        assert self
        assert True


@vor.mark.parametrize(n=[1, 2])
def test_param(n):
    assert n == 1


def test_generator():
    yield 1


def hides_async(func):
    def wrapper():
        return func()

    wrapper.__name__ = wrapper.__qualname__ = func.__name__  # renamed, but no __wrapped__
    return wrapper


@hides_async
async def test_hidden_async():
    await asyncio.sleep(0)
    assert 2 == 3


def test_nested_last():
    value = 1
    assert value

    def never_called():
        assert value
