"""The user-facing decorators and helpers refuse bad arguments with clear errors."""

from __future__ import annotations

import pytest

import vornale as vor


def _target():
    pass


@pytest.mark.parametrize("make, error, text", [
    (lambda: vor.mark.timeout(-1), TypeError, "takes a number of seconds >= 0, got -1"),
    (lambda: vor.mark.timeout("5"), TypeError, "takes a number of seconds >= 0, got '5'"),
    (lambda: vor.mark.xfail(reason="r", strict=1), TypeError, "strict=...) takes a bool, got 1"),
    (lambda: vor.mark.slow(reason="x")(1, 2), TypeError, "was already given its arguments"),
    (lambda: vor.mark.parametrize(x=5), TypeError, "parametrize argument 'x' takes a list of cases, got 5"),
    (lambda: vor.mark.parametrize(x="ab"), TypeError, "parametrize argument 'x' takes a list of cases"),
    (lambda: vor.mark.parametrize(), TypeError, "needs at least one keyword argument"),
    (lambda: vor.param(1, id=3), TypeError, "vor.param(id=...) takes a str, got 3"),
    (lambda: vor.fixref(""), TypeError, "vor.fixref takes a fixture name"),
    (lambda: vor.fixture(lifetime="session"), ValueError, "fixture lifetime must be one of test, module, package, "
                                                          "task, process; got 'session'"),
    (lambda: vor.fixture(shared=True, lifetime="module"), ValueError, "shared=True means lifetime \"task\""),
    (lambda: vor.fixture(autouse="yes"), TypeError, "fixture(autouse=...) takes a bool, got 'yes'"),
    (lambda: vor.fixture(name="not valid"), ValueError, "must be an identifier"),
    (lambda: vor.raises(42), TypeError, "vor.raises takes exception classes"),
])
def test_bad_arguments(make, error, text):
    with pytest.raises(error) as caught:
        make()
    assert text in str(caught.value)


def test_marks_keep_source_order_and_arguments():
    @vor.mark.slow
    @vor.mark.timeout(2.5)
    @vor.mark.skip("positional reason")
    def test_x():
        pass

    from vornale._marks import get_marks

    marks = get_marks(test_x)
    assert [(m.name, m.args, m.kwargs) for m in marks] == [("slow", (), {}), ("timeout", (2.5,), {}),
                                                          ("skip", ("positional reason",), {})]
    assert marks[2].reason == "positional reason" and marks[0].reason is None


def test_raises_and_helpers():
    with vor.raises((KeyError, ValueError), match="bad") as caught:
        raise ValueError("a bad value")
    assert isinstance(caught.value, ValueError)
    with pytest.raises(vor.Failed, match="DID NOT RAISE KeyError"):
        with vor.raises(KeyError):
            pass
    with pytest.raises(vor.Failed, match="does not match"):
        with vor.raises(ValueError, match="^x"):
            raise ValueError("y")
    with pytest.raises(TypeError):  # another exception type passes through untouched
        with vor.raises(ValueError):
            raise TypeError("t")
    with pytest.raises(vor.Skipped) as skipped:
        vor.skip("later")
    assert skipped.value.reason == "later"
    with pytest.raises(AssertionError, match="boom"):
        vor.fail("boom")


def test_fixture_request_annotation_is_transparent_to_type_checkers():
    from vornale._bridge._registry import parse_request

    assert vor.Fixture[int].__args__ == (int,)
    request = parse_request("db", vor.Fixture[int])
    assert (request.param, request.name, request.by_name, request.arranged) == ("db", "db", False, int)
    request = parse_request("p", vor.Fixture["port"])
    assert (request.name, request.by_name, request.arranged) == ("port", True, "port")
    assert parse_request("x", int) is None and parse_request("x", "Fixture[Undefined]").arranged == "Undefined"
