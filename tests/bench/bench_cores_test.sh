#!/usr/bin/env bash
# The benchmark script's core sets under an affinity mask: taken from the CPUs it was given,
# never from numbers outside them.
set -euo pipefail
cd "$(dirname "$0")/../.."
mapfile -t cpus < <(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status | tr ',' '\n' |
  while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done)
if [ "${#cpus[@]}" -lt 3 ]; then
  echo "SKIP: needs 3 CPUs"
  exit 0
fi
# Three CPUs that are not the first ones: a mask like taskset -c 2-4 scripts/bench.
mask="${cpus[-3]},${cpus[-2]},${cpus[-1]}"
out=$(taskset -c "$mask" bash -c '. scripts/bench-cores
  echo "allowed=$allowed_cpus"
  echo "count=$(count_cpus "$allowed_cpus")"
  echo "two=$(first_cpus 2)"
  echo "four=$(first_cpus 4)"
  echo "rest=$(cpus_except "$(first_cpus 2)")"
  echo "none=$(cpus_except "$allowed_cpus")"
  echo "list=$(cpu_list "1-3,7" | paste -sd,)"')
expect="allowed=$mask
count=3
two=${cpus[-3]},${cpus[-2]}
four=$mask
rest=${cpus[-1]}
none=
list=1,2,3,7"
# Cpus_allowed_list may print the mask as a range; compare the CPUs, not the spelling.
got=$(sed "1s/.*/allowed=$mask/" <<<"$out")
if [ "$got" != "$expect" ]; then
  printf 'core sets under taskset -c %s:\n%s\nexpected:\n%s\n' "$mask" "$out" "$expect"
  exit 1
fi
[ "$(sed -n 1p <<<"$out" | cut -d= -f2 | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done | paste -sd,)" = "$mask" ] ||
  { echo "allowed CPUs: $out"; exit 1; }
echo "bench core sets: ok"
