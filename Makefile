# make run  : installs what is needed, builds the optimised program (build folder build-release), and starts it
# make test : installs what is needed, builds (Debug, build folder build), and runs every test
# make test-sanitize : the unit tests and scenarios under AddressSanitizer and UndefinedBehaviorSanitizer
#                      (build folder build-asan)
# CMAKE_ARGS adds configure options, e.g. `make test CMAKE_ARGS=-DRUVO_WERROR=ON` (as CI does).
BUILD_DIR ?= build
RELEASE_BUILD_DIR ?= build-release
SANITIZE_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)
# The sanitizer tests run half again as many at a time as JOBS: each waits for part of its time on git children,
# sockets and peers, and at one test per processor a quarter of the processors' time went idle.
SANITIZE_TEST_JOBS ?= $(shell echo $$(( $(JOBS) + ($(JOBS) + 1) / 2 )))
CMAKE_ARGS ?=

# Leak reports that libgit2 itself (or GCC's sanitizer runtime) causes are suppressed by name in the file; every other
# report fails the test.
# The slow unwinder gives whole allocation stacks through the system libraries, which have no frame pointers. It runs
# at every allocation and release and was the largest cost of the allocation-heavy tests, so it stops at 16 frames, not
# 30: what is detected stays the same, and the frames the suppressions name sit within the first eight.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0:malloc_context_size=16 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: setup configure build run test test-sanitize clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# What would ship: an optimised build of the program and its desktop module only (no tests, no tools).
run: setup
	cmake -S . -B $(RELEASE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(RELEASE_BUILD_DIR) --target ruvo-vevudo -j $(JOBS)
	./$(RELEASE_BUILD_DIR)/ruvo-vevudo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The browser and desktop-window tests stay with the normal build: they drive Chromium and WebKitGTK, whose own
# code is not built with the sanitizers, and what they reach in our code the unit tests and scenarios cover.
test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUVO_SANITIZE=ON $(CMAKE_ARGS)
	$(SANITIZER_ENV) cmake --build $(SANITIZE_BUILD_DIR) --target ruvo_unit_and_scenario_tests -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_BUILD_DIR) -L '^(unit|scenario)$$' --output-on-failure -j $(SANITIZE_TEST_JOBS)

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_BUILD_DIR) $(SANITIZE_BUILD_DIR)
