"""The `fixture` decorator and the `Fixture[T]` request annotation."""

from __future__ import annotations


from ._record import FrozenRecord

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable

LIFETIMES = ("test", "module", "package", "task", "process")
# Wider lifetimes outlive narrower ones; a fixture may only depend on fixtures of its own rank or wider.
LIFETIME_RANK = {name: rank for rank, name in enumerate(LIFETIMES)}

_SPEC_ATTR = "__vornale_fixture__"

# `db: Fixture[Db]` reads as `Db` to a type checker; at run time the subscript keeps `Fixture` as its
# origin, which is how requests are told apart from ordinary parameters.
type Fixture[T] = T


class FixtureSpec(FrozenRecord):
    """What `@vor.fixture(...)` recorded on a function."""

    __slots__ = _fields = ("name", "lifetime", "lifetime_written", "shared", "autouse")
    name: str | None
    lifetime: str
    lifetime_written: bool
    shared: bool
    autouse: bool

    def __init__(self, name: str | None, lifetime: str, lifetime_written: bool, shared: bool,
                 autouse: bool) -> None:
        setattr_ = object.__setattr__
        setattr_(self, "name", name)
        setattr_(self, "lifetime", lifetime)
        setattr_(self, "lifetime_written", lifetime_written)
        setattr_(self, "shared", shared)
        setattr_(self, "autouse", autouse)


def fixture(func: Callable[..., Any] | None = None, /, *, lifetime: str | None = None, shared: bool = False,
            autouse: bool = False, name: str | None = None) -> Any:
    """Declares a fixture. Use it called: `@vor.fixture(lifetime="module")`; bare `@vor.fixture` works too.

    lifetime: "test" (default), "module", "package", "task" or "process".
    shared=True: one instance for the whole task (lifetime "task"), listed for scheduling.
    autouse=True: set up for every test that can see the fixture, without being requested.
    name: the name tests request it by (default: the function's name).
    """
    if lifetime is not None and lifetime not in LIFETIMES:
        raise ValueError(f"fixture lifetime must be one of {', '.join(LIFETIMES)}; got {lifetime!r}")
    for flag, value in (("shared", shared), ("autouse", autouse)):
        if not isinstance(value, bool):
            raise TypeError(f"fixture({flag}=...) takes a bool, got {value!r}")
    if name is not None and (not isinstance(name, str) or not name.isidentifier()):
        raise ValueError(f"fixture(name=...) must be an identifier, got {name!r}")
    if shared and lifetime not in (None, "task"):
        raise ValueError(f"shared=True means lifetime \"task\"; it cannot be combined with lifetime={lifetime!r}")
    effective = "task" if shared else (lifetime or "test")
    options = FixtureSpec(name, effective, lifetime is not None, shared, autouse)

    def decorate(target: Callable[..., Any]) -> Callable[..., Any]:
        if not callable(target):
            raise TypeError(f"@fixture decorates a function, got {target!r}")
        setattr(target, _SPEC_ATTR, options)
        return target

    if func is not None:
        return decorate(func)
    return decorate


def fixture_spec(obj: Any) -> FixtureSpec | None:
    try:
        options = obj.__dict__.get(_SPEC_ATTR) if hasattr(obj, "__dict__") else None
    except Exception:
        return None
    return options if isinstance(options, FixtureSpec) else None
