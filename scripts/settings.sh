# Sourced by run.sh, stop.sh and report.sh: where the build and the system root are.
#   BUILD_DIR=DIR          the build to use (default build)
#   TVX_SYSTEM_ROOT=DIR    the system root (default: the app's own,
#                          $XDG_STATE_HOME/tarvenix/system or ~/.local/state/tarvenix/system,
#                          as the build's tarvenix-system-root prints it)
build="${BUILD_DIR:-build}"
ui="$build/tarvenix-ui"
for program in "$ui" "$build/tarvenix-system-root"; do
  if [ ! -x "$program" ]; then
    echo "$program is missing: make build first" >&2
    exit 2
  fi
done
root="$("$build/tarvenix-system-root")"
export TVX_SYSTEM_ROOT="$root"
