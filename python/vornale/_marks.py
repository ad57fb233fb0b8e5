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
    """One mark as applied: its name and the arguments it was called with.

    The arguments of the built-in marks are checked when the mark is made, so that a mistyped or
    unsupported argument fails the collection of its module instead of being dropped.
    """

    __slots__ = ("name", "args", "kwargs", "_settled")
    _fields = ("name", "args", "kwargs")
    name: str
    args: tuple[Any, ...]
    kwargs: dict[str, Any]

    def __init__(self, name: str, args: tuple[Any, ...] = (), kwargs: dict[str, Any] | None = None) -> None:
        kwargs = {} if kwargs is None else kwargs
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "args", args)
        object.__setattr__(self, "kwargs", kwargs)
        object.__setattr__(self, "_settled", _settle(name, args, kwargs))

    @property
    def reason(self) -> str | None:
        """The `reason=` of skip and xfail marks (also accepted as a positional argument)."""
        settled = self._settled
        if settled is not None and "reason" in settled:
            return settled["reason"]
        return self.kwargs.get("reason")

    @property
    def condition(self) -> bool:
        """Whether a skip or xfail mark applies: its condition's truth value, true when none is given."""
        settled = self._settled
        return True if settled is None else settled.get("condition", True)

    @property
    def raises(self) -> tuple[type[BaseException], ...] | None:
        """The exception types an xfail mark expects; None for any exception."""
        settled = self._settled
        return None if settled is None else settled.get("raises")

    @property
    def strict(self) -> bool:
        """Whether an unexpected pass under this xfail mark fails the run."""
        settled = self._settled
        return False if settled is None else settled.get("strict", False)


# The arguments each built-in mark takes, by keyword; positional forms are read by `_settle`.
_KEYWORDS = {
    "skip": ("condition", "reason"),
    "xfail": ("condition", "reason", "raises", "strict"),
    "timeout": ("seconds",),
    "inprocess": (),
}


def _settle(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> dict[str, Any] | None:
    """The arguments of a built-in mark by name, checked; None for another mark (custom marks take any).

    `skip` and `xfail` take `(condition, reason)` by position or keyword, where a single positional
    str is the reason; `xfail` takes `raises` and `strict` by keyword.
    """
    keywords = _KEYWORDS.get(name)
    if keywords is None:
        return None
    for key in kwargs:
        if key not in keywords:
            takes = ", ".join(keywords) if keywords else "no arguments"
            raise TypeError(f"vor.mark.{name} got an unexpected argument '{key}' (it takes: {takes})")
    if name == "inprocess":
        if args:
            raise TypeError(f"vor.mark.inprocess takes no arguments, got {len(args)} positional")
        return {}
    if name == "timeout":
        if len(args) > 1:
            raise TypeError(f"vor.mark.timeout takes one argument (seconds), got {len(args)} positional")
        if args and "seconds" in kwargs:
            raise TypeError("vor.mark.timeout got multiple values for argument 'seconds'")
        seconds = kwargs.get("seconds", args[0] if args else None)
        if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))
                                    or seconds < 0):
            raise TypeError(f"vor.mark.timeout takes a number of seconds >= 0, got {seconds!r}")
        return {"seconds": seconds}
    if len(args) > 2:
        raise TypeError(f"vor.mark.{name} takes at most 2 positional arguments (condition, reason), "
                        f"got {len(args)}")
    positional: dict[str, Any] = {}
    if len(args) == 1 and isinstance(args[0], str) and "reason" not in kwargs:
        positional["reason"] = args[0]
    elif args:
        positional["condition"] = args[0]
        if len(args) == 2:
            positional["reason"] = args[1]
    for key in positional:
        if key in kwargs:
            raise TypeError(f"vor.mark.{name} got multiple values for argument '{key}'")
    given = {**positional, **kwargs}
    settled: dict[str, Any] = {"condition": True, "reason": None}
    if "condition" in given:
        condition = given["condition"]
        if isinstance(condition, str):
            # A condition written as text would be evaluated by some runners; here it would always
            # be true, which is never what was meant.
            raise TypeError(f"vor.mark.{name} takes its condition as an expression, not as the text "
                            f"{condition!r}")
        try:
            settled["condition"] = bool(condition)
        except Exception as exc:
            raise TypeError(f"vor.mark.{name}: the condition {condition!r} has no truth value "
                            f"({type(exc).__name__}: {exc})") from None
    reason = given.get("reason")
    if reason is not None and not isinstance(reason, str):
        raise TypeError(f"vor.mark.{name}(reason=...) takes a str, got {reason!r}")
    settled["reason"] = reason
    if name == "xfail":
        strict = given.get("strict", False)
        if not isinstance(strict, bool):
            raise TypeError(f"vor.mark.xfail(strict=...) takes a bool, got {strict!r}")
        settled["strict"] = strict
        raises = given.get("raises")
        if raises is not None:
            types = raises if isinstance(raises, tuple) else (raises,)
            if not types or not all(isinstance(t, type) and issubclass(t, BaseException) for t in types):
                raise TypeError(f"vor.mark.xfail(raises=...) takes an exception type or a tuple of them, "
                                f"got {raises!r}")
            settled["raises"] = types
    return settled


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
            if self.mark.name in _KEYWORDS and isinstance(target, type) and issubclass(target, BaseException):
                # `@vor.mark.xfail(ValueError)` would otherwise mark the exception class and replace
                # the test with an instance of it.
                raise TypeError(f"vor.mark.{self.mark.name}({target.__name__}) names an exception class; "
                                f"an expected exception is given as raises={target.__name__}")
            _prepend(target, _MARKS_ATTR, self.mark)
            return target
        return MarkDecorator(Mark(self.mark.name, args, kwargs))

    def __repr__(self) -> str:
        return f"<vornale mark {self.mark.name}>"


def _is_decoratable(obj: Any) -> bool:
    return isinstance(obj, type) or callable(obj) and hasattr(obj, "__code__") or isinstance(
        obj, (staticmethod, classmethod))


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
        raise TypeError(_positional_advice(args))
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


def _positional_advice(args: tuple[Any, ...]) -> str:
    """The keyword form of `parametrize("a,b", [(1, 2), (3, 4)])`, the cases shown as given.

    Names that go together keep their cases together as one argument of tuples: a keyword per name
    would combine every value of each with every value of the others."""
    names_given = args[0]
    if isinstance(names_given, str):
        names = [n.strip() for n in names_given.split(",") if n.strip()]
    elif isinstance(names_given, (list, tuple)) and all(isinstance(n, str) for n in names_given):
        names = list(names_given)
    else:
        names = []
    shown = "[...]"
    if len(args) > 1:
        try:
            shown = repr(list(args[1]))
        except Exception:
            pass
        if len(shown) > 120:
            shown = shown[:117] + "..."
    lead = "parametrize takes keyword arguments only, one per argument:"
    if len(names) > 1:
        return (f"{lead} cases whose values go together are one argument of tuples, "
                f"@vor.mark.parametrize(case={shown}), unpacked in the test: {', '.join(names)} = case "
                f"(a keyword per name, {', '.join(f'{n}=[...]' for n in names)}, would run every combination)")
    return f"{lead} @vor.mark.parametrize({names[0] if names else 'x'}={shown if len(args) > 1 else '[1, 2]'})"


def get_parametrizations(obj: Any) -> list[Parametrize]:
    own = getattr(obj, "__dict__", {}).get(_PARAMS_ATTR)
    if own is None:
        func = getattr(obj, "__func__", None)
        own = getattr(func, "__dict__", {}).get(_PARAMS_ATTR) if func is not None else None
    return list(own or ())
