"""Command-line entry: hands the argument list to the core and exits with its status."""

import sys


def main() -> None:
    from _vornale import run

    sys.exit(run(sys.argv[1:]))


if __name__ == "__main__":
    main()
