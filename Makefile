# SPDX-License-Identifier: GPL-3.0-or-later
# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?=
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
LINT_BUILD ?= build-lint
# Which tests test-asan runs (CI runs the unit tests; root can run netns too).
ASAN_LABELS ?= unit|netns

.PHONY: setup configure build run test bench package format clean fuzz test-asan test-tsan lint

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

package: build
	cd $(BUILD) && cpack -G DEB

# Every fuzz target for FUZZ_SECONDS each, or FUZZ_RUNS executions each if that comes first
# (ASan + UBSan, clang 16 with libc++); see fuzz/README.md.
fuzz: setup
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVAL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	FUZZ_RUNS=$(FUZZ_RUNS) bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The tests on an ASan + UBSan build, in its own folder.
test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVAL_SANITIZE=address
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_stack_use_after_return=1:strict_init_order=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS) -L '$(ASAN_LABELS)'

# ThreadSanitizer on the engines' unit tests: WireGuard device, overlay node, IP stack, tunnel session.
# ASLR is off for the run (setarch -R, this process tree only): on kernels with more mmap
# randomness than GCC 12's TSan expects, instrumented programs die at start-up otherwise.
TSAN_TESTS = wireguard_unit_test wireguard_device_test ygg_unit_test ygg_node_test ygg_routing_node_test \
  ygg_network_test ygg_session_test overlay_unit_test overlay_node_test engine_test engine_session_test \
  rawtun_test
TSAN_DIRS = tests/lib/wireguard tests/lib/ygg tests/core/overlay tests/core/engine tests/core/rawtun
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVAL_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	status=0; for d in $(TSAN_DIRS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	    setarch $$(uname -m) -R ctest --test-dir $(TSAN_BUILD)/$$d --output-on-failure --no-tests=error \
	    -j $(JOBS) -L unit || status=1; \
	done; exit $$status

# Includes run one way (a folder never includes a folder above it); then clang-tidy on every
# library and the core (names as .clang-tidy says) on a clang 16 + libc++ configuration whose
# flags turn Clang's thread-safety analysis on as errors, so each file is parsed once for both.
lint: setup
	python3 scripts/check_include_direction.py
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(LINT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVAL_LINT=ON >/dev/null
	run-clang-tidy-16 -quiet -p $(LINT_BUILD) -j $(JOBS) '$(CURDIR)/(lib|core|cmd)/' >$(LINT_BUILD)/clang-tidy.log 2>&1 \
	  || { grep -E 'error:|warning:' $(LINT_BUILD)/clang-tidy.log | sort -u; echo "lint: clang-tidy found the above"; exit 1; }
	@echo "lint: names and lock contracts as declared"

bench: build
	bash bench/run.sh $(BUILD)

format:
	find cmd core lib gui tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
