"""A library with asserts of its own; its tests live inside it."""

from .core import double


def check(x):
    """Returns `x` when it is positive.

    Examples:
        >>> check(2)
        2
        >>> check(-1)
        Traceback (most recent call last):
        AssertionError: not positive
    """
    assert x > 0, "not positive"
    return x


def check_bare(x):
    assert x > 0
    return x
