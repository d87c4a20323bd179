#!/usr/bin/env bash
# The default against one thread on logs of every shape, the long ones among
# them: builds the program in release mode, generates the logs (kept in
# LOGS, default /tmp/closest-total-logs, as the 60,000,000-operation ones
# take a gigabyte each), and times whole runs of `closest-total -j 1` and
# `closest-total` side by side, round by round: bash bench/scale.sh [RUNS]
# RUNS defaults to 3. HUGE=1 adds the 300,000,000-operation log (5 GB).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
. bench/longlogs.sh
shapes="capacity mixed big queries long wide widemixed"
[ "${HUGE:-0}" = 1 ] && shapes="$shapes huge"
for shape in $shapes; do
  makelog "$shape"
  ./build-bench/whole -n "$runs" "$logs/$shape.log" "$ct -j 1" "$ct"
done
