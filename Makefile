# The README's two commands: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc)

.PHONY: all build app run test unit api asan setup setup-test bench clean install package

all: build

# `make run` installs only what building and running need; `make test` adds the test tools.
setup:
	@bash scripts/setup.sh run

setup-test:
	@bash scripts/setup.sh test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the application: the tests are built when GoogleTest is there, which `make test` installs.
app: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quorvel

run: setup app
	./$(BUILD)/quorvel

# Every test: the normal build's whole suite, then the unit and API tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
test: setup-test
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	$(MAKE) build asan
	cd $(BUILD) && ctest --output-on-failure -j 2 --timeout 300
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j 2 --timeout 300 -L 'unit|api'

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_WITH_WINDOW=OFF

# Only what the sanitizer run executes: the unit and API tests and the application.
asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target quorvel unit_tests tools_embed_tests api_tests contract_tests

# Installs into PREFIX (default /usr/local); DESTDIR stages the files elsewhere.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package (.deb) in $(BUILD), made by CPack.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# Speed and memory against nginx (not part of `make test`).
bench: setup-test build
	bash bench/run.sh
