#!/usr/bin/env bash
# Sets up, builds and starts the desktop program.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
exec "${VELMO_BUILD_DIR:-$ROOT/build}/bin/velmoidenta" "$@"
