"""The description of one test that the core (or a worker task) hands to the executor."""

from __future__ import annotations

from ._test_kind import TestKind

DOCTEST_PREFIX = "<doctest>"


class TestMeta:
    """One test to run: where it lives, its name within the module, its node id, kind and markers.

    `fn_name` is "test_x" for a function, "TestK::test_y" for a method, and "<doctest>..." for a
    docstring example.
    """

    __slots__ = ("module_path", "fn_name", "node_id", "kind", "markers")
    __test__ = False

    def __init__(self, module_path: str, fn_name: str, node_id: str, kind: TestKind,
                 markers: frozenset[str]) -> None:
        if not (isinstance(module_path, str) and isinstance(fn_name, str) and isinstance(node_id, str)):
            _refuse(module_path=module_path, fn_name=fn_name, node_id=node_id)
        self.module_path = module_path
        self.fn_name = fn_name
        self.node_id = node_id
        self.kind = kind
        self.markers = frozenset(markers)

    @property
    def param_id(self) -> str | None:
        return getattr(self.kind, "param_id", None)

    @property
    def is_doctest(self) -> bool:
        return self.fn_name.startswith(DOCTEST_PREFIX)

    @property
    def class_name(self) -> str | None:
        """The class of a method test, or None for a plain function."""
        if self.is_doctest or "::" not in self.fn_name:
            return None
        return self.fn_name.rsplit("::", 1)[0]

    @property
    def function_name(self) -> str:
        """The bare function or method name."""
        if self.is_doctest:
            return self.fn_name
        return self.fn_name.rsplit("::", 1)[-1]

    def __repr__(self) -> str:
        return f"TestMeta({self.node_id!r}, markers={sorted(self.markers)!r})"


def _refuse(**texts: object) -> None:
    for name, value in texts.items():
        if not isinstance(value, str):
            raise TypeError(f"{name} must be a str, not {type(value).__name__}")
