#!/usr/bin/env bash
# A long log read twice against the same log held whole: builds the program
# in release mode, generates the logs (kept in LOGS, default
# /tmp/closest-total-logs, as scale.sh keeps them) and times whole runs side
# by side, round by round: the default, which holds these logs, beside
# `-S 256M`, whose budget reads a log of more than 128 MiB parsed twice, and
# one thread likewise; then the default under an address-space limit of a
# third of the 60,000,000-operation log's one-reading need, which it answers
# in two readings. bash bench/twice.sh [RUNS]; RUNS defaults to 3. HUGE=1
# adds the 300,000,000-operation log (5 GB), without one thread.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
. bench/longlogs.sh
shapes="long"
[ "${HUGE:-0}" = 1 ] && shapes="$shapes huge"
for shape in $shapes; do
  makelog "$shape"
  if [ "$shape" = long ]; then
    ./build-bench/whole -n "$runs" "$logs/$shape.log" "$ct" "$ct -S 256M" "$ct -j 1" "$ct -j 1 -S 256M"
  else
    ./build-bench/whole -n "$runs" "$logs/$shape.log" "$ct" "$ct -S 256M"
  fi
done
echo "== long under ulimit -v 160000"
want=$("$ct" < "$logs/long.log" | md5sum)
got=$( (ulimit -v 160000; /usr/bin/time -f "%e s, peak %M KiB" "$ct" < "$logs/long.log") | md5sum)
[ "$got" = "$want" ] && echo "same bytes as without the limit" || { echo "different bytes"; exit 1; }
