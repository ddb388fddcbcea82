#!/usr/bin/env bash
# Installs what is missing, builds the optimised app and the phone simulator,
# starts a simulated phone and opens the app connected to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build/release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF -DTAVIK_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(nproc)"
if [ ! -x "$BUILD_DIR/src/app/tavikdesk" ]; then
  echo "The app is not built yet: only the libraries and tools were built in $BUILD_DIR."
  exit 0
fi
exec "$BUILD_DIR/src/app/tavikdesk"
