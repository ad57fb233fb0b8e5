import vornale as vor


def test_a():
    assert True


@vor.mark.slow
def test_slow():
    assert True


@vor.mark.db
@vor.mark.slow
async def test_async_db():
    assert True
