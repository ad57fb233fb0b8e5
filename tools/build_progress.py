#!/usr/bin/env python3
"""Shows how far a build has come while pip builds the extension, and keeps its whole output.

    pip install -v ... 2>&1 | python3 tools/build_progress.py LOG

Reads the build's output from stdin and writes all of it to LOG. On a terminal it keeps one line
up to date ("compiling 40/212"); elsewhere (CI logs) it prints a line at each tenth of the way, so a
cold build of several minutes is never silent and a log never fills with a line per file.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

# Ninja's status prefix: "[12/212] Building CXX object ...".
STEP = re.compile(r"^\s*\[(\d+)/(\d+)\] ")


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: build_progress.py LOG", file=sys.stderr)
        return 2
    log_path = Path(argv[1])
    log_path.parent.mkdir(parents=True, exist_ok=True)
    tty = sys.stdout.isatty()
    shown_tenth = -1
    drew = False
    with log_path.open("w", encoding="utf-8", errors="replace") as log:
        for line in sys.stdin:
            log.write(line)
            match = STEP.match(line)
            if not match:
                continue
            done, total = int(match[1]), int(match[2])
            if done == 0:
                continue  # ninja's own re-check of globbed folders, before any compiling
            if tty:
                sys.stdout.write(f"\r  compiling {done}/{total}")
                drew = True
            else:
                tenth = done * 10 // max(total, 1)
                if tenth == shown_tenth:
                    continue
                shown_tenth = tenth
                sys.stdout.write(f"  compiling {done}/{total}\n")
            sys.stdout.flush()
    if drew:
        sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
