#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, the libraries shared by all the test programs)
# and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build/test}"
JOBS="${JOBS:-$(nproc)}"
source scripts/ccache_env.sh
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=ON -DTAVIK_WERROR=ON -DTAVIK_BUILD_TESTS=ON -DTAVIK_SHARED_LIBS=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Every test runs once: a test that fails is a fault to find, never something to run again.
# The file browser and photo library runs drive a whole simulated phone each (bridge, service,
# sync transfers) and wait on its answers; they run in a second pass, two at a time, so a
# machine busy with the rest of the suite cannot stretch their bridge checks past their limits.
E2E='FileManagerE2e|FileUiE2e|MediaE2e'
# On a machine already busy with other work, fewer tests run at once: the width is the cores
# shared out by the load average of the last minute, as measured before each pass (a load of
# twice the cores halves it, five times the cores leaves two), never below two. The width is
# chosen once per pass and never waits on the load: a machine that stays crowded runs the suite
# narrow instead of not at all (CTest's own --test-load starts no test while the load stays above
# its threshold). TEST_JOBS sets the width.
test_jobs() {
  if [ -n "${TEST_JOBS:-}" ]; then echo "$TEST_JOBS"; return; fi
  local cores load
  cores="$(nproc)"
  load="$(cut -d' ' -f1 /proc/loadavg)"
  awk -v c="$cores" -v l="$load" -v most="$1" 'BEGIN {
    j = (l <= c) ? c : int(c * c / l)
    if (j < 2) j = 2
    if (j > most) j = most
    print j
  }'
}
# Every process the tests start carries this run's mark in its environment, so the bridge
# servers they started can be told from any other on the machine.
export TAVIK_TEST_RUN="$$-$(date +%s%N)"
status=0
jobs="$(test_jobs "$JOBS")"
echo "Tests run $jobs at once (load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)."
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 300 -E "$E2E" || status=$?
jobs="$(test_jobs 2)"
echo "The whole-phone runs: $jobs at once (load $(cut -d' ' -f1-3 /proc/loadavg))."
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 300 -R "$E2E" || status=$?

# Each test stops the bridge servers it started (the system's adb server, the simulator's adb
# and vdb) however it ends. A server of this run still running fails it, named. The simulator's
# servers of a root removed at a test's end quit by themselves within moments: they get a while.
servers_left() {
  local d cmd
  for d in /proc/[0-9]*; do
    grep -qxz "TAVIK_TEST_RUN=$TAVIK_TEST_RUN" "$d/environ" 2>/dev/null || continue
    cmd="$(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)" || continue
    case "$cmd" in
      *" fork-server "* | *" server --ready-fd "*) printf '  pid %s: %s\n' "${d#/proc/}" "$cmd" ;;
    esac
  done
}
left="$(servers_left)"
for _ in $(seq 60); do
  [ -z "$left" ] && break
  sleep 0.5
  left="$(servers_left)"
done
if [ -n "$left" ]; then
  echo "Bridge servers started by the tests are still running:" >&2
  echo "$left" >&2
  status=1
fi
exit "$status"
