#!/bin/bash
# Builds and runs the advertisement throughput measurement; prints the figures.
# Usage: bench/ble/run.sh [counters=50] [interval_ms=100] [seconds=10]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCORVALT_BUILD_UI=OFF >/dev/null
fi
ninja -C "$build" ble_adv_throughput >/dev/null
echo "== target: 50 counters every 100 ms under 5% of one core"
"$build/bench/ble/ble_adv_throughput" "${1:-50}" "${2:-100}" "${3:-10}" 2> >(grep -v "fd limit" >&2)
echo "== stress: 50 counters every 10 ms"
"$build/bench/ble/ble_adv_throughput" 50 10 5 2> >(grep -v "fd limit" >&2)
