"""Fetches the tree-sitter runtime and Python grammar sources (filled in with the parser work)."""

import sys

if __name__ == "__main__":
    sys.exit(0)
