#!/usr/bin/env bash
# Scrape-level benchmark against a private real Podman engine (rootful):
# the real tests' engine plus EXTRA created containers (a few of them
# running), every mode measured in one run.
#
#   flock /tmp/corvath-real.lock bench/scrape/run-real.sh BUILD_DIR [EXTRA=100] [SCRAPES=5]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
extra=${2:-100}
scrapes=${3:-5}
env_sh="$root/tests/real/podman-env.sh"

dir=$(mktemp -d /tmp/corvath-bench-XXXXXX)
trap '"$env_sh" teardown "$dir" >/dev/null 2>&1 || true' EXIT
"$env_sh" setup "$dir" >/dev/null
"$env_sh" populate "$dir" >/dev/null
p="$dir/podman-wrapper"
for i in $(seq 1 "$extra"); do
  if (( i % 10 == 0 )); then
    "$p" run -d --name "bench$i" localhost/corvath-busybox:latest sleep 100000 >/dev/null
  else
    "$p" create --name "bench$i" localhost/corvath-busybox:latest true >/dev/null
  fi
done
echo "containers: $("$p" ps -a -q | wc -l), running: $("$p" ps -q | wc -l)"

for run in "sequential" "fast" "fast --info-ttl 5m"; do
  set -- $run
  echo "== mode $*"
  "$build/bench/scrape/bench_scrape" --podman "$p" --mode "$@" --scrapes "$scrapes"
done
