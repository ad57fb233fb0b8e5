import vornale as vor


@vor.mark.slow
def test_insert(db_session: vor.Fixture[dict]):
    db_session["rows"].append(1)


def test_query(db_session: vor.Fixture[dict], client: vor.Fixture[dict]):
    assert client is db_session


class TestPages:
    def test_page(self, client: vor.Fixture[dict]):
        assert client == {"rows": []}
