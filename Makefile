# fatekfb: Fatek FB/FBs driver, fbpoll host and fbsim simulator.
#   make run    install what is missing, build, poll the embedded simulator for a few cycles
#   make test   install what is missing, build both architectures and the sanitizer
#               builds, run every test, then check the formatting (format-check)
#   make format-check   list the C++ sources clang-format 14 would change (fails on one)
#   make format         reformat those sources in place
# Both run `make deps` first (scripts/deps.sh: apt-get, only what is missing,
# waiting for another apt or dpkg that holds the package lock).
#   make bench  measure the shipped libraries, judge the goals, write docs/PERFORMANCE.md
#   make fuzz   run every fuzz target for FUZZ_SECONDS (default 60) each
#   make soak   the long fault soak (SOAK_EXCHANGES, default 1000000) and the
#               gateway soak (GATE_SOAK_SECONDS, default 3600)
#   make windows        build build/win32/fatekfb.dll and fatekfb-win32.zip
#   make test-windows   build them and run the Windows tests under Wine
SHELL := /bin/bash
JOBS ?= $(shell nproc)
B := build
CMAKE_COMMON := -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build build-x86_64 build-i386 build-asan test test-x86_64 test-i386 test-asan run clean \
	build-bench bench bench-smoke test-tsan fuzz soak format-check format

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
	$(MAKE) test-x86_64 test-i386 test-asan test-tsan bench-smoke test-windows-only format-check

# Every C++ source as clang-format 14 formats it with .clang-format
# (scripts/format_check.sh; generated files and the fuzz corpora left out).
format-check:
	@bash scripts/format_check.sh

format:
	@bash scripts/format_check.sh --fix

# Benchmarks: trees of their own (x86_64 and i386) holding only the
# benchmark programs; each loads the library the shipped tree built
# (build/x86_64/libfatekfb.so, build/i386/libfatekfb.so) with dlopen, and the
# end-to-end rows run build/x86_64's fbpoll and fbsim. `make bench` runs them
# all (a few minutes), judges the goals and writes docs/PERFORMANCE.md and
# docs/perf-*.png; the smoke in `make test` runs every benchmark for a moment,
# checks that each gives its figures and writes into the build tree, with no
# verdicts.
BENCH_B ?= $(B)/bench
BENCH_ARCHES := --arch x86_64=$(BENCH_B)-x86_64:$(B)/x86_64 --arch i386=$(BENCH_B)-i386:$(B)/i386 \
	--tools $(B)/x86_64

$(BENCH_B)-x86_64/CMakeCache.txt:
	cmake -S . -B $(BENCH_B)-x86_64 -DCMAKE_BUILD_TYPE=Release -DFATEKFB_BENCH=ON -DFATEKFB_TESTS=OFF

$(BENCH_B)-i386/CMakeCache.txt:
	cmake -S . -B $(BENCH_B)-i386 -DCMAKE_BUILD_TYPE=Release -DFATEKFB_BENCH=ON -DFATEKFB_TESTS=OFF \
	  -DFATEKFB_TOOLS=OFF -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386.cmake

build-bench: build-x86_64 build-i386 $(BENCH_B)-x86_64/CMakeCache.txt $(BENCH_B)-i386/CMakeCache.txt
	cmake --build $(BENCH_B)-x86_64 -j $(JOBS) --target fatekfb_benchmarks
	cmake --build $(BENCH_B)-i386 -j $(JOBS) --target fatekfb_benchmarks

bench: deps
	$(MAKE) build-bench
	python3 bench/run_bench.py $(BENCH_ARCHES) --out docs --raw $(BENCH_B)-x86_64/bench-raw.json

bench-smoke: build-bench
	python3 bench/run_bench.py $(BENCH_ARCHES) --quick --out $(BENCH_B)-x86_64/smoke

# Reliability (docs/RELIABILITY.md). The ASan+UBSan tree above already runs
# every ctest test, the fuzz corpora and the short soak included; the
# ThreadSanitizer tree builds and runs the concurrency test; the fuzz tree is
# clang's (libFuzzer); the long soak runs in the native tree.
TSAN_B ?= $(B)/tsan
FUZZ_B ?= $(B)/fuzz
FUZZ_SECONDS ?= 60
SOAK_EXCHANGES ?= 1000000
GATE_SOAK_SECONDS ?= 3600

$(TSAN_B)/CMakeCache.txt:
	cmake -S . -B $(TSAN_B) $(CMAKE_COMMON) -DFATEKFB_SANITIZE=thread -DFATEKFB_TOOLS=OFF

test-tsan: $(TSAN_B)/CMakeCache.txt
	cmake --build $(TSAN_B) -j $(JOBS) --target test_concurrency
	cd $(TSAN_B) && ctest --output-on-failure -R '^concurrency$$'

$(FUZZ_B)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_B) $(CMAKE_COMMON) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DFATEKFB_FUZZ=ON -DFATEKFB_TESTS=OFF -DFATEKFB_TOOLS=OFF

fuzz: deps
	$(MAKE) $(FUZZ_B)/CMakeCache.txt
	cmake --build $(FUZZ_B) -j $(JOBS) --target fuzz_targets
	bash fuzz/run.sh $(FUZZ_B) $(FUZZ_SECONDS)

soak: deps
	$(MAKE) build-x86_64
	cd $(B)/x86_64 && FATEKFB_SOAK_EXCHANGES=$(SOAK_EXCHANGES) tests/reliability/test_soak
	cd $(B)/x86_64 && tests/host/gate/gate_soak --seconds $(GATE_SOAK_SECONDS)

# The demo: fbpoll against its embedded simulator (built-in program running:
# D0 and DRC200 count scans, Y0 blinks, RT0/T0 time, RC0/C0 count Y0's edges).
RUN_TAGS ?= D0:4 RT0 RC0 DRC200 Y0:4 T0 C0 M0:8
run: build
	$(B)/x86_64/fbpoll $(RUN_TAGS) --cycles 5 --interval 500

# --- 32-bit Windows DLL (docs/WINDOWS.md) ---
# QtCore for Windows is cross-built once by scripts/win32-qt.sh and cached
# outside the build tree (/var/cache/fatekfb); later builds reuse it.
WIN_B ?= $(B)/win32
WIN_QT_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 12 ] && n=12; echo $$n)

.PHONY: windows build-windows test-windows test-windows-only

windows: deps
	$(MAKE) build-windows

build-windows:
	@qt=$$(QT_JOBS=$(WIN_QT_JOBS) bash scripts/win32-qt.sh) || exit 1; \
	if [ -f $(WIN_B)/CMakeCache.txt ] && ! grep -qxF "FATEKFB_QT_PREFIX:PATH=$$qt" $(WIN_B)/CMakeCache.txt; then \
	  echo "windows: QtCore is now $$qt; configuring $(WIN_B) anew"; \
	  rm -rf $(WIN_B)/CMakeCache.txt $(WIN_B)/CMakeFiles; \
	fi; \
	cmake -S . -B $(WIN_B) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw32.cmake \
	  -DFATEKFB_QT_PREFIX="$$qt" >/dev/null || \
	  { echo "windows: configuring $(WIN_B) failed; remove $(WIN_B) and retry: make windows" >&2; exit 1; }
	cmake --build $(WIN_B) -j $(JOBS)
	@echo "windows: $(WIN_B)/fatekfb.dll and $(WIN_B)/fatekfb-win32.zip"

test-windows: deps
	$(MAKE) test-windows-only

# Wine's background services are started once, on /dev/null, before ctest.
test-windows-only: build-windows
	bash cmake/wine-run.sh --prefix $(CURDIR)/$(WIN_B)/wineprefix --start
	cd $(WIN_B) && ctest --output-on-failure -j $(JOBS)
# --- end of the Windows block ---

clean:
	rm -rf $(B)
