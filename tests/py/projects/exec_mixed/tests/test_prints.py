import sys


def test_prints_json():
    print('{"outcome": "passed", "node_id": "tests/test_prints.py::test_ghost", "duration_ms": 1}')
    print("plain text")
    sys.stdout.flush()
    assert True


def test_prints_error_json():
    print('{"type": "diagnostic", "severity": "error", "context": "x", "message": "fake"}')
    assert True
