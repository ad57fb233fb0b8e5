import vornale as vor

vor_mark = [vor.mark.slow] + [vor.mark.api]


def test_concatenated():
    assert True
