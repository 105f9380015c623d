# fatekfb: Fatek FB/FBs driver, fbpoll host and fbsim simulator.
#   make run    build, then poll the embedded simulator for a few cycles
#   make test   install what is missing, build both architectures, run every test
SHELL := /bin/bash
JOBS ?= $(shell nproc)
B := build
CMAKE_COMMON := -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build build-x86_64 build-i386 build-asan test test-x86_64 test-i386 test-asan run clean

deps:
	@bash scripts/deps.sh

$(B)/x86_64/CMakeCache.txt:
	cmake -S . -B $(B)/x86_64 $(CMAKE_COMMON)

$(B)/i386/CMakeCache.txt:
	cmake -S . -B $(B)/i386 $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386.cmake -DFATEKFB_TOOLS=OFF

$(B)/asan/CMakeCache.txt:
	cmake -S . -B $(B)/asan -DCMAKE_BUILD_TYPE=Debug -DFATEKFB_SANITIZE=address,undefined

build-x86_64: $(B)/x86_64/CMakeCache.txt
	cmake --build $(B)/x86_64 -j $(JOBS)

build-i386: $(B)/i386/CMakeCache.txt
	cmake --build $(B)/i386 -j $(JOBS)

build-asan: $(B)/asan/CMakeCache.txt
	cmake --build $(B)/asan -j $(JOBS)

build: deps
	$(MAKE) build-x86_64 build-i386

test-x86_64: build-x86_64
	cd $(B)/x86_64 && ctest --output-on-failure -j $(JOBS)

test-i386: build-i386
	cd $(B)/i386 && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(B)/asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test: deps
	$(MAKE) test-x86_64 test-i386 test-asan

clean:
	rm -rf $(B)
