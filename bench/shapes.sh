#!/usr/bin/env bash
# One thread's work an operation on the five shapes that stress the search:
# positions in 131072 (narrow), the same with weights past 2^35 (heavy),
# positions anywhere (spread), and both position shapes with 30 % of the
# weights negative (narrowneg, spreadneg); 10,000,000 operations each.
# Whole runs at -j 1 beside a baseline build, round by round, the same
# bytes out: bash bench/shapes.sh [BASELINE] [RUNS]. BASELINE is another
# build's program (default: this one), RUNS the rounds (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/longlogs.sh
base=${1:-$ct}
runs=${2:-5}
for shape in narrow heavy spread narrowneg spreadneg; do
  makelog "$shape"
  ./build-bench/whole -n "$runs" "$logs/$shape.log" "$base -j 1 $logs/$shape.log" "$ct -j 1 $logs/$shape.log"
done
