import vornale as vor

vor_mark = vor.mark.db


def test_f():
    assert True
