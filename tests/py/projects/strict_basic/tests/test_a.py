def test_clean():
    assert 1 + 1 == 2, "arithmetic"


def test_bare():
    value = 3
    assert value == 3
    if value:
        assert value > 0


class TestK:
    def test_method(self):
        assert True
