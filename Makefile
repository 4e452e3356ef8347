# The README's two commands: `make demo` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo demo-group clean test-sanitize fuzz bench install format-check \
	format

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds everything and runs every test, the PostgreSQL ones against a throwaway server and its
# streaming standby.
test: build
	scripts/with-test-postgres --standby ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Fails when clang-format (the repository's .clang-format) would change any tracked C or C++ file,
# and names each difference; `make format` rewrites the files instead.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h'

format-check: deps
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) --dry-run -Werror

format: deps
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) -i

# Builds, writes the demo books under $(BUILD_DIR)/demo (replacing earlier ones) and prints the
# filled balance sheet of DEMO_MONTHS.
DEMO_BOOKS ?= $(BUILD_DIR)/demo/books.db
DEMO_YEAR ?= 2024
DEMO_MONTHS ?= 12

demo: build
	mkdir -p $(dir $(DEMO_BOOKS))
	$(BUILD_DIR)/tools/tallyweave demo-db $(DEMO_BOOKS) --year $(DEMO_YEAR) --force
	$(BUILD_DIR)/tools/tallyweave fill examples/balance_sheet.csv --db $(DEMO_BOOKS) \
		--year $(DEMO_YEAR) --months $(DEMO_MONTHS) --format table

# Builds, writes the demo group's books under $(BUILD_DIR)/demo-group (replacing earlier ones) and
# prints its consolidation worksheet of DEMO_MONTHS.
DEMO_GROUP ?= $(BUILD_DIR)/demo-group

demo-group: build
	rm -rf $(DEMO_GROUP)
	$(BUILD_DIR)/tools/tallyweave demo-db --group $(DEMO_GROUP) --year $(DEMO_YEAR)
	$(BUILD_DIR)/tools/tallyweave fill examples/group_balance_sheet.xlsx \
		--books-file $(DEMO_GROUP)/books.json --year $(DEMO_YEAR) --months $(DEMO_MONTHS) \
		--format table

clean:
	rm -rf $(BUILD_DIR)

# Installs libtallyweave.so, its C header, the CMake package and tallyweave.pc under PREFIX.
PREFIX ?= /usr/local

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Builds everything with AddressSanitizer (leak checking included) and UndefinedBehaviorSanitizer
# in its own folder and runs the whole suite; any report fails the run. When the PostgreSQL test
# wrapper is there, the suite runs against a throwaway server as well.
SANITIZE_DIR ?= build-sanitize
SANITIZE_CC ?= gcc
SANITIZE_CXX ?= g++
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/.ci/lsan.supp:print_suppressions=0
WITH_TEST_POSTGRES = $(if $(wildcard scripts/with-test-postgres),scripts/with-test-postgres,)

test-sanitize: deps
	CC=$(SANITIZE_CC) CXX=$(SANITIZE_CXX) cmake -S . -B $(SANITIZE_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=Debug -DTALLYWEAVE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	$(SANITIZE_ENV) $(WITH_TEST_POSTGRES) $(if $(WITH_TEST_POSTGRES),--standby,) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Builds the libFuzzer targets with clang (ASan and UBSan on, coverage over the whole library) and
# runs each for FUZZ_SECONDS, starting from its seed corpus under fuzz/corpus/<target>/.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTALLYWEAVE_FUZZ=ON -DTALLYWEAVE_SANITIZE=ON -DTALLYWEAVE_BUILD_TESTS=OFF \
		-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
		$(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

# Benchmarks (never part of `make test`): a Release build in its own folder, the demo books of
# 10^4, 10^5 and 10^6 lines made once under $(BENCH_DIR)/bench-books, the figure cases on SQLite
# and, when the PostgreSQL test wrapper is there, on a throwaway server too; then hledger and
# Ledger on the same books as a journal, and docs/performance.md's tables and plot. The raw
# results are $(BENCH_DIR)/bench-results.json. BENCH_SIZES, BENCH_ARGS and BENCH_TOOLS=0 (skip
# the journal tools) tune a run.
BENCH_DIR ?= build-bench
BENCH_SIZES ?= 10000,100000,1000000
BENCH_ARGS ?=
BENCH_TOOLS ?= 1

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYWEAVE_BUILD_BENCH=ON \
		-DTALLYWEAVE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target tallyweave_bench tallyweave
	BENCH_DIR=$(BENCH_DIR) BENCH_SIZES=$(BENCH_SIZES) BENCH_TOOLS=$(BENCH_TOOLS) \
		$(WITH_TEST_POSTGRES) bench/run $(BENCH_ARGS)
	$(MAKE) bench-python

# The Python package against the same calls in C (part of `make bench`; alone, it is quick).
.PHONY: bench-python
bench-python: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYWEAVE_BUILD_BENCH=ON \
		-DTALLYWEAVE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target tw_c_abi_bench tallyweave_shared tallyweave
	bench/python/run $(BENCH_DIR)
