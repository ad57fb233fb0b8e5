"""Command-line entry: hands the argument list to the core and exits with its status."""

import gc
import sys


def pass_interpreter_settings() -> None:
    """Puts `-B` and `-O` of this interpreter in the environment, where the run's workers (started as
    `python -m ...`) and the tests' own subprocesses find them: a worker must not write bytecode the
    user turned off, nor run code optimised otherwise than the main process's."""
    import os

    if sys.flags.dont_write_bytecode and not os.environ.get("PYTHONDONTWRITEBYTECODE"):
        os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    if sys.flags.optimize > 0:
        os.environ["PYTHONOPTIMIZE"] = str(sys.flags.optimize)


def main() -> None:
    from _vornale import run

    pass_interpreter_settings()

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
