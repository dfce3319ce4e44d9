#!/bin/sh
# systemd-analyze verify over the packaged unit, with ExecStart pointed at the built binary (the
# check wants the program to exist). Any complaint fails: unknown keys and bad values are only
# warnings to systemd, which would drop the hardening they stand for without a word.
# Usage: verify_unit.sh UNIT_FILE RELAY_BINARY
set -eu
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#^ExecStart=/usr/bin/corvane-relay#ExecStart=$2#" "$1" >"$dir/corvane-relay.service"
grep -q "^ExecStart=$2 " "$dir/corvane-relay.service"
if ! out=$(systemd-analyze verify --man=no "$dir/corvane-relay.service" 2>&1); then
  echo "$out"
  exit 1
fi
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "corvane-relay.service verified"
