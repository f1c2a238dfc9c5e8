# Thin wrapper over CMake. Two build directories:
#   build/      the test build, with ASan/UBSan (`make build`, `make test`);
#   build-run/  the normal build, RelWithDebInfo without sanitizers (`make run`, `make install`,
#               and the benchmarks with `make bench-build`).
BUILD_DIR ?= build
RUN_DIR ?= build-run
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build normal run install test bench bench-build clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKIV_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The normal build: what `make run` runs and `make install` installs. No tests in it.
normal: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=OFF -DKIV_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RUN_DIR) -j $(JOBS)

# Fresh copies of the sample configuration and its authorization file with mode 0644, whatever
# the clone's umask left in etc/; state and runtime directories inside the build directory
# unless set already.
run: normal
	install -m 0644 etc/kiv.ini $(RUN_DIR)/kiv.ini
	install -m 0644 etc/authorization.txt $(RUN_DIR)/authorization.txt
	KIV_STATE_DIR=$${KIV_STATE_DIR:-$(abspath $(RUN_DIR))/state} \
	KIV_RUNTIME_DIR=$${KIV_RUNTIME_DIR:-$(abspath $(RUN_DIR))/run} \
	exec $(RUN_DIR)/daemon/kivd -exec -nodefer -f $(RUN_DIR)/kiv.ini

install: normal
	cmake --install $(RUN_DIR) --prefix $(PREFIX)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The benchmarks are built in the normal build directory: CI builds one configuration without
# sanitizers, and the installation test uses the same one.
bench-build: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=OFF -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(RUN_DIR) -j $(JOBS)

bench: bench-build
	@for b in $(RUN_DIR)/bench/*/*_bench; do \
	  if [ -x "$$b" ]; then echo "== $$b"; "$$b" $(BENCH_ARGS) || exit 1; fi; \
	done

clean:
	rm -rf $(BUILD_DIR) $(RUN_DIR) $(FUZZ_DIR)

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
