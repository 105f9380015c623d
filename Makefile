# fatekfb: Fatek FB/FBs driver, the fbpoll, fbsim and fbgate tools.
#   make run     install what the demo needs, build the library and the tools,
#                poll the embedded simulator for a few cycles
#   make check   the quick loop: the x86_64 tests and the format check
#   make test    install the rest, build every tree (x86_64, i386, ASan+UBSan,
#                TSan, benchmarks, Windows), run every test, then format-check
#   make install the library, its header, pkg-config and CMake files, the tools,
#                their man pages, the docs and fbgate's systemd unit, under
#                PREFIX (default /usr/local; DESTDIR for a staged install)
#   make deb     the same split as Debian does (debian/, dpkg-buildpackage):
#                build/package/{libfatekfb0,libfatekfb-dev,fatekfb-tools,fbgate}_*.deb,
#                checked by lintian (build/package/lintian.txt)
#   make repo    those packages as a local apt repository: build/repo, for
#                "deb [trusted=yes] file:$(CURDIR)/build/repo ./"
#   make test-deb  install those packages on a fresh Debian 12 root and run each
#                tool from the PATH (as root, with FRESH_ROOT=.../fresh-root.sh)
#   make test-service  boot a fresh root with systemd-nspawn, install fbgate from
#                the repository, run, reload and upgrade the service (as root)
#   make format-check   list the C++ sources clang-format 14 would change (fails on one)
#   make format         reformat those sources in place
#   make bench  measure the shipped libraries, judge the goals, write docs/PERFORMANCE.md
#   make fuzz   run every fuzz target for FUZZ_SECONDS (default 60) each
#   make soak   the long fault soak (SOAK_EXCHANGES, default 1000000) and the
#               gateway soak (GATE_SOAK_SECONDS, default 3600)
#   make windows        build build/win32/fatekfb.dll, the tools and fatekfb-win32.zip
#   make test-windows   build them and run the Windows tests under Wine (driver and tools)
# Every target first installs what it needs (scripts/deps.sh: apt-get, only
# what is missing, waiting for another apt or dpkg that holds the package
# lock). The build trees are CMake presets (CMakePresets.json), one folder
# each under build/: cmake --preset NAME and ctest --preset NAME work alike.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps deps-demo deps-package run check test install deb repo test-deb test-service clean \
	build build-demo build-x86_64 build-i386 build-asan build-tsan build-bench \
	test-x86_64 test-i386 test-asan test-tsan bench bench-smoke fuzz soak format-check format \
	windows build-windows test-windows test-windows-only

deps:
	@bash scripts/deps.sh all

deps-demo:
	@bash scripts/deps.sh demo

deps-package:
	@bash scripts/deps.sh demo package

# A tree is configured from its preset once; later builds reconfigure by
# themselves when a CMakeLists changes.
build/%/CMakeCache.txt:
	cmake --preset $*

# make run configures build/x86_64 without the tests; the test targets turn
# them on in the same tree.
configure-x86_64-tests:
	@grep -qx 'FATEKFB_TESTS:BOOL=ON' build/x86_64/CMakeCache.txt 2>/dev/null || cmake --preset x86_64

configure-demo:
	@[ -f build/x86_64/CMakeCache.txt ] || cmake --preset demo

.PHONY: configure-x86_64-tests configure-demo

build-demo: configure-demo
	cmake --build --preset demo -j $(JOBS)

build-x86_64: configure-x86_64-tests
	cmake --build --preset x86_64 -j $(JOBS)

build-i386: build/i386/CMakeCache.txt
	cmake --build --preset i386 -j $(JOBS)

build-asan: build/asan/CMakeCache.txt
	cmake --build --preset asan -j $(JOBS)

build-tsan: build/tsan/CMakeCache.txt
	cmake --build --preset tsan -j $(JOBS)

build: deps
	$(MAKE) build-x86_64 build-i386

test-x86_64: build-x86_64
	ctest --preset x86_64 -j $(JOBS)

test-i386: build-i386
	ctest --preset i386 -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

test-tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

test: deps
	$(MAKE) test-x86_64 test-i386 test-asan test-tsan bench-smoke test-windows-only format-check

check:
	@bash scripts/deps.sh demo test
	$(MAKE) test-x86_64 format-check

# Every C++ source as clang-format 14 formats it with .clang-format
# (scripts/format_check.sh; generated files and the fuzz corpora left out).
format-check:
	@bash scripts/format_check.sh

format:
	@bash scripts/format_check.sh --fix

# The demo: fbpoll against its embedded simulator (built-in program running:
# D0 and DRC200 count scans, Y0 blinks, RT0/T0 time, RC0/C0 count Y0's edges).
RUN_TAGS ?= D0:4 RT0 RC0 DRC200 Y0:4 T0 C0 M0:8
run: deps-demo
	$(MAKE) build-demo
	build/x86_64/fbpoll $(RUN_TAGS) --cycles 5 --interval 500
	@echo "Next, the web page: FBGATE_HTTP_TOKEN=demo build/x86_64/fbgate --http 8080 D0:4 RT0 DRC200 Y0:4 M0:8 D100:4, then open http://127.0.0.1:8080/"

# Installs from build/x86_64 (configured as for make run when it is not yet
# there), with the prefix written into the tree first: the library folder
# follows it (lib/x86_64-linux-gnu under /usr, lib elsewhere), and so does
# where fbpoll and fbgate look for the library.
install: deps-package
	$(MAKE) configure-demo
	cmake -DCMAKE_INSTALL_PREFIX=$(PREFIX) build/x86_64 >/dev/null
	cmake --build --preset demo -j $(JOBS) --target all_installed
	DESTDIR=$(DESTDIR) cmake --install build/x86_64

deb: deps-package
	JOBS=$(JOBS) bash scripts/deb.sh build/package

# The packages as a local apt repository (file: source) in build/repo.
repo: deb
	bash scripts/repo.sh build/package build/repo

# fresh-root.sh builds a fresh Debian 12 root (debootstrap) and runs a
# command in it; FRESH_ROOT names it.
FRESH_ROOT ?= $(CURDIR)/../shared/tools/fresh-root.sh
test-deb: deb
	FRESH_ROOT=$(FRESH_ROOT) bash tests/scripts/deb_fresh_root_test.sh build/package

# The service under a real systemd (systemd-nspawn --boot of a fresh root):
# installed from make repo's repository, started, reloaded, upgraded
# (tests/scripts/service_test.sh; as root, with FRESH_ROOT).
test-service: deps-package
	@bash scripts/deps.sh test
	FRESH_ROOT=$(FRESH_ROOT) JOBS=$(JOBS) bash tests/scripts/service_test.sh build/service-test

# Benchmarks: trees of their own (x86_64 and i386) holding only the
# benchmark programs; each loads the library the shipped tree built
# (build/x86_64/libfatekfb.so, build/i386/libfatekfb.so) with dlopen, and the
# end-to-end rows run build/x86_64's fbpoll and fbsim. `make bench` runs them
# all (a few minutes), judges the goals and writes docs/PERFORMANCE.md and
# docs/perf-*.png; the smoke in `make test` runs every benchmark for a moment,
# checks that each gives its figures and writes into the build tree, with no
# verdicts.
BENCH_ARCHES := --arch x86_64=build/bench-x86_64:build/x86_64 --arch i386=build/bench-i386:build/i386 \
	--tools build/x86_64

build-bench: build-x86_64 build-i386 build/bench-x86_64/CMakeCache.txt build/bench-i386/CMakeCache.txt
	cmake --build --preset bench-x86_64 -j $(JOBS)
	cmake --build --preset bench-i386 -j $(JOBS)

bench: deps
	$(MAKE) build-bench
	python3 bench/run_bench.py $(BENCH_ARCHES) --out docs --raw build/bench-x86_64/bench-raw.json

bench-smoke: build-bench
	python3 bench/run_bench.py $(BENCH_ARCHES) --quick --out build/bench-x86_64/smoke

# Reliability (docs/RELIABILITY.md). The ASan+UBSan tree above already runs
# every ctest test, the fuzz corpora and the short soak included; the
# ThreadSanitizer tree builds the tools and runs the concurrency test and
# every gateway test (ctest label tsan); the fuzz tree is
# clang's (libFuzzer); the long soak runs in the native tree.
FUZZ_SECONDS ?= 60
SOAK_EXCHANGES ?= 1000000
GATE_SOAK_SECONDS ?= 3600

fuzz: deps
	$(MAKE) build/fuzz/CMakeCache.txt
	cmake --build --preset fuzz -j $(JOBS)
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

soak: deps
	$(MAKE) build-x86_64
	cd build/x86_64 && FATEKFB_SOAK_EXCHANGES=$(SOAK_EXCHANGES) tests/reliability/test_soak
	cd build/x86_64 && tests/host/gate/gate_soak --seconds $(GATE_SOAK_SECONDS)

# The 32-bit Windows DLL and tools (docs/WINDOWS.md): scripts/windows.sh cross-builds
# Qt and fbgate's libraries once, caches them outside the build tree and builds build/win32.
windows: deps
	$(MAKE) build-windows

build-windows:
	JOBS=$(JOBS) bash scripts/windows.sh build

test-windows: deps
	$(MAKE) test-windows-only

test-windows-only:
	JOBS=$(JOBS) bash scripts/windows.sh test

clean:
	rm -rf build
