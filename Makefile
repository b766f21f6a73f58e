# make demo: set up, build, run the demo.  make test: set up, build, run every test.
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD_DIR := build/release
STAMP     := $(VENV)/.setup-done

.PHONY: all setup build test demo bench clean
all: build

setup: $(STAMP)
$(STAMP): scripts/setup.sh requirements-dev.txt
	bash scripts/setup.sh
	touch $@

build: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	    -Cbuild-dir=$(BUILD_DIR) .

test: build
	$(PY) -m pytest -q
	$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=ignore

demo: build
	$(PY) examples/demo.py

# Every benchmark script in turn; each prints its own figures beside the peer's.
bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build
