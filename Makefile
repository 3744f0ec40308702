# One entry point for building, testing, benchmarking and the demo.
PYTHON      := /usr/bin/python3
BUILD       := build
BUILD_ASAN  := build-asan
BUILD_TSAN  := build-tsan
BUILD_FUZZ  := build-fuzz
FUZZ_CXX    ?= clang++-19
FUZZ_SECONDS ?= 60
JOBS        ?= $(shell nproc)
# Packs in the scale benchmark's stores (1000000 for the large run).
SCALE_PACKS ?= 100000
CMAKE_GEN   := -G Ninja -DPython3_EXECUTABLE=$(PYTHON) -DQMR_WERROR=ON
# Build directories configured before warnings became errors by option get
# the option switched on once.
werror = @grep -q '^QMR_WERROR:BOOL=ON' $(1)/CMakeCache.txt || cmake -S . -B $(1) -DQMR_WERROR=ON >/dev/null

.PHONY: all deps deps-fuzz build test test-cpp test-python demo bench test-sanitize test-tsan fuzz fuzz-build test-fuzz-surface clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	$(call werror,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then \
	    PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python; \
	fi

demo: build
	@if [ -f examples/quickstart.py ] && [ -d $(BUILD)/python ]; then \
	    PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/quickstart.py; \
	else \
	    ./$(BUILD)/example_demo; \
	fi

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	@if [ -x $(BUILD)/scale_bench ]; then echo "== $(BUILD)/scale_bench"; \
	    $(BUILD)/scale_bench --packs $(SCALE_PACKS) || exit 1; fi
	@for b in bench/*.py; do echo "== $$b"; PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) $$b || exit 1; done

$(BUILD_ASAN)/build.ninja:
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	    -DQMR_SANITIZE=address,undefined,float-cast-overflow -DQMR_BUILD_BENCH=OFF -DQMR_BUILD_PYTHON=OFF

test-sanitize: deps $(BUILD_ASAN)/build.ninja
	$(call werror,$(BUILD_ASAN))
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	    -DQMR_SANITIZE=thread -DQMR_BUILD_BENCH=OFF -DQMR_BUILD_PYTHON=OFF

test-tsan: deps $(BUILD_TSAN)/build.ninja
	$(call werror,$(BUILD_TSAN))
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS)

deps-fuzz:
	@QMR_WITH_FUZZ=1 scripts/install-deps

$(BUILD_FUZZ)/build.ninja:
	cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	    -DQMR_BUILD_FUZZ=ON -DQMR_BUILD_TESTS=OFF -DQMR_BUILD_BENCH=OFF -DQMR_BUILD_PYTHON=OFF

fuzz-build: deps-fuzz $(BUILD_FUZZ)/build.ninja
	$(call werror,$(BUILD_FUZZ))
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

# Every fuzz target for FUZZ_SECONDS each (FUZZ_TARGETS picks some), then
# the executions and coverage per target.
fuzz: fuzz-build
	scripts/run-fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The generated-argument suite over the Python surface with a larger budget
# (FUZZ_EXAMPLES examples per method group).
test-fuzz-surface: build
	QMR_FUZZ_EXAMPLES=$${FUZZ_EXAMPLES:-2000} PYTHONPATH=$(CURDIR)/$(BUILD)/python \
	    $(PYTHON) -m pytest -q tests/python/test_fuzz_surface.py

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ)
