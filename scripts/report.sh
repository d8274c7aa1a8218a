#!/usr/bin/env bash
# Writes the support archive of the system root (no token or uid inside) and shows its summary:
# under the system root's Library/Logs/DiagnosticReports, or to REPORT=FILE. See settings.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/settings.sh
exec "$ui" --system-root "$root" --bundle "$build/Tarvenix.app" --report ${REPORT:+"$REPORT"}
