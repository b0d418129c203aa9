# People's entry points; CMake (presets in CMakePresets.json) does the real work.
#   make test      install missing build dependencies (as root), build the debug build, run every test
#   make shell     build the release and open the shell, tavrin, on the example database
#   make install   install the release build under PREFIX (default /usr/local)
#   make release   optimized build of libtavrin3
#   make sanitize  the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   make bench     build and run the benchmarks
#   make fuzz      build the libFuzzer targets with clang and run each for FUZZ_SECONDS
#   make format    clang-format every source file
PRESET ?= debug
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
APT_PACKAGES := cmake ninja-build g++ libgtest-dev libbenchmark-dev bison libedit-dev pkg-config tmux
BENCH_PACKAGES := liblmdb-dev
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev

.PHONY: test release sanitize bench fuzz format deps build clean shell install
PREFIX ?= /usr/local
EXAMPLE_DB := build/example.db

define need_packages
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) </dev/null; \
	  else echo "missing packages (install them as root):$$missing"; exit 1; fi; \
	fi
endef

deps:
	$(call need_packages,$(APT_PACKAGES))

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build build/$(PRESET) -j $(JOBS)

test: build
	cd build/$(PRESET) && ctest -j $(JOBS) --output-on-failure --timeout 900

release: deps
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

shell: release
	@[ -e $(EXAMPLE_DB) ] || { echo "creating $(EXAMPLE_DB)"; tools/make_example.sh build/release/shell/tavrin $(EXAMPLE_DB); }
	build/release/shell/tavrin $(EXAMPLE_DB)

install: release
	cmake --install build/release --prefix $(PREFIX)

sanitize: deps
	cmake --preset sanitize >/dev/null
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 1800

bench: deps
	$(call need_packages,$(BENCH_PACKAGES))
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || exit 1; done

fuzz: deps
	$(call need_packages,$(FUZZ_PACKAGES))
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/test/fuzz/*_fuzz; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); corpus=test/fuzz/corpus/$$name; \
	  mkdir -p build/fuzz/corpus/$$name; \
	  echo "== $$name for $(FUZZ_SECONDS)s"; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build/fuzz/corpus/$$name $$( [ -d $$corpus ] && echo $$corpus ) || exit 1; \
	done

format:
	find core os pager btree vm sql api func test bench tools -name '*.cpp' -o -name '*.h' -o -name '*.c' | xargs clang-format -i

clean:
	rm -rf build
