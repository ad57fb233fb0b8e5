"""Command-line entry: hands the argument list to the core and exits with its status."""

import gc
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
    status = run(sys.argv[1:])
    # Everything the run imported and built is about to go with the process. Frozen, the exit's
    # garbage collections skip it: tens of milliseconds on a large suite. Exit handlers, thread joins
    # and the teardown of modules still run as usual.
    gc.freeze()
    sys.exit(status)


if __name__ == "__main__":
    main()
