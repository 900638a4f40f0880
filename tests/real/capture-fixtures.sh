#!/usr/bin/env bash
# Captures the real engine's answers to every command corvath runs into
# tests/fixtures/real/, named the way the fake engine looks them up
# (arguments joined by "_", ".out"), so the folder doubles as a
# FAKE_PODMAN_DIR for a whole scrape.
#
#   tests/real/capture-fixtures.sh [OUTDIR]     (root; default tests/fixtures/real)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:-$here/../fixtures/real}
mkdir -p "$out"
out=$(cd "$out" && pwd)

dir=$(mktemp -d /tmp/corvath-capture.XXXXXX)
trap '"$here/podman-env.sh" teardown "$dir"' EXIT
"$here/podman-env.sh" setup "$dir" >/dev/null
"$here/podman-env.sh" populate "$dir" 18080 >/dev/null
p="$dir/podman-wrapper"

cap() {
  local key
  key=$(IFS=_; echo "$*")
  "$p" "$@" > "$out/$key.out"
}

rm -f "$out"/*.out
cap ps -a --format json
mapfile -t ids < <("$p" ps -a --format '{{.ID}}' --no-trunc)
# The fake engine drops trailing arguments until a fixture matches, so the
# statistics answer any list of IDs under the four fixed arguments.
"$p" stats --no-stream --format json "${ids[@]}" > "$out/stats_--no-stream_--format_json.out"
for id in "${ids[@]}"; do cap inspect "$id"; done
cap images --format json
cap pod ls --format json
for id in $("$p" pod ls --format '{{.ID}}' --no-trunc); do cap pod inspect "$id"; done
cap network ls --format json
cap volume ls --format json
cap system info --format json

"$p" version > "$out/podman-version.txt"
"$p" ps -a --format '{{.ID}} {{.Names}} {{.State}}' --no-trunc > "$out/containers.txt"
echo "captured into $out"
