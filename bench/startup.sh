#!/usr/bin/env bash
# Start-up cost of the link forms: builds the program as a static PIE
# (CT_STATIC) and as a dynamic PIE (the default), then times 500 runs of each on the
# example log, in alternating batches of 100, and prints each form's median
# batch as microseconds a run: bash bench/startup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-static -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCT_STATIC=ON >/dev/null
cmake --build build-static -j "$(nproc)" --target closest-total >/dev/null
cmake -S . -B build-dynamic -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCT_STATIC=OFF >/dev/null
cmake --build build-dynamic -j "$(nproc)" --target closest-total >/dev/null
batch() {
  local t0 t1
  t0=$(date +%s%N)
  for _ in $(seq 100); do "$1" examples/sample.log >/dev/null; done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 100000))
}
declare -A runs
for _ in 1 2 3 4 5; do
  for form in static dynamic; do runs[$form]+="$(batch "./build-$form/closest-total") "; done
done
for form in static dynamic; do
  echo "$form: $(file -b "./build-$form/closest-total" | cut -d, -f1,4)"
  echo "  median $(echo "${runs[$form]}" | tr ' ' '\n' | grep . | sort -n | sed -n 3p) us a run (batches: ${runs[$form]})"
done
