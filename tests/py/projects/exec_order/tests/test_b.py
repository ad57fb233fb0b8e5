from pathlib import Path

LOG = Path(__file__).parents[1] / "order.log"


def test_b_1():
    with LOG.open("a") as f:
        f.write("b\n")


def test_b_2():
    with LOG.open("a") as f:
        f.write("b\n")
