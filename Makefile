# Set-up commands of the project.  Each target configures and builds what it
# needs, so every one of them works on a fresh checkout.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
DEMO_BUILD ?= build-demo
BUILD_TYPE ?= RelWithDebInfo
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# The project's own checks treat every warning as an error; the
# demonstration is built as a user builds it, where a warning stays one.
CHECKS := -DSUITE_WERROR=ON

.PHONY: all build test test-sanitize test-threads fuzz fuzz-tools demo bench clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CHECKS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

$(SANITIZE_BUILD)/CMakeCache.txt:
	cmake -S . -B $(SANITIZE_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DSUITE_SANITIZE=ON $(CHECKS)

test-sanitize: $(SANITIZE_BUILD)/CMakeCache.txt
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_BUILD) -j $(JOBS) --output-on-failure

# The tests of callers that use the library from several threads, under
# ThreadSanitizer: only the test program and the caller they run are built,
# and only those tests run; a race that it reports fails them.
THREAD_TESTS := ExitCaller\.(ExitFromAnotherThreadWaitsForTheCopyInPlace|ThreadsWithUnitsOfTheirOwnWriteEveryFileWhole|SignalToAnotherThreadWaitsForTheCopyInPlace|WorkerJoinedAtTheEndPlacesItsOutputs|ForkedChildrenOfAThreadedCallerEnd|CallersHandlerThatExitsRunsAfterTheCopy|ExitWhileAnotherThreadUsesUnits|ExitWhileAnotherThreadWaitsInARead|PoolOfASharedLibraryFinishesItsTasks|CancelledThreadLeavesItsOutputsOldOrWhole|CancelledThreadEndsItsWaitInARead)$$

$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSUITE_TSAN=ON $(CHECKS)

test-threads: $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_runtime exit_caller
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure -R '$(THREAD_TESTS)'

# libFuzzer needs clang and its runtime libraries; Debian's packages are
# installed when they are missing.
fuzz-tools:
	@if ! command -v clang++ >/dev/null 2>&1 || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  $$sudo apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq clang libclang-rt-14-dev; \
	fi

$(FUZZ_BUILD)/CMakeCache.txt: | fuzz-tools
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DSUITE_FUZZ=ON -DSUITE_TESTS=OFF $(CHECKS)

# Builds the fuzz targets and runs each for FUZZ_SECONDS seconds.
fuzz: fuzz-tools $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

$(DEMO_BUILD)/CMakeCache.txt:
	cmake -S . -B $(DEMO_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DSUITE_TESTS=OFF

# Builds the library and the six programs only, then runs each of them.
demo: $(DEMO_BUILD)/CMakeCache.txt
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target programs
	@sh examples/demo.sh $(DEMO_BUILD)/bin

bench: build
	@sh bench/run.sh $(BUILD)/bin

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(DEMO_BUILD)
