"""Runs the C++ unit tests, which live in an extension module so that they share the product's
interpreter: `python run_units.py MODULE_PATH [--gtest_* ...]`. ctest calls it once to list the
cases and then once per case."""
import importlib.util
import sys

path = sys.argv[1]
found = importlib.util.spec_from_file_location("_vornale_cpptests", path)
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
sys.exit(module.main(sys.argv[2:]))
