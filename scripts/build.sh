#!/usr/bin/env bash
# Builds the Release configuration into build/ (or BUILD_DIR's preset build, release). Configures
# first only when there is no build yet or the presets have changed since: a build configures
# again by itself when a CMakeLists.txt has changed. Says nothing when nothing needed building.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ] || [ ! -f build/CMakeCache.txt ] ||
  [ CMakePresets.json -nt build/CMakeCache.txt ]; then
  cmake --preset release >/dev/null
fi
cmake --build --preset release | { grep -v '^ninja: no work to do\.$' || true; }
