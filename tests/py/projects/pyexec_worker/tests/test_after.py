from pathlib import Path

LOG = Path(__file__).parents[1] / "events.log"


def test_after():
    with LOG.open("a") as f:
        f.write("after runs\n")
