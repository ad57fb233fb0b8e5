# Development entry points. `make test` and `make demo` work on a fresh machine: they set up the
# interpreter, the libraries and .venv/ first (cached; a second run only checks stamps).
SHELL := /bin/bash
ROOT := $(CURDIR)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
DEV_BUILD := $(ROOT)/build/dev
JOBS ?= $(shell nproc)
INSTALL_STAMP := $(VENV)/.vornale-installed
PACKAGE_INPUTS := $(shell find src python cmake -type f -not -name '*.pyc' 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: setup bootstrap install demo test test-cpp test-py bench clean

setup: bootstrap install

bootstrap:
	@bash tools/bootstrap

install: bootstrap $(INSTALL_STAMP)

$(INSTALL_STAMP): $(PACKAGE_INPUTS)
	@echo "installing vornale into .venv"
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps --disable-pip-version-check . >/dev/null
	@touch $@

demo: setup
	@cd examples/demo && $(VENV)/bin/vornale; status=$$?; echo "vornale exited with status $$status"

test: setup test-cpp test-py

test-cpp: bootstrap
	@cmake -S . -B $(DEV_BUILD) -G Ninja -DVORNALE_BUILD_TESTS=ON -DPython_EXECUTABLE=$(PY) >/dev/null
	@cmake --build $(DEV_BUILD) -j $(JOBS)
	@ctest --test-dir $(DEV_BUILD) --output-on-failure

test-py: install
	@$(PY) -m pytest -q -n $(JOBS) tests/py

bench: setup
	@$(PY) bench/run.py

clean:
	rm -rf build $(INSTALL_STAMP)
