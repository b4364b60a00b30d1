# `make demo` runs the main job, `make test` builds and runs every test.
# Both create the project's virtual environment and install what they need.
PYTHON ?= python3.11
VENV := .venv
BIN := $(CURDIR)/$(VENV)/bin
# The one release build tree: the extension, the kernel tests and the kernel
# benchmark link the same kernel library, compiled once, and the installed
# wheel is built from it.
BUILD := build/release
SANITIZED_BUILD := build/kernels-sanitized
PYTEST_WORKERS ?= auto
ARM_BUILD := build/aarch64
WHEEL_BUILD := -C build-dir=$(BUILD) -C cmake.define.ZOR_BUILD_TESTS=ON

.PHONY: demo test bench install kernel-tests sanitized-kernel-tests arm-kernel-tests python-tests

demo: install
	$(BIN)/python bench/demo.py

test: kernel-tests sanitized-kernel-tests arm-kernel-tests python-tests

# The torch-free kernel benchmark, the tensor-level benchmark, generation by
# a whole model, the quality of plain and calibrated quantization on a
# model trained here, then serving with vLLM beside dense models.
bench: install
	$(BUILD)/kernel_bench
	$(BIN)/python bench/bench_trellis.py
	$(BIN)/python bench/bench_generate.py
	$(BIN)/python bench/bench_quality.py
	$(BIN)/python bench/bench_serve.py

$(VENV)/.deps: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(BIN)/pip install --no-deps -r requirements-dev.txt
	touch $@

# Builds (incrementally) the extension, the kernel tests and the kernel
# benchmark in $(BUILD), then installs the extension.
install: $(VENV)/.deps
	$(BIN)/pip install --no-build-isolation --no-deps $(WHEEL_BUILD) .

kernel-tests: install
	$(BIN)/ctest --test-dir $(BUILD) --output-on-failure

# The kernel tests once more under AddressSanitizer and UndefinedBehaviorSanitizer
# (any finding ends the run): an out-of-bounds access or an undefined shift in
# a kernel fails here even when the results happen to come out right.
sanitized-kernel-tests: $(VENV)/.deps
	$(BIN)/cmake -S . -B $(SANITIZED_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(BIN)/ninja \
		-DZOR_BUILD_PYTHON=OFF -DZOR_BUILD_TESTS=ON -DZOR_SANITIZE=ON
	$(BIN)/cmake --build $(SANITIZED_BUILD) --target kernel_tests
	$(BIN)/ctest --test-dir $(SANITIZED_BUILD) --output-on-failure

# The kernel library and its tests cross-built for AArch64 and run under
# qemu-aarch64, on an emulated processor without half-precision arithmetic
# and on one with it, the two at once; without the cross compiler or qemu
# they are skipped, saying so.
arm-kernel-tests: $(VENV)/.deps
	@if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null; then \
		echo "SKIP arm-kernel-tests: needs aarch64-linux-gnu-g++ (Debian g++-aarch64-linux-gnu) and qemu-aarch64 (Debian qemu-user)"; \
	else \
		$(BIN)/cmake -S . -B $(ARM_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(BIN)/ninja \
			-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/build_support/aarch64-linux-gnu.cmake \
			-DZOR_BUILD_PYTHON=OFF -DZOR_BUILD_TESTS=ON && \
		$(BIN)/cmake --build $(ARM_BUILD) --target kernel_tests && \
		$(BIN)/ctest --test-dir $(ARM_BUILD) --output-on-failure -j 2; \
	fi

# The pytest script, not `python -m pytest`: the latter would import the
# source tree's zor/ (which has no built extension) instead of the installed one.
# One process per core (pytest-xdist; PYTEST_WORKERS=4 for fewer on a shared
# machine): many tests wait on subprocesses or run single-threaded Python.
# Tests of one xdist_group run in one process (they share costly module
# fixtures: the vLLM runs).
python-tests: install
	$(BIN)/pytest -q -n $(PYTEST_WORKERS) --dist loadgroup
