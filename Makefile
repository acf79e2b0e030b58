# velorin: build, test and benchmarks, each in a local .venv on CPython 3.10.
SHELL := /bin/bash
PYTHON310 := $(shell PYENV_VERSION=3.10.13 pyenv which python3.10 2>/dev/null || command -v python3.10 || command -v python3)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
SITE = $(shell $(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')

.PHONY: install test bench clean

# The build's own output goes to build/install.log; build-progress shows its progress.
$(VENV)/.deps: pyproject.toml
	@echo "setting up $(VENV) (first time only): pip, the build tools and the pinned dependencies"
	test -x $(PY) || $(PYTHON310) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q scikit-build-core==1.2.0 pybind11==3.1.0 cmake==4.5.1 ninja==1.13.2 wheel==0.45.1
	mkdir -p build
	flock build/.install.lock scripts/build-progress build/install.log $(PIP) install -v --no-build-isolation ".[test]"
	touch $@

# Rebuilds only what changed: the CMake build tree lives in build/ (one build at a time).
install: $(VENV)/.deps
	mkdir -p build
	flock build/.install.lock scripts/build-progress build/install.log $(PIP) install -v --no-build-isolation --no-deps .
	echo "$(CURDIR)/host" > "$(SITE)/velorin_host.pth"

# One test process per core, up to eight (each has a Redis database of its own); the tests
# of one file run in one process, in order.
test: install
	scripts/with-redis scripts/with-mariadb $(VENV)/bin/pytest -q -n auto --maxprocesses 8 --dist loadfile

bench: install
	scripts/with-redis bash -c 'for b in bench/bench_*.py; do $(PY) "$$b" || exit 1; done'

clean:
	rm -rf build $(VENV)

# Both roads end to end on embedded defaults: python -m demo --help tells how to use
# services of your own (REDIS_URL, QDRANT_URL, OPENSEARCH_URL).
.PHONY: demo
demo: install
	PYTHONPATH=examples $(PY) -m demo
