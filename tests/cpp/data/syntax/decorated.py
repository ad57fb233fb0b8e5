import vornale as vor

@vor.mark.slow
@vor.mark.timeout(5)
async def test_a():
    assert 1
    assert 2, "m"

class TestK:
    @staticmethod
    def test_b():
        def inner():
            assert False
        return inner

if True:
    def test_hidden():
        pass
elif False:
    class Nested:
        pass
else:
    pass
