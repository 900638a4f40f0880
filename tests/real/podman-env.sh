#!/usr/bin/env bash
# Sets up, fills and removes a private rootful Podman engine for corvath's
# real-engine tests and fixture captures.
#
#   podman-env.sh setup    DIR          private state in DIR, wrapper DIR/podman-wrapper
#   podman-env.sh populate DIR [PORT]   busybox image, containers, pod, volume, network
#   podman-env.sh image    DIR          the busybox image alone, for a test's own containers
#   podman-env.sh teardown DIR          stop and remove everything, then DIR itself
#   podman-env.sh up FILE               a set-up, filled engine in a new temp dir for a whole
#                                       test run; FILE names its dir and published port
#   podman-env.sh down FILE             tears down the engine FILE names, then FILE
#
# Everything the engine keeps (storage, run state, locks, network config, IP
# allocations) lives in DIR, so the host's own engine is never touched.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() { echo "podman-env: $*" >&2; exit 1; }

cmd_setup() {
  local dir=$1
  [[ $(id -u) -eq 0 ]] || die "the real engine runs rootful: run as root"
  [[ -x /usr/bin/podman ]] || die "/usr/bin/podman is missing (scripts/install-deps)"
  [[ -x /usr/sbin/runc || -x /usr/bin/runc ]] || die "runc is missing (scripts/install-deps)"
  [[ -x /bin/busybox || -x /usr/bin/busybox ]] || die "busybox-static is missing (scripts/install-deps)"
  mkdir -p "$dir"/{root,runroot,tmp,cni,cni-ipam,volumes}
  dir=$(cd "$dir" && pwd)
  cp "$here/containers.conf" "$dir/containers.conf"
  cp "$here/podman-wrapper" "$dir/podman-wrapper"
  chmod 755 "$dir/podman-wrapper"
  : > "$dir/podman-real"
  cat > "$dir/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$dir/root"
runroot = "$dir/runroot"
CONF
  printf 'unqualified-search-registries = []\n' > "$dir/registries.conf"

  # The default network, written out so that its bridge, subnet and IP
  # allocation files belong to this run alone (the generated default would
  # use cni-podman0, 10.88.0.0/16 and /var/lib/cni like the host's engine).
  local tag bridge
  tag=$(claim_subnet "$dir")
  bridge="cvr$tag"
  echo "$bridge" > "$dir/bridge"
  cat > "$dir/cni/podman.conflist" <<CONF
{
  "cniVersion": "0.4.0",
  "name": "podman",
  "plugins": [
    {
      "type": "bridge",
      "bridge": "$bridge",
      "isGateway": true,
      "ipMasq": true,
      "hairpinMode": true,
      "ipam": {
        "type": "host-local",
        "routes": [{ "dst": "0.0.0.0/0" }],
        "ranges": [[{ "subnet": "10.213.$tag.0/24", "gateway": "10.213.$tag.1" }]],
        "dataDir": "$dir/cni-ipam"
      }
    },
    { "type": "portmap", "capabilities": { "portMappings": true } },
    { "type": "firewall" },
    { "type": "tuning" }
  ]
}
CONF
  echo "$dir"
}

# Picks a 10.213.N.0/24 that no route and no other live run uses, and claims
# it (mkdir is atomic) until teardown.
claims=/run/corvath-real-subnets
claim_subnet() {
  local dir=$1 n owner
  mkdir -p "$claims"
  for n in $(seq 20 250 | shuf); do
    if [[ -e $claims/$n ]]; then
      owner=$(cat "$claims/$n/owner" 2>/dev/null || true)
      [[ -n $owner && -d $owner ]] && continue
      rm -rf "${claims:?}/$n"
    fi
    ip -4 route 2>/dev/null | grep -q "^10\.213\.$n\." && continue
    mkdir "$claims/$n" 2>/dev/null || continue
    echo "$dir" > "$claims/$n/owner"
    echo "$n" > "$dir/subnet-claim"
    echo "$n"
    return 0
  done
  die "no free 10.213.N.0/24 subnet for the test network"
}

# A tiny image: busybox-static and its applet links, imported from a tarball
# (no registry is reachable).
make_image() {
  local dir=$1 rootfs=$1/rootfs
  local bb=/bin/busybox
  [[ -x $bb ]] || bb=/usr/bin/busybox
  rm -rf "$rootfs"
  mkdir -p "$rootfs"/{bin,tmp,etc,proc,sys,dev,www}
  cp "$bb" "$rootfs/bin/busybox"
  local applet
  for applet in sh sleep true false cat ls echo httpd nc ps; do
    ln -sf busybox "$rootfs/bin/$applet"
  done
  echo 'root:x:0:0:root:/:/bin/sh' > "$rootfs/etc/passwd"
  echo 'root:x:0:' > "$rootfs/etc/group"
  echo 'corvath' > "$rootfs/www/index.html"
  tar -C "$rootfs" -cf "$dir/busybox.tar" .
  "$dir/podman-wrapper" import \
    --change 'CMD ["/bin/sh"]' \
    --message 'busybox for corvath tests' \
    "$dir/busybox.tar" localhost/corvath-busybox:latest >/dev/null
  rm -rf "$rootfs" "$dir/busybox.tar"
}

cmd_populate() {
  local dir=$1 port=${2:-18080}
  local p="$dir/podman-wrapper"
  [[ -x $p ]] || die "$dir is not set up (run setup first)"
  make_image "$dir"
  local img=localhost/corvath-busybox:latest

  "$p" volume create corvath-data >/dev/null
  "$p" network create corvath-net >/dev/null

  "$p" run -d --name web -p "127.0.0.1:$port:80" -v corvath-data:/data \
    "$img" httpd -f -p 80 -h /www >/dev/null
  "$p" run -d --name sleeper "$img" sleep 100000 >/dev/null
  "$p" create --name fresh "$img" true >/dev/null
  "$p" run --name failed "$img" sh -c 'exit 3' >/dev/null || true

  "$p" pod create --name corvath-pod >/dev/null
  "$p" run -d --pod corvath-pod --name podded "$img" sleep 100000 >/dev/null

  # Fail loudly now rather than in every test: the engine must show what we made.
  local states
  states=$("$p" inspect --format '{{.Name}}={{.State.Status}}' $("$p" ps -aq) | sort | tr '\n' ' ')
  for want in web=running sleeper=running fresh=created failed=exited podded=running; do
    [[ " $states" == *" $want "* ]] || die "engine shows [$states], expected $want"
  done
}

cmd_teardown() {
  local dir=$1
  [[ -d $dir ]] || return 0
  local p="$dir/podman-wrapper"
  if [[ -x $p ]]; then
    "$p" pod rm -a -f -t 0 >/dev/null 2>&1 || true
    "$p" rm -a -f -t 0 >/dev/null 2>&1 || true
    "$p" network prune -f >/dev/null 2>&1 || true
    "$p" volume rm -a -f >/dev/null 2>&1 || true
    "$p" system reset -f >/dev/null 2>&1 || true
  fi
  # The CNI bridge plugin leaves its bridge behind when the last container goes.
  if [[ -s $dir/bridge ]]; then
    ip link del "$(cat "$dir/bridge")" >/dev/null 2>&1 || true
  fi
  if [[ -s $dir/subnet-claim ]]; then
    rm -rf "${claims:?}/$(cat "$dir/subnet-claim")"
  fi
  # Overlay mounts left by a crashed engine would keep the files busy.
  local m
  for m in $(awk -v d="$dir/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# Setting up an engine takes longer than most tests against it, so a test run
# (ctest) makes one for all of them. Its owner is the caller's parent (ctest):
# a run that dies leaves an engine the next run's sweep removes.
cmd_up() {
  local file=$1 dir port
  rm -f "$file"
  if [[ $(id -u) -ne 0 ]]; then
    echo "podman-env: not root, no engine: the real-engine tests skip"
    return 0
  fi
  dir=$(mktemp -d /tmp/corvath-real.XXXXXX)
  echo "$PPID" > "$dir/owner.pid"
  # Expanded now: the steps below have a dir of their own.
  trap "cmd_teardown '$dir'" EXIT
  cmd_setup "$dir" >/dev/null
  port=$(free_port)
  cmd_populate "$dir" "$port"
  printf '%s %s\n' "$dir" "$port" > "$file.tmp"
  mv "$file.tmp" "$file"
  trap - EXIT
}

cmd_down() {
  local file=$1 dir
  [[ -s $file ]] || return 0
  read -r dir _ < "$file"
  cmd_teardown "$dir"
  rm -f "$file"
}

# A TCP port nothing listens on, for the published port of the web container.
free_port() {
  local used port
  used=$(ss -Htln | awk '{n = split($4, a, ":"); print a[n]}')
  for port in $(shuf -i 20000-60999 -n 100); do
    grep -qx "$port" <<<"$used" || { echo "$port"; return 0; }
  done
  die "no free TCP port for the web container"
}

case "${1:-}" in
  setup) cmd_setup "${2:?DIR}" ;;
  populate) cmd_populate "${2:?DIR}" "${3:-18080}" ;;
  image) make_image "${2:?DIR}" ;;
  teardown) cmd_teardown "${2:?DIR}" ;;
  up) cmd_up "${2:?FILE}" ;;
  down) cmd_down "${2:?FILE}" ;;
  *) die "usage: $0 setup|populate|image|teardown DIR [PORT] | up|down FILE" ;;
esac
