# Development entry points. `make test` and `make demo` work on a fresh machine: they set up the
# interpreter, the libraries and .venv/ first (cached; a second run only checks stamps).
SHELL := /bin/bash
ROOT := $(CURDIR)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
INSTALL_STAMP := $(VENV)/.vornale-installed
PACKAGE_INPUTS := $(shell find src python cmake -type f -not -name '*.pyc' 2>/dev/null) CMakeLists.txt pyproject.toml
PIP_ARGS := -m pip install -q --no-build-isolation --no-deps --disable-pip-version-check
PIP_INSTALL := $(PY) $(PIP_ARGS)

# One build tree: the extension that pip installs and the C++ unit tests come from the same objects
# in build/dev, compiled once.
BUILD := build/dev
# WERROR=ON fails the build on any warning, as CI builds.
WERROR ?= OFF
BUILD_FLAGS := -C build-dir=$(BUILD) -C cmake.define.VORNALE_BUILD_TESTS=ON -C cmake.define.VORNALE_WERROR=$(WERROR)

# The sanitizer build: its own venv and build tree, AddressSanitizer and UndefinedBehaviorSanitizer.
SAN_VENV := $(ROOT)/.venv-san
SAN_PY := $(SAN_VENV)/bin/python
SAN_BUILD := build/sanitize
SAN_FLAGS := -C build-dir=$(SAN_BUILD) -C cmake.build-type=Sanitize -C cmake.define.VORNALE_BUILD_TESTS=ON
# Every process writes its reports into one folder rather than onto its stderr: a child whose
# failure a test expects (a worker, a run that should exit 1) would otherwise hide one in output
# nobody reads. Any report there fails the run. GCC's UBSan runtime, loaded beside ASan's, hands
# its log_path to ASan's copy of the setting and writes to stderr: a small library preloaded after
# both (tools/ubsan_log_path.cpp) hands it to UBSan's own, and tests/py/test_sanitizer_reports.py
# shows a child's report landing in the folder. A segmentation fault is left to the kernel: the
# fault-injection tests crash workers on purpose, and a crash of ours fails its test all the same.
SAN_REPORTS := $(ROOT)/$(SAN_BUILD)/reports
SAN_UBSAN_LOG := $(ROOT)/$(SAN_BUILD)/ubsan_log_path.so
SAN_ENV := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so) $(SAN_UBSAN_LOG)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:handle_segv=0:log_path=$(SAN_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$(SAN_REPORTS)/ubsan

.PHONY: setup bootstrap corpus install demo test test-cpp test-py bench sanitize clean

setup: bootstrap install

bootstrap:
	@bash tools/bootstrap

install: bootstrap $(INSTALL_STAMP)

# What the tests check against and the repository does not keep, fetched pinned into the cache for the
# tests only: CPython's own test suite (the parser's differential corpus) and the JUnit XSD.
corpus: bootstrap
	@bash tools/bootstrap --corpus

# The build's whole output goes to $(BUILD_LOG); the terminal sees how far it has come (a cold build
# compiles for minutes) and, when it fails, the end of the log.
BUILD_LOG := build/install.log
$(INSTALL_STAMP): $(PACKAGE_INPUTS)
	@echo "building vornale and installing it into .venv (full output: $(BUILD_LOG))"
	@set -o pipefail; CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation --no-deps --disable-pip-version-check $(BUILD_FLAGS) . 2>&1 \
		| $(PY) tools/build_progress.py $(BUILD_LOG) \
		|| { tail -n 60 $(BUILD_LOG); echo "the build failed; full output in $(BUILD_LOG)"; exit 1; }
	@touch $@

demo: setup
	@cd examples/demo && $(VENV)/bin/vornale; status=$$?; \
	echo "vornale exited with status $$status: tests/test_pricing.py::test_total_of_widgets fails on purpose, to show how a failure reads"

test: setup corpus test-cpp test-py

# The tree pip configured; building it again only compiles changed unit-test sources.
test-cpp: install
	@$(PY) tools/check_layers.py --quiet
	@cmake --build $(BUILD) -j $(JOBS)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-py: install
	@$(PY) -m pytest -q -n $(JOBS) tests/py

bench: setup
	@$(PY) bench/run.py

# Not part of `make test`: slower. CI runs it after `make test`; before landing native changes too.
sanitize:
	@VORNALE_VENV=$(SAN_VENV) bash tools/bootstrap
	@echo "installing vornale with sanitizers into .venv-san"
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(SAN_PY) $(PIP_ARGS) $(SAN_FLAGS) . >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@g++ -std=c++23 -O1 -shared -fPIC -o $(SAN_UBSAN_LOG) tools/ubsan_log_path.cpp -ldl
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	@status=0; \
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) || status=1; \
	$(SAN_ENV) $(SAN_PY) -m pytest -q -n $(JOBS) -m "not slow" tests/py || status=1; \
	if compgen -G '$(SAN_REPORTS)/*' >/dev/null; then \
		for report in $(SAN_REPORTS)/*; do echo "== $$report"; cat "$$report"; done; \
		echo "sanitizer reports above (kept in $(SAN_REPORTS))"; status=1; \
	fi; \
	exit $$status

clean:
	rm -rf build $(INSTALL_STAMP)
