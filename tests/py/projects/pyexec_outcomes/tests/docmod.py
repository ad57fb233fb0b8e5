"""Docstring examples run as tests."""


def good():
    """Adds up.

    >>> 1 + 1
    2
    """


class Box:
    def size(self):
        """Measures.

        >>> Box().size()
        3
        """
        return 3


def bad():
    """Wrong expectation.

    >>> x = 2
    >>> x * 2
    5
    """
