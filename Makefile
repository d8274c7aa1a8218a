# The two commands a person needs: `make run` and `make test`.
#   make run [MODE=packet-tunnel] [SCRIPT=FILE] [APP_ARGS="..."]   (TVX_SYSTEM_ROOT picks the root)
#   make stop      quit the app of the system root and stop its helper daemon
#   make report    write the support archive of the system root (REPORT=FILE to choose where)
.PHONY: run test build deps asan tsan fuzz clean stop report

deps:
	@scripts/deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

test: build
	@ctest --preset release

run: build
	@MODE="$(MODE)" SCRIPT="$(SCRIPT)" APP_ARGS="$(APP_ARGS)" scripts/run.sh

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
