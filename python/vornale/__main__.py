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


def open_standard_descriptors() -> None:
    """Opens the null device on descriptors 0, 1 and 2 where the run was started with one closed
    (`2>&-`), with Python streams on them.

    Left closed, the next pipe or file the run opens takes that number: the run's workers would
    find their task pipe on the descriptor they take for standard error, and a test writing to
    `sys.stderr` (None without the descriptor) would fail, where with the stream open it passes."""
    import os

    streams = ("stdin", "stdout", "stderr")
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            continue
        except OSError:
            pass
        null = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
        else:
            os.set_inheritable(fd, True)
        name = streams[fd]
        if getattr(sys, name) is None:
            # As the interpreter would have made it: text, line by line for the writing ones.
            stream = open(fd, "r" if fd == 0 else "w", encoding="utf-8", closefd=False,
                          errors="strict" if fd == 0 else "backslashreplace", buffering=-1 if fd == 0 else 1)
            setattr(sys, name, stream)
            setattr(sys, f"__{name}__", stream)


def main() -> None:
    open_standard_descriptors()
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
