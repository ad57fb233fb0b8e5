import vornale as vor


def test_plugin_fixture(sample_value: vor.Fixture[int]):
    assert sample_value == 42
