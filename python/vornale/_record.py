"""Plain record classes: equality, hash and repr over the fields named in `_fields`.

The records the runner builds at start-up and per test are hand-written classes with `__slots__` and
an explicit `__init__`: defining them costs nothing at import (no generated code, no `dataclasses`,
`inspect` or `re` on the start-up road) and building one is a plain call. They behave as the generated
records they replace: `==` compares the fields of two records of one class, `repr` reads
`Name(field=value, ...)`, and a frozen record hashes its fields and refuses assignment.
"""

from __future__ import annotations


class Record:
    """Mutable record: equality over the fields, no hash (as a mutable value should not have one)."""

    __slots__ = ()
    _fields: tuple[str, ...] = ()

    def _values(self) -> tuple:
        return tuple([getattr(self, name) for name in self._fields])

    def __eq__(self, other: object) -> bool:
        if other.__class__ is self.__class__:
            return self._values() == other._values()  # type: ignore[attr-defined]
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._fields)
        return f"{self.__class__.__qualname__}({inner})"

    def copy(self) -> Record:
        """A shallow copy: a new record holding the same field values."""
        twin = object.__new__(self.__class__)
        for name in self._fields:
            object.__setattr__(twin, name, getattr(self, name))
        return twin


class IdentityRecord(Record):
    """A record that stands for one thing: equal only to itself, hashed by identity."""

    __slots__ = ()
    __eq__ = object.__eq__  # type: ignore[assignment]
    __hash__ = object.__hash__  # type: ignore[assignment]


class FrozenRecord(Record):
    """Immutable record: hashed by its fields; `__init__` sets them with `object.__setattr__`."""

    __slots__ = ()

    def __hash__(self) -> int:
        return hash(self._values())

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"cannot assign to field {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r}")

    def __reduce__(self) -> tuple:
        # Copies and pickles are rebuilt through `__init__` (its parameters are the fields, in order):
        # the default, setting the slots one by one, would be refused.
        return (self.__class__, self._values())
