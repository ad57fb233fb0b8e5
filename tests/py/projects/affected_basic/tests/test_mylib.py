import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from mylib.core import THING  # noqa: E402


def test_mylib():
    assert THING == 3
