#!/usr/bin/env bash
# Cost of streamed container statistics through the REST service.
#
#   bench/rest/stats_stream.sh BUILD_DIR[,BUILD_DIR...] [RUNNING] [SCRAPES] [IDLE_SECONDS] [INTERVAL] [CREATED] [STATISTICS]   (root)
#
# Sets up a private engine with tests/real/podman-env.sh, starts RUNNING
# containers (default 100) that sleep, creates CREATED more (default 0) that never run, `podman system service` on a socket of
# its own and a built corvath with engine.watch and engine.stats_interval:
# INTERVAL (default 5s; 0s for the statistics read per scrape, to compare)
# reading from it; STATISTICS kernel (with INTERVAL 0s) reads them from the
# kernel instead (containers.statistics). Reports per scrape the wall time and corvath's own CPU
# (utime + stime from /proc), then corvath's and the service's CPU over
# IDLE_SECONDS (default 60) without scrapes, and what a minute of scrapes
# every 15 s costs the host (both processes). Several builds, comma
# separated, are measured one after another against the same engine, so that
# a before and an after see the same containers and nearly the same load.
# Holds /tmp/corvath-real.lock while the engine is used.
set -euo pipefail

builds=()
IFS=, read -ra named <<< "${1:?BUILD_DIR}"
for b in "${named[@]}"; do builds+=("$(cd "$b" && pwd)"); done
want=${2:-100}
scrapes=${3:-20}
idle=${4:-60}
interval=${5:-5s}
created=${6:-0}
statistics=${7:-engine}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
real=$here/../../tests/real
for build in "${builds[@]}"; do
  [[ -x $build/src/corvath ]] || { echo "no corvath in $build/src" >&2; exit 1; }
done

# shellcheck source=../../tests/real/private-engine.sh
source "$real/private-engine.sh"
private_engine stats-bench
dir=$engine_dir
for ((i = 0; i < want; i++)); do
  "$p" run -d --name "stats-$i" localhost/corvath-busybox:latest sleep 3600 >/dev/null
done
for ((i = 0; i < created; i++)); do
  "$p" create --name "idle-$i" localhost/corvath-busybox:latest true >/dev/null
done
echo "engine: $("$p" ps -aq | wc -l) containers ($("$p" ps -q | wc -l) running)"

sock="$dir/api.sock"
# Events written where the service can read them back, for engine.watch.
private_service "$sock" --events-backend file

# utime + stime + cutime + cstime of a process, in clock ticks.
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
[[ -e /etc/mireval/corvath.yaml ]] || { mkdir -p /etc/mireval; printf 'port: 8080\n' > /etc/mireval/corvath.yaml; }

port=19393
measure() {
  local binary=$1/src/corvath
  port=$((port + 1))
  cfg="$dir/corvath.yaml"
  printf 'log:\n  level: info\n  log_path: %s/corvath.log\naddress: 127.0.0.1\nport: %s\nengine:\n  socket: unix://%s\n  watch: true\n  stats_interval: %s\ncontainers:\n  statistics: %s\n' \
    "$dir" "$port" "$sock" "$interval" "$statistics" > "$cfg"
  "$binary" -c "$cfg" >/dev/null 2>&1 &
  corvath=$!
  private_track "$corvath"
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done

  # Each answer is read whole (so that curl's time_total covers all of it) and
  # its time_total kept: the loop's wall time also holds starting curl and grep.
  times="$dir/scrape-times"
  scrape() {
    curl -sf -w '%{stderr}%{time_total}\n' "http://127.0.0.1:$port/metrics" 2>>"$times" |
      grep '^podman_scrape_collector_success{collector="podman"} 1' >/dev/null
  }
  scrape
  sleep 12  # the stream's first readings
  samples=$(curl -sf "http://127.0.0.1:$port/metrics" | grep -c '^podman_container_cpu_seconds_total{' || true)
  echo "containers with streamed CPU samples: $samples"

  c0=$(ticks "$corvath"); s0=$(ticks "$service"); : > "$times"; t0=$(date +%s.%N)
  for ((n = 0; n < scrapes; n++)); do scrape; done
  t1=$(date +%s.%N); c1=$(ticks "$corvath"); s1=$(ticks "$service")
  awk -v n="$scrapes" -v w="$(echo "$t1 - $t0" | bc)" -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v hz="$hz" \
    'BEGIN { printf "scrape: %.1f ms wall, %.1f ms corvath CPU, %.1f ms REST service CPU (mean of %d)\n", 1000 * w / n, 1000 * c / hz / n, 1000 * s / hz / n, n }'
  sort -n "$times" | awk '{ t[NR] = $1; sum += $1 } END { printf "scrape as curl times it: %.1f ms mean, %.1f ms median (of %d)\n", 1000 * sum / NR, 1000 * t[int((NR + 1) / 2)], NR }'
  scrapeCPU=$(awk -v n="$scrapes" -v c=$((c1 - c0 + s1 - s0)) -v hz="$hz" 'BEGIN { print c / hz / n }')

  c0=$(ticks "$corvath"); s0=$(ticks "$service")
  sleep "$idle"
  c1=$(ticks "$corvath"); s1=$(ticks "$service")
  awk -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v hz="$hz" -v t="$idle" -v per="$scrapeCPU" \
    'BEGIN { printf "idle %d s: corvath %.2f %% of a core, REST service %.2f %% of a core\n", t, 100 * c / hz / t, 100 * s / hz / t;
             printf "host CPU per minute, a scrape every 15 s: %.0f ms\n", 1000 * (4 * per + 60 * (c + s) / hz / t) }'
  kill "$corvath"; wait "$corvath" 2>/dev/null || true
}
for build in "${builds[@]}"; do
  (( ${#builds[@]} == 1 )) || echo "build: $build ($(git -C "$build/.." rev-parse --short HEAD 2>/dev/null || echo '?'), load $(cut -d' ' -f1-3 /proc/loadavg))"
  measure "$build"
done
