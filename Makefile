# The two commands a person needs: `make run` and `make test`.
#   make run [MODE=packet-tunnel] [SCRIPT=FILE] [STRICT=1] [APP_ARGS="..."]
#            (TVX_SYSTEM_ROOT picks the root)
#   make stop      quit the app of the system root and stop its helper daemon
#   make report    write the support archive of the system root (REPORT=FILE to choose where)
#   make format    format every C++ source of the repository with its .clang-format
#   make simulate  the deterministic simulation of the whole host (SEEDS=N seeds, 10000 by default)
.PHONY: run test build deps asan tsan fuzz clean stop report format format-check simulate

deps:
	@scripts/deps.sh

# Configures only when needed and says nothing when nothing needed building (scripts/build.sh).
build: deps
	@scripts/build.sh

test: build
	@ctest --preset release

# The deterministic simulation of the whole host: SEEDS seeds (10000 unless given).
#   make simulate SEEDS=N   (options of the program: tests/simulation/main.cpp)
simulate: build
	@build/tests/simulation/host_simulation --seeds $(or $(SEEDS),10000)

# The console's exit status (outside/ui_console/README.md) passes through scripts/run.sh; make
# itself ends with 2 and "make: *** ... Error N" for any other status than 0, except that an
# interactive run whose app ended under the console (3) ends quietly: the console has said how.
run: build
	@MODE="$(MODE)" SCRIPT="$(SCRIPT)" STRICT="$(STRICT)" APP_ARGS="$(APP_ARGS)" scripts/run.sh || \
	  { status=$$?; [ -z "$(SCRIPT)" ] && [ $$status -eq 3 ] || exit $$status; }

stop: build
	@scripts/stop.sh

report: build
	@REPORT="$(REPORT)" scripts/report.sh

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

# The thread sanitizer runs the concurrency tests, built alone.
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target tvx_tests_concurrency
	@ctest --preset tsan -L concurrency

# clang with libFuzzer: the fuzz targets, a short run of each, and their corpora replayed.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target tvx_fuzz
	@ctest --preset fuzz -L fuzz

clean:
	rm -rf build build-*

# Every C++ source the repository tracks, formatted in place; format-check (run by CI) fails
# where a file differs from its formatted form.
FORMATTED = git ls-files -z '*.h' '*.cpp'
format: deps
	@$(FORMATTED) | xargs -0 clang-format -i

format-check: deps
	@$(FORMATTED) | xargs -0 clang-format --dry-run -Werror
