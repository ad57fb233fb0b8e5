import vornale as vor

SIZES = [1, 2]


@vor.parametrize(n=[1, 2, 3])
def test_literal(n):
    assert n


@vor.parametrize(n=SIZES)
@vor.mark.db
def test_named_cases(n):
    assert n
