# Replaces answers of the Python side, chosen by QUERYCMD_PATCH, so the core's handling of odd
# answers can be seen end to end. The conftest is imported inside the session the query opens.
import os

import vornale as vor
from vornale._bridge import fixture_lister, query_bridge

_PATCH = os.environ.get("QUERYCMD_PATCH", "")


def _tree(text):
    return lambda registry, **kwargs: text


def _raise(registry, **kwargs):
    raise ValueError("no tree today")


if _PATCH == "tree-error":
    fixture_lister.tree_fixtures_from_registry = _tree("error: boom")
elif _PATCH == "tree-error-later":
    fixture_lister.tree_fixtures_from_registry = _tree("fine\nerror: later")
elif _PATCH == "tree-short":
    fixture_lister.tree_fixtures_from_registry = _tree("error")
elif _PATCH == "tree-empty":
    fixture_lister.tree_fixtures_from_registry = _tree("")
elif _PATCH == "tree-raises":
    fixture_lister.tree_fixtures_from_registry = _raise
elif _PATCH == "tree-not-text":
    fixture_lister.tree_fixtures_from_registry = _tree(7)
elif _PATCH == "fixtures-not-text":
    query_bridge.fixture_entries = lambda registry: [{"name": "x", "shared": True}]
elif _PATCH == "fixtures-str":
    query_bridge.fixture_entries = lambda registry: "db"


@vor.fixture
def db() -> int:
    return 1
