#!/usr/bin/env bash
# Sets up, builds and starts the desktop program.
#   bash scripts/run.sh [PROGRAM OPTIONS]
#   bash scripts/run.sh --demo [PROGRAM OPTIONS]   a scan without a camera
# With --demo the program runs on a demo folder of its own (build/demo; the
# user's settings and catalog are not touched): a small sample catalog, three
# parts enrolled from rendered photos, and a rendered camera that keeps laying
# one of them on the tray, so the hands-free scan finds it.
# VELMO_SKIP_SETUP=1 skips the set-up and build (the tests use it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${VELMO_BUILD_DIR:-$ROOT/build}"
# Only what running needs: the two programs and, for the demo, the scene renderer.
[ "${VELMO_SKIP_SETUP:-0}" = 1 ] ||
  VELMO_BUILD_TARGETS="velmoidenta velmoidenta-cli velmo-render-scene" bash "$ROOT/scripts/setup.sh"

if [ "${1:-}" != "--demo" ]; then
  exec "$BUILD/bin/velmoidenta" "$@"
fi
shift

DEMO="${VELMO_DEMO_DIR:-$BUILD/demo}"
rm -rf "$DEMO"
mkdir -p "$DEMO/data" "$DEMO/photos"
export VELMOIDENTA_DATA_DIR="$DEMO/data"
cli() { "$BUILD/bin/velmoidenta-cli" "$@"; }
render() { "$BUILD/bin/velmo-render-scene" "$@"; }

echo "Demo folder: $DEMO"
# The sample catalog, as a spreadsheet would save it.
cat >"$DEMO/catalog.csv" <<'CSV'
Name;SKU;Material;Bin
Hex bar 70 mm;HB-70;steel;A1
Washer 45 mm;WS-45;brass;A2
Angle bracket;AB-60;aluminium;B4
CSV
cli config set source "{\"kind\": \"csv\", \"file_path\": \"$DEMO/catalog.csv\", \"map_name\": \"Name\", \"map_sku\": \"SKU\"}" >/dev/null
cli source load

# The empty tray, then each part photographed where an operator lays it.
render --out "$DEMO/photos/empty.png" --tilt 8
cli reference "$DEMO/photos/empty.png"
PARTS=("HB-70 rect:70x30@150,100/20:textured"
       "WS-45 washer:45@150,100:color=40,120,200"
       "AB-60 l:60x40@150,100/-15:metal")
for entry in "${PARTS[@]}"; do
  sku="${entry%% *}"
  spec="${entry#* }"
  render --out "$DEMO/photos/$sku.png" --tilt 8 --part "$spec"
  cli enroll --sku "$sku" "$DEMO/photos/$sku.png"
done

# The camera: an empty tray, then the hex bar laid down a little turned.
render --sequence "$DEMO/camera" --tilt 8 --empty-frames 30 --placed-frames 60 \
  --part "rect:70x30@155,96/32:textured"
for key in setup_wizard_done pin_setup_done auto_trigger.enabled; do
  cli config set "$key" true >/dev/null
done

echo "Starting Velmo Identa on the rendered camera: the hex bar (HB-70) is laid on the tray and found by itself."
export VELMOIDENTA_CAMERA="$DEMO/camera/frame_%04d.png"
exec "$BUILD/bin/velmoidenta" "$@"
