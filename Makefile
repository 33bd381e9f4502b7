# The two everyday commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
# Ninja schedules the build better than make; ccache (when installed) speeds up rebuilds.
GENERATOR := -G Ninja
JOBS ?= $(shell nproc)
# As many tests at a time as there are cores: the streaming tests are timed against real sockets and
# processes, and more than that on two cores makes them late.
TEST_JOBS ?= $(JOBS)
RELEASE_DIR := build/release
ASAN_DIR := build/asan
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
ARGS ?=

.PHONY: deps run build test fuzz bench package format format-check clean

deps:
	@scripts/install-deps

$(RELEASE_DIR)/CMakeCache.txt:
	cmake -S . -B $(RELEASE_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DTEVORIN_BENCH=ON -DTEVORIN_TESTS=OFF

build: deps $(RELEASE_DIR)/CMakeCache.txt
	cmake --build $(RELEASE_DIR) --target tevorin-student -j$(JOBS)

# Without a display the student runs headless. Extra options: make run ARGS="--student-name Alice"
run: build
	@if [[ -z "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]]; then \
	  exec $(RELEASE_DIR)/src/app/tevorin-student --headless $(ARGS); \
	else \
	  exec $(RELEASE_DIR)/src/app/tevorin-student $(ARGS); \
	fi

# The sanitizer build uses clang: on Boost.Beast's templates it compiles in a little over half the
# time GCC takes (the release build and the package stay with GCC). A build folder configured with
# another compiler is made again.
SANITIZE_CC ?= clang-14
SANITIZE_CXX ?= clang++-14

# The benchmarks are built here too and each runs once, briefly, among the tests.
test: deps
	@if [[ -f $(ASAN_DIR)/CMakeCache.txt ]] && ! grep -q "^CMAKE_CXX_COMPILER:.*$(SANITIZE_CXX)$$" $(ASAN_DIR)/CMakeCache.txt; then \
	  rm -rf $(ASAN_DIR); \
	fi
	cmake -S . -B $(ASAN_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTEVORIN_SANITIZE=ON -DTEVORIN_BENCH=ON \
	  -DCMAKE_C_COMPILER=$(SANITIZE_CC) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX)
	cmake --build $(ASAN_DIR) -j$(JOBS)
	scripts/start-test-services
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(TEST_JOBS)

# Each fuzz target runs FUZZ_SECONDS under ASan/UBSan; the corpus grows in build/fuzz/corpus.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEVORIN_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) --target fuzz_targets -j$(JOBS)
	scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: deps $(RELEASE_DIR)/CMakeCache.txt
	cmake --build $(RELEASE_DIR) -j$(JOBS)
	@for b in $(RELEASE_DIR)/bench/bench_*; do [[ -x $$b ]] && { echo "== $$b"; $$b; }; done
	@grep -E '^[a-z]' bench/end-to-end.list | while read -r name _; do \
	  echo "== bench/$$name.sh"; bench/$$name.sh $(RELEASE_DIR) </dev/null || exit 1; \
	done

# The Debian package of the release build (programs, the guard and its system unit, desktop entry,
# icon, systemd user unit), next to the build: build/release/tevorin-student_VERSION_ARCH.deb
package: deps $(RELEASE_DIR)/CMakeCache.txt
	cmake --build $(RELEASE_DIR) --target tevorin-student tevorin-teacher tevorin-guard -j$(JOBS)
	cd $(RELEASE_DIR) && cpack -G DEB
	@echo "package: $(RELEASE_DIR)/tevorin-student_$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
	  $(RELEASE_DIR)/CMakeCache.txt)_$$(dpkg --print-architecture).deb"

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Fails on any tracked source that `make format` would change.
format-check: deps
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build
