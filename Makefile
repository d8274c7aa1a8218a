# The two commands a person needs: `make run` and `make test`.
.PHONY: run test build deps asan tsan fuzz clean

deps:
	@scripts/deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

test: build
	@ctest --preset release

run: build
	@scripts/run.sh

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
