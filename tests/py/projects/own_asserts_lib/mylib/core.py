def double(x):
    """Twice `x`.

    Examples:
        >>> double(2)
        4
    """
    assert isinstance(x, int)
    return 2 * x
