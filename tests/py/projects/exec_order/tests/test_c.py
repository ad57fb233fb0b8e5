from pathlib import Path

LOG = Path(__file__).parents[1] / "order.log"


def test_c_1():
    with LOG.open("a") as f:
        f.write("c\n")


def test_c_2():
    with LOG.open("a") as f:
        f.write("c\n")


def test_c_3():
    with LOG.open("a") as f:
        f.write("c\n")
    assert False
