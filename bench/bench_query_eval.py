"""Query expression evaluation: one expression with a regular expression, compiled once, evaluated
over 100,000 synthetic test entries. Reports entries per second (best of 5 passes) and the heap
allocations made while evaluating (the goal is none beyond the regex engine's own).
"""

from __future__ import annotations

import sys

import cpp_bench


def main() -> int:
    bench = cpp_bench.load("_vornale_bench_query_eval")
    r = bench.run(100_000, 5)
    print(f"expression: {r['expression']}")
    print(f"{r['entries']} entries, {r['matched']} matched")
    print(f"{'best pass':24} {r['best_seconds'] * 1000:9.2f} ms")
    print(f"{'entries per second':24} {r['entries_per_second']:12,.0f}")
    print(f"{'allocations (5 passes)':24} {r['allocations']:9}")
    if r["building_allocations"] == 0:
        print("the allocation counter saw nothing while building the entries; the figure above means nothing")
        return 1
    return 0 if r["allocations"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
