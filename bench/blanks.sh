#!/usr/bin/env bash
# The 60,000,000-operation log as it is, one operation a line, beside the
# same log with every line feed a blank and with one token a line: blocks
# of these begin inside operations, and must read as fast. Whole runs side
# by side, round by round, each FILE named on the command line, the same
# bytes out. bash bench/blanks.sh [RUNS]; RUNS defaults to 5.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
. bench/longlogs.sh
makelog long
[ -s "$logs/long-nolf.log" ] || tr '\n' ' ' < "$logs/long.log" > "$logs/long-nolf.log"
[ -s "$logs/long-onetok.log" ] || tr ' ' '\n' < "$logs/long.log" > "$logs/long-onetok.log"
./build-bench/whole -n "$runs" "$logs/long.log" "$ct $logs/long.log" "$ct $logs/long-nolf.log" "$ct $logs/long-onetok.log" \
  "$ct -j 1 $logs/long.log" "$ct -j 1 $logs/long-nolf.log" "$ct -j 1 $logs/long-onetok.log"
