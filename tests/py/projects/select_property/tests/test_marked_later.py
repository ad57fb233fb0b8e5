import vornale as vor


def test_marked_later():
    assert True


vor.mark.api(test_marked_later)


class TestLater:
    def test_method(self):
        assert True


vor.mark.slow(TestLater)
