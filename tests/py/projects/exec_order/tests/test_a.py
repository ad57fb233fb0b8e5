from pathlib import Path

LOG = Path(__file__).parents[1] / "order.log"


def test_a_1():
    with LOG.open("a") as f:
        f.write("a\n")
