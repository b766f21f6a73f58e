# make demo: set up, build the module, run the demo.  make test: set up, build the module, the C++ tests and the
# benchmarks, run every test. Each stage prints a line, and the build its step counter.
VENV      := .venv
PY        := $(VENV)/bin/python
# One tree for both builds: they compile the module's objects alike, so switching rebuilds only what differs.
BUILD_DIR := build/release
# The C++ tests alone, built with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_DIR := build/sanitize
STAMP     := $(VENV)/.setup-done
# The development build: the module plus the C++ tests and benchmarks.
DEV_DEFINES := -DCORVALITH_BUILD_TESTS=ON -DCORVALITH_BUILD_BENCHMARKS=ON
# pip -v passes on the build backend's stages (configure, build, install) and Ninja's step counter.
PIP_INSTALL := $(PY) -m pip install -v --disable-pip-version-check --no-build-isolation --no-deps \
               -Cbuild-dir=$(BUILD_DIR)

.PHONY: all setup module build sanitize test demo bench format clean
all: build

setup: $(STAMP)
$(STAMP): scripts/setup.sh requirements-dev.txt
	@echo "== setup: Debian packages and Python tools"
	bash scripts/setup.sh
	touch $@

# The module alone, as pyproject.toml defines the wheel: warnings stay warnings.
module: setup
	@echo "== module: configure, build, install into $(VENV)"
	$(PIP_INSTALL) .

# Warnings in the project's own code fail this build, also those of objects that `make module` compiled.
build: setup
	@echo "== build: the module, the C++ tests and the benchmarks; configure, build, install into $(VENV)"
	$(PIP_INSTALL) $(DEV_DEFINES:-D%=-Ccmake.define.%) .
	$(PY) scripts/check_warnings.py $(BUILD_DIR)

# Only the test executable and the core libraries it links; sanitizer reports stop the run.
sanitize: setup
	@echo "== sanitize: the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
	$(VENV)/bin/cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	    -DCMAKE_BUILD_TYPE=Sanitize -DCORVALITH_BUILD_MODULE=OFF $(DEV_DEFINES) >/dev/null
	$(VENV)/bin/cmake --build $(SANITIZE_DIR) --target corvalith_cpp_tests
	$(PY) scripts/check_warnings.py $(SANITIZE_DIR)

test: build sanitize
	@echo "== test: C++ format, Python, C++, C++ under the sanitizers"
	scripts/check_format.sh
	$(PY) -m pytest -q
	$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=ignore
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(VENV)/bin/ctest --test-dir $(SANITIZE_DIR) --output-on-failure --no-tests=ignore

demo: module
	@echo "== demo"
	$(PY) examples/demo.py

# Every benchmark script in turn; each prints its own figure beside the peer's.
bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# Rewrites the C++ sources in the house format (.clang-format).
format:
	scripts/check_format.sh --fix

clean:
	rm -rf build
