# Sourced by the scripts that time long logs, from the project's root:
# builds the program and the benchmarks in release mode and keeps the logs
# in LOGS (default /tmp/closest-total-logs), each made by bench/gen once, as
# the 60,000,000-operation ones take a gigabyte each.
logs=${LOGS:-/tmp/closest-total-logs}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCT_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
mkdir -p "$logs"
ct=./build-bench/closest-total
echo "processors available: $(nproc)"

# Makes shape's log where it is not there yet, and names it with its size.
makelog() {
  [ -s "$logs/$1.log" ] || ./build-bench/gen "$1" > "$logs/$1.log"
  echo "== $1: $(wc -c < "$logs/$1.log") bytes"
}
