#!/usr/bin/env bash
# Builds the program and the benchmarks in release mode, generates the three
# benchmark logs, and times whole runs of the program beside the direct form
# of the algorithm on each: bash bench/compare.sh [RUNS]
# RUNS (default 3) is the number of runs of each program per log; the direct
# form takes minutes on the 2,000,000-operation log, so that log gets one.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCT_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
for shape in capacity mixed big; do
  ./build-bench/gen "$shape" > "$logs/$shape.log"
  echo "== $shape: $(wc -c < "$logs/$shape.log") bytes"
  n=$runs
  [ "$shape" = big ] && n=1
  ./build-bench/whole -n "$n" "$logs/$shape.log" ./build-bench/closest-total ./build-bench/direct
done
