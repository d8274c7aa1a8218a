#!/usr/bin/env bash
# Starts the app on the simulated system, with its output in a log file there, attaches the
# console UI layer, and quits the app when the console ends, if this run started it.
#
#   MODE=helper|packet-tunnel  the bundle that runs: helper (default) is build/Tarvenix.app;
#                              packet-tunnel is a copy of it with Contents/PlugIns/PacketTunnel.appex
#   SCRIPT=FILE                run FILE in the console instead of a prompt, against a freshly
#                              started app, and exit with the script's status
#   APP_ARGS="..."             options for the app, e.g. APP_ARGS="--authorization deny"
#   STRICT=1                   the console's --strict: warnings are failures
#   TVX_SYSTEM_ROOT, BUILD_DIR see settings.sh
# Anything after the script's name goes to the console (e.g. --strict). The exit status is the
# console's (see outside/ui_console/README.md): 3 when the app ended under it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/settings.sh

mode="${MODE:-helper}"
case "$mode" in
  helper) bundle="$build/Tarvenix.app" ;;
  packet-tunnel) bundle="$build/packet-tunnel/Tarvenix.app" ;;
  *)
    echo "MODE is helper or packet-tunnel, not $mode" >&2
    exit 2
    ;;
esac
console=("$ui" --system-root "$root")
if [ -n "${SCRIPT:-}" ]; then
  if [ ! -r "$SCRIPT" ]; then
    echo "SCRIPT=$SCRIPT cannot be read" >&2
    exit 2
  fi
  console+=(--script "$SCRIPT")
fi
case "${STRICT:-}" in
  "" | 0) ;;
  *) console+=(--strict) ;;
esac
console+=("$@")
log="$root/var/log/Tarvenix.log"

# On a terminal, job control gives the console a process group of its own in the foreground:
# Ctrl-C then reaches only the console (which stops what it waits for), never make, this
# script or the app.
if [ -t 0 ]; then set -m; fi

# An app already runs on this root: attach to it and leave it running.
if running=$("$ui" --system-root "$root" --probe 2>/dev/null); then
  if [ -n "${SCRIPT:-}" ]; then
    echo "Tarvenix already runs on $root ($running). SCRIPT= runs against a freshly started" \
      "app: make stop quits it, or choose another TVX_SYSTEM_ROOT." >&2
    exit 1
  fi
  echo "Tarvenix already runs on $root ($running)."
  echo "This console attaches to it and leaves it running when it ends (make stop quits it)."
  case "$running" in
    *" $mode mode"*) ;;
    *) echo "Note: MODE=$mode was asked for; the running app's mode is the one above." ;;
  esac
  status=0
  "${console[@]}" || status=$?
  exit "$status"
fi

if [ "$mode" = packet-tunnel ]; then
  # The packet-tunnel copy, made again when the build's bundle has changed since.
  # Several runs may start at once: one makes the copy, under a lock.
  stamp="$build/packet-tunnel/.copied"
  mkdir -p "$build/packet-tunnel"
  exec 9>"$build/packet-tunnel/.lock"
  flock 9
  if [ ! -d "$bundle/Contents/PlugIns/PacketTunnel.appex" ] || [ ! -e "$stamp" ] ||
    [ -n "$(find "$build/Tarvenix.app" -newer "$stamp" -print -quit)" ]; then
    rm -rf "$bundle.new"
    cp -a "$build/Tarvenix.app" "$bundle.new"
    mkdir -p "$bundle.new/Contents/PlugIns/PacketTunnel.appex"
    rm -rf "$bundle"
    mv "$bundle.new" "$bundle"
    touch "$stamp"
  fi
  exec 9>&-
fi

# Made as the app would make them: folders that group and others cannot write, whatever the
# umask (the app refuses a system root that another user could change).
(umask 022 && mkdir -p "$root/var/log")
offset=$(stat -c %s "$log" 2>/dev/null || echo 0)
this_run() { tail -c +"$((offset + 1))" "$log"; }
# The app appends its output to the log itself: never through a link, rotated at 8 MiB keeping
# one previous file (Tarvenix.log.1). A subshell of its own waits for it and writes its exit
# status as the shell reports it (137: signal 9) to a file that the console reads to say how the
# app ended; waiting there, quietly, also keeps the shell's own notice of a killed job off the
# console's screen.
private=$(mktemp -d "${TMPDIR:-/tmp}/tarvenix-run.XXXXXX")
ended="$private/app-status"
# shellcheck disable=SC2086
{
  "$bundle/Contents/MacOS/Tarvenix" --system-root "$root" --output "$log" ${APP_ARGS:-} &
  echo "$!" >"$ended.pid"
  code=0
  wait "$!" 2>/dev/null || code=$?
  echo "$code" >"$ended.new" && mv "$ended.new" "$ended"
} &
waiter=$!
until [ -s "$ended.pid" ]; do sleep 0.01; done
pid=$(cat "$ended.pid")
app_status() {
  wait "$waiter" 2>/dev/null || true
  cat "$ended" 2>/dev/null || echo 1
}
quit_app() {
  if kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; fi
  wait "$waiter" 2>/dev/null || true
  rm -rf "$private"
}
trap quit_app EXIT

ready=""
for _ in $(seq 1 200); do
  if ! kill -0 "$pid" 2>/dev/null; then
    code=$(app_status)
    quit_app
    trap - EXIT
    if this_run | grep -q "already running on the system root"; then
      echo "Another Tarvenix started on $root at the same moment; run make run again to attach." >&2
    else
      echo "The app did not start (exit status $code). Its lines from this run, in $log:" >&2
    fi
    this_run | tail -n 20 >&2
    exit 1
  fi
  if running=$("$ui" --system-root "$root" --probe 2>/dev/null) && [ "${running#pid "$pid",}" != "$running" ]; then
    ready=yes
    break
  fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "The app did not take connections within 10 s. Its lines from this run, in $log:" >&2
  this_run | tail -n 20 >&2
  exit 1
fi

if [ -n "${SCRIPT:-}" ]; then
  echo "Tarvenix runs on $root in $mode mode (pid $pid; its output in $log)."
else
  echo "Tarvenix runs on $root in $mode mode (pid $pid; its output in $log); leaving the" \
    "console quits it."
fi
status=0
"${console[@]}" --app-status "$ended" || status=$?
quit_app
trap - EXIT
# A system daemon outlives the app that started it.
if daemon=$("$ui" --system-root "$root" --helper-daemon 2>/dev/null); then
  echo "The helper daemon still runs on $root ($daemon), as a system daemon does; make stop" \
    "stops it."
fi
exit "$status"
