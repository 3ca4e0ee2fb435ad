#!/usr/bin/env bash
# Prepares a Debian 12 machine for building Velmo Identa and builds it.
# Idempotent: packages already present are not reinstalled, ONNX Runtime is
# assembled once into .deps/, and the build folder is reused.
#   VELMO_BUILD_TARGETS="a b"  builds only these targets (default: everything)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VELMO_BUILD_DIR:-$ROOT/build}"
DEPS="$ROOT/.deps"
ORT_ROOT="$DEPS/onnxruntime"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev libgl-dev libicu-dev
  libopencv-dev libopencv-contrib-dev
  libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  unixodbc unixodbc-dev libsqliteodbc odbc-mariadb libmariadb-dev mariadb-server
  libxlsxwriter-dev liborcus-dev libfreexl-dev libzip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libzxing-dev libtesseract-dev tesseract-ocr-eng
  libxtst-dev xvfb xauth fonts-noto-color-emoji fonts-dejavu-core fonts-droid-fallback
  python3 python3-cryptography openssl g++-mingw-w64-x86-64
)

missing=()
# The machine image may bring its own Node.js; Debian's npm only when none is there.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime is not packaged for Debian 12: headers from the next Debian
# release's -dev package (extracted, never installed) and the shared library
# from the npm package, whose install script is skipped because it downloads.
if [ ! -f "$ORT_ROOT/lib/libonnxruntime.so.1" ] || [ ! -f "$ORT_ROOT/include/onnxruntime_cxx_api.h" ]; then
  echo "setup: assembling ONNX Runtime in $ORT_ROOT"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
  uri="$(grep -h -m1 -E '^URIs:.*debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' || true)"
  [ -n "$uri" ] || uri="$(grep -h -m1 -E '^deb .*debian/? ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' || true)"
  [ -n "$uri" ] || uri="http://deb.debian.org/debian"
  echo "deb $uri trixie main" > "$work/apt/sources.list"
  aptopts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
           -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
           -o Dir::State::status=/dev/null -o APT::Sandbox::User=root)
  apt-get "${aptopts[@]}" update >/dev/null
  (cd "$work" && apt-get "${aptopts[@]}" download libonnxruntime-dev >/dev/null)
  dpkg-deb -x "$work"/libonnxruntime-dev_*.deb "$work/x"
  (cd "$work" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error onnxruntime-node@1.30.0 >/dev/null)
  rm -rf "$ORT_ROOT"; mkdir -p "$ORT_ROOT/include" "$ORT_ROOT/lib"
  cp -r "$work/x/usr/include/onnxruntime/." "$ORT_ROOT/include/"
  cp "$work/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_ROOT/lib/"
  ln -sf libonnxruntime.so.1 "$ORT_ROOT/lib/libonnxruntime.so"
fi

MODEL="${VELMO_MODEL_PATH:-$ROOT/../shared/assets/mobilenet_v3_small.onnx}"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DONNXRUNTIME_ROOT="$ORT_ROOT" -DVELMO_MODEL_PATH="$MODEL" -DVELMO_WERROR=ON >/dev/null
# VELMO_BUILD_TARGETS narrows the build (run.sh builds the programs only;
# the tests and benchmarks come with the test command).
targets=()
for t in ${VELMO_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j"${VELMO_JOBS:-2}" "${targets[@]}"
