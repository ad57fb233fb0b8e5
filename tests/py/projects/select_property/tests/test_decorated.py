import asyncio
import functools

import vornale as vor


def as_coroutine(fn):
    @functools.wraps(fn)
    async def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


def run_sync(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return asyncio.run(fn(*args, **kwargs))
    return wrapper


def tagged(fn):
    return vor.mark.api(fn)


@as_coroutine
def test_becomes_async():
    assert True


@run_sync
async def test_becomes_sync():
    assert True


@tagged
def test_tagged():
    assert True


@vor.mark.slow
class TestMarkedClass:
    def test_method(self):
        assert True
