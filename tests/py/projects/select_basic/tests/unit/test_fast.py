def test_c():
    assert True


async def test_d():
    assert True
