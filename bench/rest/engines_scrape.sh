#!/usr/bin/env bash
# Scrape-level cost of reading several engines at once.
#
#   bench/rest/engines_scrape.sh BUILD_DIR [CONTAINERS] [SCRAPES]     (root)
#
# Sets up three private engines with tests/real/podman-env.sh, each with
# CONTAINERS created containers (default 100), and a `podman system service`
# on a socket of its own for each. Then one corvath per engine reads that
# engine alone, and one corvath reads all three (engines list), all in fast
# mode through the sockets; reports per scrape the wall time and corvath's
# own CPU (utime + stime from /proc). Holds /tmp/corvath-real.lock while the
# engines are used.
set -euo pipefail

build=$(cd "${1:?BUILD_DIR}" && pwd)
want=${2:-100}
scrapes=${3:-20}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
real=$here/../../tests/real
binary=$build/src/corvath
[[ -x $binary ]] || { echo "no corvath in $build/src" >&2; exit 1; }

exec 9>/tmp/corvath-real.lock
flock 9

dirs=() pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for d in "${dirs[@]}"; do "$real/podman-env.sh" teardown "$d" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

for e in 1 2 3; do
  dir=$(mktemp -d /tmp/corvath-engines-bench.XXXXXX)
  dirs+=("$dir")
  "$real/podman-env.sh" setup "$dir" >/dev/null
  "$real/podman-env.sh" image "$dir" >/dev/null
  for ((i = 0; i < want; i++)); do
    "$dir/podman-wrapper" create --name "bench-$e-$i" localhost/corvath-busybox:latest true >/dev/null
  done
  "$dir/podman-wrapper" system service --time=0 "unix://$dir/api.sock" &
  pids+=("$!")
  for _ in $(seq 100); do curl -sf --unix-socket "$dir/api.sock" http://d/_ping >/dev/null && break; sleep 0.1; done
  echo "engine $e: $("$dir/podman-wrapper" ps -aq | wc -l) containers"
done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
[[ -e /etc/mireval/corvath.yaml ]] || { mkdir -p /etc/mireval; printf 'port: 8080\n' > /etc/mireval/corvath.yaml; }

run_corvath() {  # run_corvath PORT ENGINES_YAML -> pid
  local port=$1 cfg="${dirs[0]}/corvath-$1.yaml"
  printf 'log:\n  level: info\n  log_path: %s/corvath-%s.log\naddress: 127.0.0.1\nport: %s\nmetricsPath: /metrics\nengine:\n  mode: fast\nengines:\n%s' \
    "${dirs[0]}" "$port" "$port" "$2" > "$cfg"
  "$binary" -c "$cfg" >/dev/null 2>&1 &
  echo $!
}

# Every engine of the scrape must have succeeded.
scrape() {
  local body
  body=$(curl -sf "http://127.0.0.1:$1/metrics")
  ! grep -q '^podman_scrape_collector_success{.*} 0' <<<"$body" || { echo "an engine failed" >&2; exit 1; }
}

measure() {  # measure LABEL PORT PID
  scrape "$2"
  local c0 c1 t0 t1
  c0=$(ticks "$3")
  t0=$(date +%s.%N)
  for ((n = 0; n < scrapes; n++)); do scrape "$2"; done
  t1=$(date +%s.%N)
  c1=$(ticks "$3")
  awk -v l="$1" -v n="$scrapes" -v w="$(echo "$t1 - $t0" | bc)" -v c=$((c1 - c0)) -v hz="$hz" \
    'BEGIN { printf "| %s | %.3f s | %.4f s |\n", l, w / n, c / hz / n }'
}

all=""
ports=()
for e in 0 1 2; do
  entry="  - {name: e$e, socket: ${dirs[$e]}/api.sock}"$'\n'
  all+=$entry
  pid=$(run_corvath $((19481 + e)) "$entry")
  pids+=("$pid")
  ports+=("$((19481 + e)):$pid")
done
pid=$(run_corvath 19480 "$all")
pids+=("$pid")
ports+=("19480:$pid")
for pp in "${ports[@]}"; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:${pp%%:*}/healthz" >/dev/null && break; sleep 0.1; done
done

echo "| what | wall per scrape | corvath CPU per scrape |"
echo "|---|---:|---:|"
for e in 0 1 2; do measure "engine e$e alone" "${ports[$e]%%:*}" "${ports[$e]##*:}"; done
measure "all three engines" 19480 "${ports[3]##*:}"
