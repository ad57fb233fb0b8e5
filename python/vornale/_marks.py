"""Marks, parametrisation and fixture references: the decorators tests carry.

A mark is recorded on the decorated function or class in the attribute `__vornale_marks__`, in source
order (the decorator written first comes first), because decorators run bottom-up but readers expect
the order they see in the file. Parametrisation is recorded the same way in `__vornale_params__`.
"""

from __future__ import annotations


from ._record import FrozenRecord

# `typing` is only read by type checkers: importing it is a noticeable share of start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable

BUILTIN_MARKS = ("skip", "xfail", "timeout", "inprocess")

_MARKS_ATTR = "__vornale_marks__"
_PARAMS_ATTR = "__vornale_params__"


class Mark(FrozenRecord):
    """One mark as applied: its name and the arguments it was called with."""

    __slots__ = _fields = ("name", "args", "kwargs")
    name: str
    args: tuple[Any, ...]
    kwargs: dict[str, Any]

    def __init__(self, name: str, args: tuple[Any, ...] = (), kwargs: dict[str, Any] | None = None) -> None:
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "args", args)
        object.__setattr__(self, "kwargs", {} if kwargs is None else kwargs)

    @property
    def reason(self) -> str | None:
        """The `reason=` of skip and xfail marks (also accepted as the first positional argument)."""
        if "reason" in self.kwargs:
            return self.kwargs["reason"]
        if self.name in ("skip", "xfail") and self.args and isinstance(self.args[0], str):
            return self.args[0]
        return None


def _prepend(target: Any, attr: str, value: Any) -> None:
    # Read the target's own attribute only: a subclass must not extend its base class's list in place.
    own = target.__dict__.get(attr) if hasattr(target, "__dict__") else None
    existing = list(own) if own else []
    setattr(target, attr, [value, *existing])


def get_marks(obj: Any) -> list[Mark]:
    """The marks written directly on a function or class, in source order."""
    own = getattr(obj, "__dict__", {}).get(_MARKS_ATTR)
    if own is None:
        func = getattr(obj, "__func__", None)  # staticmethod / classmethod wrappers
        own = getattr(func, "__dict__", {}).get(_MARKS_ATTR) if func is not None else None
    return list(own or ())


class MarkDecorator:
    """`vor.mark.NAME`: usable bare (`@vor.mark.slow`) or called (`@vor.mark.timeout(5)`)."""

    __slots__ = ("mark",)

    def __init__(self, mark: Mark) -> None:
        self.mark = mark

    @property
    def name(self) -> str:
        return self.mark.name

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        configured = bool(self.mark.args or self.mark.kwargs)
        if len(args) == 1 and not kwargs and _is_decoratable(args[0]) or configured:
            if configured and not (len(args) == 1 and not kwargs and _is_decoratable(args[0])):
                raise TypeError(f"vor.mark.{self.mark.name}(...) was already given its arguments; "
                                f"apply it to a test function or class")
            target = args[0]
            _prepend(target, _MARKS_ATTR, self.mark)
            return target
        _check_builtin_arguments(self.mark.name, args, kwargs)
        return MarkDecorator(Mark(self.mark.name, args, kwargs))

    def __repr__(self) -> str:
        return f"<vornale mark {self.mark.name}>"


def _is_decoratable(obj: Any) -> bool:
    return isinstance(obj, type) or callable(obj) and hasattr(obj, "__code__") or isinstance(
        obj, (staticmethod, classmethod))


def _check_builtin_arguments(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    if name == "timeout":
        seconds = kwargs.get("seconds", args[0] if args else None)
        if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))
                                    or seconds < 0):
            raise TypeError(f"vor.mark.timeout takes a number of seconds >= 0, got {seconds!r}")
    elif name == "xfail":
        strict = kwargs.get("strict", False)
        if not isinstance(strict, bool):
            raise TypeError(f"vor.mark.xfail(strict=...) takes a bool, got {strict!r}")


class _MarkNamespace:
    """`vor.mark`: every attribute is a mark of that name, except `parametrize`."""

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        if name == "parametrize":
            return parametrize
        return MarkDecorator(Mark(name))

    def __repr__(self) -> str:
        return "vornale.mark"


mark = _MarkNamespace()


class ParamValue(FrozenRecord):
    """`vor.param(value, id="...")`: one parametrize case with an id of its own."""

    __slots__ = _fields = ("value", "id")
    value: Any
    id: str | None

    def __init__(self, value: Any, id: str | None = None) -> None:
        object.__setattr__(self, "value", value)
        object.__setattr__(self, "id", id)


def param(value: Any, *, id: str | None = None) -> ParamValue:
    """Wraps one parametrize case to give it an explicit id."""
    if id is not None and not isinstance(id, str):
        raise TypeError(f"vor.param(id=...) takes a str, got {id!r}")
    return ParamValue(value, id)


class FixtureRef(FrozenRecord):
    """`vor.fixref("name")`: a parametrize case whose value is the named fixture's value."""

    __slots__ = _fields = ("name",)
    name: str

    def __init__(self, name: str) -> None:
        object.__setattr__(self, "name", name)

    def __repr__(self) -> str:
        return f"fixref({self.name!r})"


def fixref(name: str) -> FixtureRef:
    """Uses the value of fixture `name` as a parametrize case."""
    if not isinstance(name, str) or not name:
        raise TypeError(f"vor.fixref takes a fixture name, got {name!r}")
    return FixtureRef(name)


class Parametrize(FrozenRecord):
    """One parametrize decorator: argument names with their case lists, in keyword order."""

    __slots__ = _fields = ("arguments",)
    arguments: tuple[tuple[str, tuple[Any, ...]], ...]

    def __init__(self, arguments: tuple[tuple[str, tuple[Any, ...]], ...]) -> None:
        object.__setattr__(self, "arguments", arguments)


def parametrize(*args: Any, **arguments: Any) -> Callable[[Any], Any]:
    """`@vor.mark.parametrize(x=[1, 2], y=[3])`: each keyword is one argument with its cases.

    Keywords of one call and stacked decorators combine as a cartesian product in the order they are
    written.
    """
    if args:
        raise TypeError("parametrize takes keyword arguments only, one per argument name: "
                        "@vor.mark.parametrize(x=[1, 2])")
    if not arguments:
        raise TypeError("parametrize needs at least one keyword argument: @vor.mark.parametrize(x=[1, 2])")
    entries = []
    for name, cases in arguments.items():
        if isinstance(cases, (str, bytes)) or not hasattr(cases, "__iter__"):
            raise TypeError(f"parametrize argument '{name}' takes a list of cases, got {cases!r}")
        entries.append((name, tuple(cases)))
    record = Parametrize(tuple(entries))

    def decorate(target: Any) -> Any:
        _prepend(target, _PARAMS_ATTR, record)
        return target

    return decorate


def get_parametrizations(obj: Any) -> list[Parametrize]:
    own = getattr(obj, "__dict__", {}).get(_PARAMS_ATTR)
    if own is None:
        func = getattr(obj, "__func__", None)
        own = getattr(func, "__dict__", {}).get(_PARAMS_ATTR) if func is not None else None
    return list(own or ())
