#!/usr/bin/env bash
# Cost of one disk-usage reading on a large engine: the tool's
# `system df -v` and the REST service's system/df.
#
#   bench/diskusage/df_cost.sh [CONTAINERS] [VOLUMES] [RUNS] [FILES]     (root)
#
# Sets up a private engine with tests/real/podman-env.sh, fills it as the
# real-engine tests do, adds containers (created, not running; every tenth
# with 100 kB in its writable layer) up to CONTAINERS (default 1000) and
# volumes with 1 MB each (and FILES empty files, default 0: the storage walk
# grows with them) up to VOLUMES (default 20), then runs each reading
# RUNS times (default 5) after one warm-up and prints wall time and CPU
# (utime + stime, children included) per reading: of the tool's process, and
# of the service process for the REST answer. Holds /tmp/corvath-real.lock
# while the engine is used.
set -euo pipefail

want=${1:-1000}
volumes=${2:-20}
runs=${3:-5}
files=${4:-0}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tests/real/private-engine.sh"
img=localhost/corvath-busybox:latest

private_engine df-bench populated
dir=$engine_dir

started=$(date +%s)
have=$("$p" ps -aq | wc -l)
seq "$have" $((want - 1)) | xargs -P 6 -I{} sh -c '
  if [ $(({} % 10)) -eq 0 ]; then
    "$0" run --name bench-{} "$1" /bin/busybox dd if=/dev/zero of=/blob bs=1000 count=100 2>/dev/null
  else
    "$0" create --name bench-{} "$1" true
  fi >/dev/null' "$p" "$img"
for ((i = $("$p" volume ls -q | wc -l); i < volumes; i++)); do
  "$p" volume create "bench-vol-$i" >/dev/null
  mnt=$("$p" volume inspect "bench-vol-$i" --format '{{.Mountpoint}}')
  dd if=/dev/urandom of="$mnt/fill" bs=1000000 count=1 status=none
  if ((files > 0)); then mkdir "$mnt/many" && (cd "$mnt/many" && seq "$files" | xargs touch); fi
done
echo "engine: $("$p" ps -aq | wc -l) containers ($("$p" ps -q | wc -l) running), $("$p" volume ls -q | wc -l) volumes, $("$p" images -q | wc -l) images; filled in $(( $(date +%s) - started )) s"

sock="$dir/api.sock"
private_service "$sock"

hz=$(getconf CLK_TCK)
# user and system ticks of a process, children included.
ticks() { awk '{print $14 + $16, $15 + $17}' "/proc/$1/stat"; }
now() { date +%s.%N; }

# Per reading: wall, user and system seconds, averaged over the runs.
average() { awk -v n="$runs" '{w += $1; u += $2; s += $3} END {printf "wall %.3f s, CPU %.3f s (user %.3f, system %.3f)\n", w / n, (u + s) / n, u / n, s / n}'; }

"$p" system df -v > "$dir/tool.txt"
TIMEFORMAT='%R %U %S'
for ((i = 0; i < runs; i++)); do { time "$p" system df -v >/dev/null; } 2>&1; done > "$dir/tool.times"
echo "tool system df -v ($(wc -c < "$dir/tool.txt") bytes): $(average < "$dir/tool.times")"

curl -sf --unix-socket "$sock" http://d/v4.0.0/libpod/system/df > "$dir/rest.json"
for ((i = 0; i < runs; i++)); do
  c0=$(ticks "$service"); t0=$(now)
  curl -sf --unix-socket "$sock" http://d/v4.0.0/libpod/system/df >/dev/null
  t1=$(now); c1=$(ticks "$service")
  echo "$t0 $t1 $c0 $c1" | awk -v hz="$hz" '{print $2 - $1, ($5 - $3) / hz, ($6 - $4) / hz}'
done > "$dir/rest.times"
echo "service system/df ($(wc -c < "$dir/rest.json") bytes): $(average < "$dir/rest.times") of the service"
