# Sourced by run.sh, stop.sh and report.sh: where the build and the system root are.
#   BUILD_DIR=DIR          the build to use (default build)
#   TVX_SYSTEM_ROOT=DIR    the system root (default: the app's own,
#                          $XDG_STATE_HOME/tarvenix/system or ~/.local/state/tarvenix/system)
build="${BUILD_DIR:-build}"
root="${TVX_SYSTEM_ROOT:-${XDG_STATE_HOME:-$HOME/.local/state}/tarvenix/system}"
export TVX_SYSTEM_ROOT="$root"
ui="$build/tarvenix-ui"
if [ ! -x "$ui" ]; then
  echo "$ui is missing: make build first" >&2
  exit 2
fi
