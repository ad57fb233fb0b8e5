import mylib.tests.sub as here
from vornale import Fixture


def test_fixture_home_is_test_code(answer: Fixture[int]):
    assert answer == 42
    assert "_VornaleAssertionError" in vars(here)
