#!/usr/bin/env bash
# Scrape-level cost of reading the engine through its REST service.
#
#   bench/rest/rest_scrape.sh BUILD_DIR [CONTAINERS] [SCRAPES]     (root)
#
# Sets up a private engine with tests/real/podman-env.sh, fills it as the
# real-engine tests do and adds containers (created, not running) up to
# CONTAINERS (default 100), starts `podman system service` on a socket of its
# own and a built corvath reading from it, then reports per scrape: wall
# time, corvath's own CPU and the REST service's CPU (utime + stime from
# /proc, children included), without and with engine.info_ttl, beside the
# `info` request alone. Holds /tmp/corvath-real.lock while the engine is used.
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

dir=$(mktemp -d /tmp/corvath-rest-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$real/podman-env.sh" teardown "$dir"
}
trap cleanup EXIT
"$real/podman-env.sh" setup "$dir" >/dev/null
"$real/podman-env.sh" populate "$dir" 18095 >/dev/null
p="$dir/podman-wrapper"
have=$("$p" ps -aq | wc -l)
for ((i = have; i < want; i++)); do
  "$p" create --name "bench-$i" localhost/corvath-busybox:latest true >/dev/null
done
echo "engine: $("$p" ps -aq | wc -l) containers ($("$p" ps -q | wc -l) running), $("$p" pod ls -q | wc -l) pod(s)"

sock="$dir/api.sock"
"$p" system service --time=0 "unix://$sock" &
service=$!
pids+=("$service")
for _ in $(seq 100); do curl -sf --unix-socket "$sock" http://d/_ping >/dev/null && break; sleep 0.1; done

# utime + stime + cutime + cstime of a process, in clock ticks.
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
[[ -e /etc/mireval/corvath.yaml ]] || { mkdir -p /etc/mireval; printf 'port: 8080\n' > /etc/mireval/corvath.yaml; }

# measure LABEL COMMAND...: runs the command $scrapes times after one warm-up
# and prints the wall time and both processes' CPU per run.
measure() {
  local label=$1 owner=$2; shift 2
  "$@" >/dev/null
  local c0 s0 t0 t1
  c0=$( [[ -n $owner ]] && ticks "$owner" || echo 0 )
  s0=$(ticks "$service")
  t0=$(date +%s.%N)
  for ((n = 0; n < scrapes; n++)); do "$@" >/dev/null; done
  t1=$(date +%s.%N)
  local c1 s1
  c1=$( [[ -n $owner ]] && ticks "$owner" || echo 0 )
  s1=$(ticks "$service")
  awk -v l="$label" -v n="$scrapes" -v w="$(echo "$t1 - $t0" | bc)" -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v hz="$hz" \
    'BEGIN { printf "| %s | %.3f s | %.3f s | %.3f s | %.3f s |\n", l, w / n, c / hz / n, s / hz / n, (c + s) / hz / n }'
}

run_corvath() {  # run_corvath PORT EXTRA_YAML -> pid
  local port=$1 extra=$2 cfg="$dir/corvath-$1.yaml"
  printf 'log:\n  level: info\n  log_path: %s/corvath-%s.log\naddress: 127.0.0.1\nport: %s\nmetricsPath: /metrics\nengine:\n  socket: unix://%s\n%s' \
    "$dir" "$port" "$port" "$sock" "$extra" > "$cfg"
  "$binary" -c "$cfg" >/dev/null 2>&1 &
  echo $!
}

scrape() { curl -sf "http://127.0.0.1:$1/metrics" | grep -q '^podman_scrape_collector_success{collector="podman"} 1'; }

echo "| what | wall per run | corvath CPU | REST service CPU | host CPU |"
echo "|---|---:|---:|---:|---:|"
api=http://d/v4.0.0/libpod
mapfile -t ids < <("$p" ps -aq --no-trunc)
stats="$api/containers/stats?stream=false$(printf '&containers=%s' "${ids[@]}")"
inspect_all() { local id; for id in "${ids[@]}"; do curl -sf --unix-socket "$sock" "$api/containers/$id/json"; done; }
measure "\`info\` request alone" "" curl -sf --unix-socket "$sock" "$api/info"
measure "container listing alone" "" curl -sf --unix-socket "$sock" "$api/containers/json?all=true"
measure "statistics of all alone" "" curl -sf --unix-socket "$sock" "$stats"
measure "every inspection, one after another" "" inspect_all
plain=$(run_corvath 19391 "")
pids+=("$plain")
ttl=$(run_corvath 19392 $'  info_ttl: 5m\n')
pids+=("$ttl")
for port in 19391 19392; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
done
measure "scrape, no info_ttl" "$plain" scrape 19391
measure "scrape, info_ttl: 5m" "$ttl" scrape 19392
