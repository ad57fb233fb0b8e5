"""Reading a large timing cache: the reader on simdjson beside the hand-written reader it replaced,
on one text of the size the fixture benchmark's cache has (about 6.9 MB), alternating. Reports the
best and the median of each and their ratio; fails when the new reader is slower by more than the
noise allows.

    python bench/bench_cache_read.py [MODULES] [ROUNDS]
"""

from __future__ import annotations

import sys

import cpp_bench

# 530 files of 40 tests make a cache of about 6.9 MB.
MODULES = 530
ROUNDS = 15


def main() -> int:
    modules = int(sys.argv[1]) if len(sys.argv) > 1 else MODULES
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    bench = cpp_bench.load("_vornale_bench_cache_read")
    r = bench.run(modules, rounds)
    if r["old_tests"] != r["new_tests"] or r["new_tests"] == 0:
        print(f"the readers disagree: {r['old_tests']} tests against {r['new_tests']}")
        return 1
    print(f"cache of {r['bytes'] / 1e6:.1f} MB, {r['new_tests']} tests, {rounds} rounds each")
    print(f"{'':24} {'best':>10} {'median':>10}")
    print(f"{'hand-written reader':24} {r['old_best'] * 1000:8.2f} ms {r['old_median'] * 1000:8.2f} ms")
    print(f"{'simdjson reader':24} {r['new_best'] * 1000:8.2f} ms {r['new_median'] * 1000:8.2f} ms")
    ratio = r["new_median"] / r["old_median"]
    print(f"{'new / old (median)':24} {ratio:10.2f}")
    return 0 if ratio <= 1.10 else 1


if __name__ == "__main__":
    sys.exit(main())
