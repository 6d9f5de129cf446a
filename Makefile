# The README's two commands: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)

.PHONY: all build run test unit api asan setup bench clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: setup build
	./$(BUILD)/quorvel

# Every test: the normal build's whole suite, then the unit and API tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
test: setup build asan
	cd $(BUILD) && ctest --output-on-failure -j 2 --timeout 300
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j 2 --timeout 300 -L 'unit|api'

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_WITH_WINDOW=OFF

# Only what the sanitizer run executes: the unit and API tests and the application.
asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target quorvel unit_tests tools_embed_tests api_tests

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# Speed and memory against nginx (not part of `make test`).
bench: setup build
	bash bench/run.sh
