"""Small arithmetic helpers.

>>> add(1, 2)
3
"""


def add(a, b):
    """Add two numbers.

    Examples:
        >>> add(2, 2)
        4
    """
    return a + b


def halve(n):
    """Halve a number.

    >>> halve(4)
    2.0
    """
    return n / 2


class Box:
    """A box.

    Examples:
        >>> Box(3).size
        3
    """

    def __init__(self, size):
        self.size = size

    def grow(self):
        """Grow the box by one.

        Examples:
            >>> Box(1).grow()
            3
        """
        return self.size + 1


def undocumented():
    return None
