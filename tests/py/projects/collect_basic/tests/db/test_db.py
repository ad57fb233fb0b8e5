import vornale as vor


@vor.mark.timeout(5)
def test_schema(schema: vor.Fixture[list]):
    assert schema == []
