#!/usr/bin/env bash
# Quits the app of the system root, stops the helper daemon it launched there (a system daemon
# outlives the app), and removes socket files that nobody listens on. See settings.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/settings.sh
exec "$ui" --system-root "$root" --stop
