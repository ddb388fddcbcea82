#!/usr/bin/env bash
# The one-command demo: installs what is missing, builds the release configuration, creates a
# simulated Tavik phone (plugged in, debugging on, with sample photos, videos, documents and
# folders in its storage) and opens Tavik Desk connected to it. The phone's 8-digit verify
# code is printed here as soon as the phone shows it: type it into the app's code window.
#
#   scripts/demo.sh                  build, start the phone and the app
#   DEMO_ROOT=/some/dir scripts/demo.sh   keep the simulated phone somewhere else
#
# Without a display, run it under a virtual one:
#   xvfb-run -a -s '-screen 0 1440x900x24' scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$(pwd)"

bash scripts/setup.sh

source scripts/ccache_env.sh
BUILD_DIR="${BUILD_DIR:-build/release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_TESTS=OFF -DTAVIK_BUILD_BENCH=OFF >/dev/null
JOBS="${JOBS:-$(nproc)}"
cmake --build "$BUILD_DIR" -j "$JOBS" --target tavikdesk tavik-sim tavik-sim-bridge

APP="$REPO/$BUILD_DIR/src/app/tavikdesk"
SIM="$REPO/$BUILD_DIR/sim/tavik-sim"
for exe in "$APP" "$SIM"; do
  if [ ! -x "$exe" ]; then
    echo "demo: $exe was not built." >&2
    exit 1
  fi
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat <<EOF
The build is ready, but there is no display to show the app on.
Run the demo under a virtual display instead:

    xvfb-run -a -s '-screen 0 1440x900x24' scripts/demo.sh

(take a picture of the virtual screen with: import -window root screen.png)
EOF
  exit 1
fi

# A fresh simulated phone: serial TVK0001, plugged in, debugging on, sample media in storage,
# and the Tavik Desk service app and the phone's backup app already on the phone.
ROOT="${DEMO_ROOT:-$REPO/$BUILD_DIR/demo-phone}"
SERIAL=TVK0001
rm -rf "$ROOT"
"$SIM" create "$ROOT" --serial "$SERIAL" >/dev/null
"$SIM" install "$ROOT" "$SERIAL" >/dev/null
# Tavik phones come with their backup app.
"$SIM" install "$ROOT" "$SERIAL" com.tavikco.vurBackup 100 >/dev/null
echo "Simulated phone $SERIAL is plugged in (simulator root: $ROOT)."
# The service apps the app installs or updates on a phone: one for phones of the home market and
# one for phones counted as sold abroad (e.g. after "tavik-sim unsetprop ROOT SERIAL
# ro.product.locale.region"), each with its digest.
export TAVIK_RESOURCES_DIR="$ROOT/app-resources"
"$SIM" make-service-apps "$TAVIK_RESOURCES_DIR" >/dev/null

# Bridge ports of our own, so the demo never meets another debug bridge on this machine (another
# demo's servers included): free ones from these defaults upwards, or the ones set in the
# environment when they are free.
export TAVIK_SIM_ROOT="$ROOT"
source "$REPO/scripts/demo_ports.sh"
demo_pick_ports 25037 26037 25999 26999 || exit 1
echo "Bridge ports: ADB $TAVIK_ADB_BASE_PORT, VDB $TAVIK_VDB_BASE_PORT (forwards $TAVIK_ADB_FORWARD_PORT, $TAVIK_VDB_FORWARD_PORT)."

CODE_FILE="$ROOT/phones/$SERIAL/service.json"
cat <<EOF

The phone shows its verify code when Tavik Desk asks for it. It is printed below, and is
also kept in $CODE_FILE
and in the simulator's log under $ROOT/log/.
Type the 8 digits into the "Connect your phone" window and press Connect.

EOF

# Prints each new verify code the phone shows.
(
  last="" seen="" steady=0
  while sleep 0.5; do
    [ -f "$CODE_FILE" ] || continue
    code="$(sed -n 's/.*"verify_code": *"\([0-9]*\)".*/\1/p' "$CODE_FILE" 2>/dev/null | head -1)"
    # A code is printed once it has stayed on the phone's screen for a second.
    if [ "$code" != "$seen" ]; then seen="$code"; steady=0; continue; fi
    steady=$((steady + 1))
    if [ -n "$code" ] && [ "$code" != "$last" ] && [ "$steady" -ge 2 ]; then
      last="$code"
      printf '\n  >>> Verify code on the phone: %s <<<\n\n' "$code"
    fi
  done
) &
WATCHER=$!
trap 'kill "$WATCHER" 2>/dev/null || true' EXIT

echo "Starting Tavik Desk..."
"$APP"
