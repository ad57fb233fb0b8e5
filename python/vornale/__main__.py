"""Command-line entry: hands the argument list to the core and exits with its status."""

import sys


def main() -> None:
    from _vornale import run

    # What a test prints that is not valid Unicode (a lone surrogate) shows as a backslash escape, as
    # on a worker, whose prints go to standard error; under a strict stream it would otherwise fail the
    # test with a UnicodeEncodeError that a worker never raises.
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")
    sys.exit(run(sys.argv[1:]))


if __name__ == "__main__":
    main()
