#!/usr/bin/env bash
# Whether scrapes slow down while a background disk-usage reading runs: one
# corvath reading the disk usage at a short interval from a large engine, scraped
# back to back; each scrape is classed by whether a `system df -v` was in
# flight while it ran, and the two classes' times are compared (one run, so
# both see the same host).
#
#   bench/diskusage/scrape_during_df.sh [CONTAINERS] [SCRAPES] [INTERVAL]     (root)
#
# CONTAINERS (default 1000) are made as bench/diskusage/df_cost.sh makes
# them; SCRAPES (default 100) are taken in fast mode; INTERVAL (default 10s)
# is engine.disk_usage_interval, long enough that some scrapes meet no reading. Holds
# /tmp/corvath-real.lock while the engine is used.
set -euo pipefail

want=${1:-1000}
scrapes=${2:-100}
interval=${3:-10s}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$here/../..
source "$root/tests/real/private-engine.sh"
bin=${CORVATH_BIN:-$root/build/src/corvath}
img=localhost/corvath-busybox:latest

private_engine df-scrape populated
dir=$engine_dir

have=$("$p" ps -aq | wc -l)
seq "$have" $((want - 1)) | xargs -P 6 -I{} sh -c '
  if [ $(({} % 10)) -eq 0 ]; then
    "$0" run --name bench-{} "$1" /bin/busybox dd if=/dev/zero of=/blob bs=1000 count=100 2>/dev/null
  else
    "$0" create --name bench-{} "$1" true
  fi >/dev/null' "$p" "$img"

# The engine as corvath runs it, with the start and end of every disk-usage
# reading written down.
cat > "$dir/timed-podman" <<SH
#!/bin/sh
if [ "\$1 \$2 \$3" = "system df -v" ]; then
  echo "start \$(date +%s.%N)" >> "$dir/df.times"
  "$p" "\$@"; status=\$?
  echo "end \$(date +%s.%N)" >> "$dir/df.times"
  exit \$status
fi
exec "$p" "\$@"
SH
chmod 755 "$dir/timed-podman"

port=$((20000 + RANDOM % 20000))
cat > "$dir/corvath.yaml" <<YAML
port: $port
log:
  log_path: $dir/corvath.log
podman_path: $dir/timed-podman
engine:
  mode: fast
  disk_usage_interval: $interval
YAML
"$bin" -c "$dir/corvath.yaml" >/dev/null 2>"$dir/corvath.err" &
pid=$!
private_track "$pid"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$port/metrics" >/dev/null  # warm-up

now() { date +%s.%N; }
for ((i = 0; i < scrapes; i++)); do
  t0=$(now); curl -sf "http://127.0.0.1:$port/metrics" >/dev/null; t1=$(now)
  echo "$t0 $t1"
done > "$dir/scrapes.times"
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=

echo "engine: $("$p" ps -aq | wc -l) containers, $("$p" volume ls -q | wc -l) volumes; $(grep -c start "$dir/df.times") disk-usage readings"
# A scrape overlaps a reading when the two spans meet.
awk '
  FNR == NR { if ($1 == "start") s[++n] = $2; else { e[n] = $2; r[++nr] = $2 - s[n] }; next }
  {
    during = 0
    for (k = 1; k <= n; k++) if (s[k] < $2 && (e[k] == "" || e[k] > $1)) { during = 1; break }
    d = $2 - $1
    if (during) a[++na] = d; else b[++nb] = d
  }
  function median(v, m,   i, j, t) {
    for (i = 2; i <= m; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
  }
  END {
    if (na == 0 || nb == 0) { print "not enough scrapes in one class: " na " during, " nb " without"; exit 1 }
    ma = median(a, na); mb = median(b, nb)
    printf "scrapes during a reading: %d, median %.3f s\n", na, ma
    printf "scrapes without one:      %d, median %.3f s\n", nb, mb
    printf "ratio (during / without): %.2f\n", ma / mb
    if (nr) printf "disk-usage readings that ended: %d, median %.3f s\n", nr, median(r, nr)
  }' "$dir/df.times" "$dir/scrapes.times"
