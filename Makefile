# Thin wrapper over CMake. `make` builds into build/, `make test` builds and runs every test,
# `make demo` builds only what the example sheets need and runs them on the built-in loopback and a replayed recording, `make calc` builds the Calc extension, `make check` runs the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, `make bench` the benchmarks, `make fuzz` the fuzzers.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all configure test demo calc check bench fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo builds only what it runs (the add-in, the host and xlsheet; no test, so no GoogleTest), with
# the build's progress on the terminal, then runs the sheet. `make test` builds the rest.
# Its input is not the terminal: the sheet ends on a deliberate error, whose boxes would wait there
# for Enter, and a demo ends by itself. Then a stream: a scale's recorded lines played again
# (replay://), each split into fields, the capture ending after the recording's 20 lines.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target xlsheet
	$(BUILD)/xlsheet examples/loopback.sheet </dev/null
	@echo "Next: a scale's stream, replayed from examples/scale-recording.csv, each line split into fields"
	$(BUILD)/xlsheet --capture --count 20 --fields , --names status,mode,weight examples/scale.sheet A1=scale </dev/null

# build/korvane.oxt, the extension for LibreOffice Calc (unopkg add build/korvane.oxt).
calc: configure
	cmake --build $(BUILD) -j $(JOBS) --target calc

# The sanitizers stop at the first report; a result record handed out from a stack frame, a string read
# past its end or a static used before it was built is a report too, and every test process (xlsheet
# run by the tests included) is checked for leaks at its exit.
CHECK_ASAN = detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1
CHECK_UBSAN = print_stacktrace=1:halt_on_error=1

check:
	@test -f build-check/CMakeCache.txt || cmake -S . -B build-check -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-check -j $(JOBS)
	cd build-check && ASAN_OPTIONS=$(CHECK_ASAN) UBSAN_OPTIONS=$(CHECK_UBSAN) ctest --output-on-failure -j $(JOBS)

bench:
	@test -f build-bench/CMakeCache.txt || cmake -S . -B build-bench -DKORVANE_BENCH=ON -DKORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS)
	bench/run.sh build-bench

# Optimised (-O2 with debug information): the sanitizers see as much, and the fuzzers run several times
# more inputs in their time.
fuzz:
	@test -f build-fuzz/CMakeCache.txt || CXX=clang++ cmake -S . -B build-fuzz -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-check build-bench build-fuzz
