"""What kind of test an item is, as far as the wire tells: a plain test or one parametrised case."""

from __future__ import annotations


class TestKind:
    """The parameter id of a case (without brackets), or None for a test without parameters."""

    __slots__ = ("param_id",)
    __test__ = False  # keep harnesses from collecting this class by its name

    def __init__(self, param_id: str | None) -> None:
        if param_id is not None and not isinstance(param_id, str):
            raise TypeError(f"param_id must be a str or None, not {type(param_id).__name__}")
        self.param_id = param_id

    @property
    def parametrized(self) -> bool:
        return self.param_id is not None

    def __eq__(self, other: object) -> bool:
        return isinstance(other, TestKind) and other.param_id == self.param_id

    def __hash__(self) -> int:
        return hash(("TestKind", self.param_id))

    def __repr__(self) -> str:
        return f"TestKind({self.param_id!r})"


def from_wire(param_id: str | None) -> TestKind:
    """Builds the kind from a task item's `param_id` member (a str, or None)."""
    return TestKind(param_id)
