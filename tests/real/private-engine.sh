# A private engine for a bench or capture script of its own, sourced:
#
#   source tests/real/private-engine.sh
#   private_engine NAME [empty|populated]
#       takes /tmp/corvath-real.lock (the real-engine tests and the other
#       scripts wait for it) and sets up an engine under /tmp/corvath-NAME.*:
#       empty (default) holds the busybox image alone, populated what the
#       real-engine tests start from (podman-env.sh up). Sets engine_dir and
#       p, the engine's wrapper.
#   private_service SOCKET [OPTION...]
#       `podman OPTION... system service` on SOCKET, returning once it
#       answers _ping; service is its PID.
#   private_track PID
#       a process killed (and waited for) when the script exits.
#
# On exit the tracked processes are killed, then the engine is removed.

private_engine_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
private_pids=()
private_state=
private_dir=

private_cleanup() {
  local pid
  for pid in "${private_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $private_state ]]; then
    "$private_engine_here/podman-env.sh" down "$private_state"
  elif [[ -n $private_dir ]]; then
    "$private_engine_here/podman-env.sh" teardown "$private_dir"
  fi
}

private_engine() {
  local name=${1:?NAME} kind=${2:-empty}
  exec 9>/tmp/corvath-real.lock
  flock 9
  trap private_cleanup EXIT
  case $kind in
    empty)
      private_dir=$(mktemp -d "/tmp/corvath-$name.XXXXXX")
      "$private_engine_here/podman-env.sh" setup "$private_dir" >/dev/null
      "$private_engine_here/podman-env.sh" image "$private_dir" >/dev/null
      engine_dir=$private_dir
      ;;
    populated)
      private_state=$(mktemp -u "/tmp/corvath-$name.XXXXXX")
      "$private_engine_here/podman-env.sh" up "$private_state" >/dev/null
      read -r engine_dir _ < "$private_state"
      ;;
    *)
      echo "private_engine: $kind: neither empty nor populated" >&2
      return 2
      ;;
  esac
  p=$engine_dir/podman-wrapper
}

private_track() { private_pids+=("$1"); }

private_service() {
  local sock=${1:?SOCKET}
  shift
  "$p" "$@" system service --time=0 "unix://$sock" &
  service=$!
  private_track "$service"
  local _
  for _ in $(seq 100); do
    curl -sf --unix-socket "$sock" http://d/_ping >/dev/null && return 0
    sleep 0.1
  done
  echo "the engine's REST service did not answer on $sock" >&2
  return 1
}
