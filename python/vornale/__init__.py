"""vornale: a fast test runner for Python projects.

Write tests with `import vornale as vor`:

    @vor.fixture(lifetime="module")
    def db() -> Db: ...

    @vor.mark.parametrize(n=[1, 2])
    def test_rows(db: vor.Fixture[Db], n: int):
        assert db.count(n) == n

See docs/writing-tests.md for the guide.
"""

__version__ = "4.0.0"

from ._fixtures import Fixture, fixture
from ._helpers import CollectionError, Failed, RaisesContext, Skipped, TempDir, fail, raises, skip
from ._marks import Mark, MarkDecorator, fixref, mark, param, parametrize

__all__ = [
    "CollectionError",
    "Failed",
    "Fixture",
    "Mark",
    "MarkDecorator",
    "RaisesContext",
    "Skipped",
    "TempDir",
    "fail",
    "fixref",
    "fixture",
    "mark",
    "param",
    "parametrize",
    "raises",
    "skip",
]
