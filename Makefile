# Thin wrapper over CMake. `make run` starts the daemon in the foreground on etc/kiv.ini;
# `make test` builds (with ASan/UBSan) and runs every test.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build run test bench bench-build clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKIV_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKIV_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	exec $(BUILD_DIR)/daemon/kivd -exec -nodefer -f etc/kiv.ini

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench-build: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON -DKIV_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS)

bench: bench-build
	@for b in $(BENCH_DIR)/bench/*/*_bench; do \
	  if [ -x "$$b" ]; then echo "== $$b"; "$$b" $(BENCH_ARGS) || exit 1; fi; \
	done

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)

# Fuzzing: every decoder's target, built with clang and libFuzzer in its own directory, runs
# FUZZ_SECONDS on its committed corpus; new inputs collect under $(FUZZ_DIR)/corpus, failing
# ones under $(FUZZ_DIR)/artifacts.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_ARGS ?=

.PHONY: fuzz fuzz-build

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DKIV_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kiv_fuzz_targets

fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/artifacts
	@for f in $(FUZZ_DIR)/tests/fuzz/*_fuzz; do \
	  name=$$(basename $$f _fuzz); \
	  mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/$$name- $(FUZZ_ARGS) \
	    $(FUZZ_DIR)/corpus/$$name tests/fuzz/corpus/$$name || exit 1; \
	done
