import vornale as vor

API = vor.mark.api
vor_mark = API


def test_named():
    assert True
