#!/usr/bin/env bash
# Starts the app on the simulated system (default system root), with its output in a log file
# there, attaches the console UI layer, and quits the app when the console ends.
# Extra options for the app come through APP_ARGS, e.g. APP_ARGS="--authorization deny".
set -euo pipefail
cd "$(dirname "$0")/.."

root="${TVX_SYSTEM_ROOT:-${XDG_STATE_HOME:-$HOME/.local/state}/tarvenix/system}"
app=build/Tarvenix.app/Contents/MacOS/Tarvenix
ui=build/tarvenix-ui
socket="$root/var/run/com.tarvenix.mac.socket"
log="$root/var/log/Tarvenix.log"

mkdir -p "$root/var/log"
# shellcheck disable=SC2086
"$app" --system-root "$root" ${APP_ARGS:-} >>"$log" 2>&1 &
pid=$!

for _ in $(seq 1 100); do
  [ -S "$socket" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "The app did not start; the end of $log:" >&2
    tail -n 5 "$log" >&2
    exit 1
  fi
  sleep 0.1
done

echo "Tarvenix is running on $root (output in $log). Type help for the commands."
status=0
"$ui" --system-root "$root" "$@" || status=$?

if kill -0 "$pid" 2>/dev/null; then
  kill -TERM "$pid"
  wait "$pid" || true
fi
exit "$status"
