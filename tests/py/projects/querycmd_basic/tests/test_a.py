import vornale as vor


@vor.mark.slow
@vor.mark.db
def test_ab():
    assert 1

def test_a():
    pass

class TestLogin:
    async def test_ok(self, db: vor.Fixture[int]):
        pass
