#!/bin/bash
# Runs a command against the fake BlueZ on a private bus:
#   tests/fakes/with_fake_bluez.sh [fake options...] -- command [args...]
# Starts dbus-daemon with a permissive configuration in a temporary folder, starts
# fake_bluez.py on it, exports DBUS_SYSTEM_BUS_ADDRESS (and FAKE_BLUEZ_LOG, the call log)
# for the command, and ends both processes by their ids afterwards.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
fake_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do fake_args+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
if [ $# -eq 0 ]; then echo "usage: $0 [fake options] -- command" >&2; exit 2; fi

dir="$(mktemp -d /tmp/corvalt-fakebus-XXXXXX)"
bus_pid=""; fake_pid=""
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# The bus daemon forks away from our process group, so a signal that ends the group (Ctrl+C,
# timeout) must still run the cleanup above.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

sed "s|@DIR@|$dir|" "$here/bus.conf.in" > "$dir/bus.conf"
dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=1 > "$dir/bus.out"
export DBUS_SYSTEM_BUS_ADDRESS="$(sed -n 1p "$dir/bus.out")"
bus_pid="$(sed -n 2p "$dir/bus.out")"
export FAKE_BLUEZ_LOG="$dir/calls.log"
mkfifo "$dir/ready"
/usr/bin/python3 "$here/fake_bluez.py" --log "$FAKE_BLUEZ_LOG" "${fake_args[@]}" > "$dir/ready" &
fake_pid=$!
read -r -t 30 line < "$dir/ready" || true
if [ "${line:-}" != "READY" ]; then echo "fake BlueZ did not start" >&2; exit 1; fi
"$@"
