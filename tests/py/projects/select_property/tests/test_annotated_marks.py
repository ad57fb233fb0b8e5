import vornale as vor

vor_mark: list = [vor.mark.api]


def test_annotated():
    assert True
