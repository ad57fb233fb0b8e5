import vornale as vor


def test_add():
    assert 1 + 1 == 2


def test_wrong():
    assert 1 + 1 == 3


def test_numbers(numbers: vor.Fixture[list[int]]):
    assert sum(numbers) == 6


@vor.mark.skip(reason="not today")
def test_skipped():
    assert False


@vor.mark.xfail(reason="known")
def test_known_bug():
    assert 0


class TestGroup:
    def test_method(self):
        assert "a" in "abc"

    def test_method_fails(self):
        assert [1, 2, 3] == [1, 2, 4]
