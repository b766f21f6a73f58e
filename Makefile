# make demo: set up, build, run the demo.  make test: set up, build, run every test.
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD_DIR := build/release
# The C++ tests alone, built with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_DIR := build/sanitize
STAMP     := $(VENV)/.setup-done
# The development build: the C++ tests and benchmarks, and warnings as errors in the project's own code.
DEV_DEFINES := -DCORVALITH_BUILD_TESTS=ON -DCORVALITH_BUILD_BENCHMARKS=ON -DCORVALITH_WERROR=ON

.PHONY: all setup build sanitize test demo bench clean
all: build

setup: $(STAMP)
$(STAMP): scripts/setup.sh requirements-dev.txt
	bash scripts/setup.sh
	touch $@

build: setup
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	    -Cbuild-dir=$(BUILD_DIR) $(DEV_DEFINES:-D%=-Ccmake.define.%) .

# Only the test executable and the core libraries it links; sanitizer reports stop the run.
sanitize: setup
	$(VENV)/bin/cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	    -DCMAKE_BUILD_TYPE=Sanitize -DCORVALITH_BUILD_MODULE=OFF $(DEV_DEFINES) >/dev/null
	$(VENV)/bin/cmake --build $(SANITIZE_DIR) --target corvalith_cpp_tests

test: build sanitize
	$(PY) -m pytest -q
	$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=ignore
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(VENV)/bin/ctest --test-dir $(SANITIZE_DIR) --output-on-failure --no-tests=ignore

demo: build
	$(PY) examples/demo.py

# Every benchmark script in turn; each prints its own figures beside the peer's.
bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build
