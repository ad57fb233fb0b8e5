import vornale as vor

vor_mark = vor.mark.unit


@vor.mark.parametrize(
    case=[vor.param(1, id="one"), 2],
)
@vor.mark.custom_thing(reason="x")
def test_multiline_decorators(case):
    pass


class TestNested:
    class Helper:
        def test_not_collected(self):
            pass

    def test_outer(self):
        pass


def test_last(db: vor.Fixture["db"]):
    assert db
