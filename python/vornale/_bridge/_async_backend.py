"""Async backends: run coroutines of async tests and fixtures.

One event loop lives for the whole process (until `close`), so an async fixture of a wide lifetime
keeps working across the tests that share it.
"""

from __future__ import annotations

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Coroutine

    import asyncio


class AsyncTimeout(Exception):
    """The coroutine ran longer than the time-out given to `run`."""

    def __init__(self, seconds: float) -> None:
        super().__init__(f"exceeded {seconds:g}s")
        self.seconds = seconds


class AsyncioBackend:
    name = "asyncio"

    def __init__(self) -> None:
        self._runner: asyncio.Runner | None = None

    def run(self, coro: Coroutine[Any, Any, Any], timeout: float | None = None) -> Any:
        """Runs `coro` to completion on the process's loop; raises AsyncTimeout after `timeout` seconds
        (None or 0: no limit)."""
        if self._runner is None:
            import asyncio  # only runs that have async code pay for importing it

            self._runner = asyncio.Runner()
        if timeout:
            return self._runner.run(_limited(coro, timeout))
        return self._runner.run(coro)

    def close(self) -> None:
        """Closes the loop; a later `run` starts a new one."""
        runner, self._runner = self._runner, None
        if runner is not None:
            runner.close()

    def __repr__(self) -> str:
        return "<vornale asyncio backend>"


async def _limited(coro: Coroutine[Any, Any, Any], seconds: float) -> Any:
    import asyncio

    try:
        async with asyncio.timeout(seconds) as scope:
            return await coro
    except TimeoutError:
        if scope.expired():
            raise AsyncTimeout(seconds) from None
        raise


BUILTIN = {"asyncio": AsyncioBackend}


def resolve_backend(name: str, plugin_registry: Any) -> Any:
    """The backend called `name`: built in ("asyncio") or provided by a plugin's `vornale_async_backends`."""
    if not isinstance(name, str):
        raise TypeError(f"async backend name must be a str, got {type(name).__name__}")
    provided = getattr(plugin_registry, "async_backends", None) or {}
    if name in provided:
        backend = provided[name]
        return backend() if isinstance(backend, type) else backend
    if name in BUILTIN:
        return BUILTIN[name]()
    raise ValueError(f"unknown async backend '{name}'")
