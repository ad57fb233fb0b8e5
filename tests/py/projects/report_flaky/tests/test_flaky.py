from pathlib import Path

import vornale as vor

MARK = Path(__file__).with_name("attempted")


def test_second_time_lucky():
    if not MARK.exists():
        MARK.write_text("1")
        assert 1 == 2, "first attempt fails"


@vor.mark.parametrize(n=[1, 2])
def test_case_second_time_lucky(n):
    mark = MARK.with_name(f"attempted{n}")
    if n == 2 and not mark.exists():
        mark.write_text("1")
        assert n == 3, "first attempt fails"
