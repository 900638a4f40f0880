#!/usr/bin/env bash
# CPU of plain, gzip and protobuf scrapes through the REST service, for one
# or more builds side by side against the same engine.
#
#   bench/rest/encodings_scrape.sh [--running N] [--created N] [--scrapes N] BUILD_DIR...   (root)
#
# Sets up a private engine with tests/real/podman-env.sh, starts RUNNING
# containers (default 100) that sleep and creates CREATED more (default 900)
# that never run, `podman system service` on a socket of its own, and one
# corvath per build with engine.watch and streamed statistics (5s) reading
# from it. Then, for each round, each build and each answer in turn, SCRAPES
# scrapes (default 20) one after another: the wall time and corvath's own
# CPU per scrape (utime + stime from /proc, ticks of 10 ms, so the mean of
# many) and the answer's size. Holds /tmp/corvath-real.lock while the engine
# is used.
set -euo pipefail

running=100 created=900 scrapes=20 rounds=2
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --running) running=$2 ;;
    --created) created=$2 ;;
    --scrapes) scrapes=$2 ;;
    --rounds) rounds=$2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
builds=()
for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
((${#builds[@]} > 0)) || { echo "usage: $0 [options] BUILD_DIR..." >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tests/real/private-engine.sh"

private_engine encodings-bench
dir=$engine_dir
for ((i = 0; i < running; i++)); do
  "$p" run -d --name "run-$i" localhost/corvath-busybox:latest sleep 36000 >/dev/null
done
for ((i = 0; i < created; i++)); do
  "$p" create --name "idle-$i" localhost/corvath-busybox:latest true >/dev/null
done
echo "engine: $("$p" ps -aq | wc -l) containers ($("$p" ps -q | wc -l) running)"

sock="$dir/api.sock"
private_service "$sock" --events-backend file

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
[[ -e /etc/mireval/corvath.yaml ]] || { mkdir -p /etc/mireval; printf 'port: 8080\n' > /etc/mireval/corvath.yaml; }

ports=() cpids=()
for ((k = 0; k < ${#builds[@]}; k++)); do
  port=$((19400 + k))
  cfg="$dir/corvath-$k.yaml"
  printf 'log:\n  level: info\n  log_path: %s/corvath-%s.log\naddress: 127.0.0.1\nport: %s\nengine:\n  socket: unix://%s\n  watch: true\n  stats_interval: 5s\n' \
    "$dir" "$k" "$port" "$sock" > "$cfg"
  "${builds[$k]}/src/corvath" -c "$cfg" >/dev/null 2>&1 &
  cpids+=("$!")
  private_track "$!"
  ports+=("$port")
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
  curl -sf "http://127.0.0.1:$port/metrics" >/dev/null
done
sleep 12  # the streams' first readings

proto='application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited'
declare -A accept=([text]="text/plain;version=0.0.4" [gzip]="text/plain;version=0.0.4" [protobuf]="$proto")
declare -A encoding=([text]="identity" [gzip]="gzip" [protobuf]="identity")
for ((r = 1; r <= rounds; r++)); do
  for ((k = 0; k < ${#builds[@]}; k++)); do
    for answer in text gzip protobuf; do
      url="http://127.0.0.1:${ports[$k]}/metrics"
      c0=$(ticks "${cpids[$k]}"); t0=$(date +%s.%N)
      for ((n = 0; n < scrapes; n++)); do
        curl -sf -o "$dir/body" -H "Accept: ${accept[$answer]}" -H "Accept-Encoding: ${encoding[$answer]}" "$url"
      done
      t1=$(date +%s.%N); c1=$(ticks "${cpids[$k]}")
      awk -v b="${builds[$k]}" -v a="$answer" -v r="$r" -v n="$scrapes" -v w="$(echo "$t1 - $t0" | bc)" \
        -v c=$((c1 - c0)) -v hz="$hz" -v size="$(stat -c %s "$dir/body")" \
        'BEGIN { printf "round %d %s %s: %.1f ms wall, %.1f ms corvath CPU (mean of %d), %d bytes\n", r, b, a, 1000 * w / n, 1000 * c / hz / n, n, size }'
    done
  done
done
