#!/usr/bin/env bash
# Scrapes a running corvath many times against the fake engine (answering
# with the captured real-engine outputs) and prints its resident memory as it
# goes, so that growth over thousands of scrapes shows.
#   bench/soak/soak.sh BUILD_DIR [SCRAPES]
set -euo pipefail
build=${1:?build directory}
scrapes=${2:-2000}
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

cp -r "$here/tests/fixtures/real" "$dir/engine"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/corvath.yaml" <<YAML
port: $port
log:
  log_path: $dir/exporter.log
  level: info
podman_path: $build/tests/fake_podman/podman
YAML
FAKE_PODMAN_DIR=$dir/engine "$build/src/corvath" -c "$dir/corvath.yaml" >/dev/null 2>"$dir/stderr" &
pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done

rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
echo "scrapes rss_kib"
start=$(date +%s.%N)
for i in $(seq 1 "$scrapes"); do
  curl -sf -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/metrics" >/dev/null
  if (( i == 1 || i % (scrapes / 10) == 0 )); then echo "$i $(rss)"; fi
done
end=$(date +%s.%N)
echo "wall seconds per scrape: $(python3 -c "print(round(($end-$start)/$scrapes, 4))")"
