#!/usr/bin/env bash
# Starts the app on the simulated system and attaches the console UI layer.
set -euo pipefail
echo "The application itself arrives with a later step; 'make run' only builds it for now."
