#!/usr/bin/env bash
# Builds the program and the benchmarks in release mode, generates the three
# benchmark logs, and times whole runs of the program at 1, 2, 4 and 8 threads
# and at its own choice beside the direct form of the algorithm on each, all
# in the same rounds: bash bench/compare.sh [RUNS]
# RUNS (default 3) is the number of rounds per log; the direct form takes
# half a minute on the 2,000,000-operation log, so that log gets at most three.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCT_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
ct=./build-bench/closest-total
echo "processors available: $(nproc)"
for shape in capacity mixed big; do
  ./build-bench/gen "$shape" > "$logs/$shape.log"
  echo "== $shape: $(wc -c < "$logs/$shape.log") bytes"
  n=$runs
  [ "$shape" = big ] && [ "$n" -gt 3 ] && n=3
  ./build-bench/whole -n "$n" "$logs/$shape.log" ./build-bench/direct \
    "$ct -j 1" "$ct -j 2" "$ct -j 4" "$ct -j 8" "$ct"
done
