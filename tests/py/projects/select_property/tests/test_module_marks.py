import vornale as vor

vor_mark = [vor.mark.db]


def test_in_db_module():
    assert True


@vor.mark.api
def test_api_in_db_module():
    assert True
