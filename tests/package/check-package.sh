#!/usr/bin/env bash
# Checks corvath's Debian package, units, manual page and alerting rules the
# way operators meet them.
#
#   check-package.sh CHECK SOURCE_DIR BUILD_DIR WORK_DIR
#
# "build" packages BUILD_DIR into WORK_DIR; the checks that look at the
# package read it from there.
set -euo pipefail

check=$1 src=$2 bld=$3 work=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

deb_path() {
  [[ -s $work/deb-path ]] || fail "no package: the package.build test has not run"
  cat "$work/deb-path"
}

# A scratch directory that goes away with the check.
scratch() {
  tmp=$(mktemp -d /tmp/corvath-package-XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
}

# Unpacks the package into $tmp/root.
unpack() {
  scratch
  dpkg-deb -x "$(deb_path)" "$tmp/root"
}

# Runs a command with /etc/mireval replaced, for it alone, by DIR (the binary
# refuses to start without /etc/mireval/corvath.yaml).
with_fixed_dir() {
  local dir=$1; shift
  mkdir -p /etc/mireval
  unshare -m sh -c 'mount --bind "$0" /etc/mireval && exec "$@"' "$dir" "$@"
}

check_build() {
  mkdir -p "$work"
  rm -f "$work"/corvath_*.deb "$work/deb-path"
  local out
  out=$("$src/scripts/package" --from-build "$bld" --output "$work")
  local deb=${out##*$'\n'}
  [[ $deb == "$work"/corvath_*.deb && -f $deb ]] || fail "last line is not the package: '$deb'"
  echo "$deb" > "$work/deb-path"
  echo "built $deb"
}

check_lintian() {
  local out status=0
  out=$(lintian --tag-display-limit 0 --fail-on error "$(deb_path)" 2>&1) || status=$?
  echo "$out"
  if grep -q '^E: ' <<<"$out" || ((status != 0)); then fail "lintian reports errors (exit $status)"; fi
  # Every warning that remains is explained in the README.
  local tag
  for tag in $(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' <<<"$out" | sort -u); do
    grep -q "\`$tag\`" "$src/README.md" || fail "lintian warning $tag is not explained in README.md"
  done
}

check_contents() {
  local deb listing
  deb=$(deb_path)
  listing=$(dpkg-deb -c "$deb")
  local want
  for want in \
    '-rwxr-xr-x root/root .* ./usr/bin/corvath$' \
    '-rw-r--r-- root/root .* ./etc/mireval/corvath.yaml$' \
    '-rw-r--r-- root/root .* ./lib/systemd/system/corvath.service$' \
    '-rw-r--r-- root/root .* ./lib/systemd/system/corvath.socket$' \
    '-rw-r--r-- root/root .* ./usr/lib/systemd/user/corvath.service$' \
    '-rw-r--r-- root/root .* ./usr/share/man/man1/corvath.1.gz$' \
    '-rw-r--r-- root/root .* ./usr/share/doc/corvath/README.md$' \
    '-rw-r--r-- root/root .* ./usr/share/doc/corvath/changelog.gz$' \
    '-rw-r--r-- root/root .* ./usr/share/doc/corvath/copyright$' \
    '-rw-r--r-- root/root .* ./usr/share/doc/corvath/examples/corvath.rules.yml$' \
    '-rw-r--r-- root/root .* ./usr/share/doc/corvath/examples/prometheus.yml$' \
    '-rw-r--r-- root/root .* ./usr/share/corvath/grafana/corvath.json$' \
    '-rw-r--r-- root/root .* ./usr/share/corvath/prometheus/corvath.rules.yml$'; do
    grep -Eq -- "^$want" <<<"$listing" || fail "package lacks $want"$'\n'"$listing"
  done
  if grep -Ev '^d|root/root' <<<"$listing"; then fail "files not owned by root"; fi
  if grep -E ' \./usr/local|/build' <<<"$listing"; then fail "files outside the system paths"; fi

  # The configuration is a conffile, the one file under /etc.
  [[ $(dpkg-deb -f "$deb" Package) == corvath ]] || fail "package name"
  [[ $(dpkg-deb --info "$deb" conffiles) == /etc/mireval/corvath.yaml ]] || fail "conffiles"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  # Computed by dpkg-shlibdeps from the libraries the binary links.
  for want in 'libc6 (>=' 'libyaml-cpp' 'libfmt' 'libisal2' 'libstdc++6 (>='; do
    [[ $depends == *"$want"* ]] || fail "Depends lacks $want: $depends"
  done
  [[ $(dpkg-deb -f "$deb" Recommends) == *podman* ]] || fail "podman is not recommended"
  [[ $(dpkg-deb -f "$deb" Description) == *$'\n'* ]] || fail "no long description"

  unpack
  local r=$tmp/root
  cmp "$r/etc/mireval/corvath.yaml" "$src/config/corvath.yaml" || fail "shipped configuration differs from config/corvath.yaml"
  zcat "$r/usr/share/man/man1/corvath.1.gz" | cmp - "$src/docs/corvath.1" || fail "manual page"
  zcat "$r/usr/share/doc/corvath/changelog.gz" | cmp - "$src/deploy/debian/changelog" || fail "changelog"
  cmp "$r/usr/share/corvath/grafana/corvath.json" "$src/deploy/grafana/corvath.json" || fail "dashboard"
  cmp "$r/usr/share/corvath/prometheus/corvath.rules.yml" "$src/deploy/prometheus/corvath.rules.yml" || fail "rules"
  grep -qx 'ExecStart=/usr/bin/corvath --config /etc/mireval/corvath.yaml' "$r/lib/systemd/system/corvath.service" \
    || fail "system unit does not start the packaged binary"
  grep -qx 'ExecStart=/usr/bin/corvath --config %h/.config/corvath.yaml' "$r/usr/lib/systemd/user/corvath.service" \
    || fail "user unit does not start the packaged binary"
  # Stripped: no debugging sections travel in the package.
  if readelf -S "$r/usr/bin/corvath" | grep -q '\.debug_'; then fail "binary is not stripped"; fi
}

# An operator's edited configuration survives an upgrade, also when the new
# version ships a changed one, and survives removal.
check_conffile() {
  scratch
  local deb r=$tmp/root
  deb=$(deb_path)
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates"
  : > "$r/var/lib/dpkg/status"
  local dpkg=(dpkg --root="$r" --force-depends --force-not-root --log=/dev/null)

  "${dpkg[@]}" -i "$deb" >/dev/null
  echo "port: 9999 # edited" >> "$r/etc/mireval/corvath.yaml"
  local edited
  edited=$(cat "$r/etc/mireval/corvath.yaml")

  # The next version, shipping a changed sample configuration.
  dpkg-deb -R "$deb" "$tmp/next"
  sed -i 's/^Version: .*/Version: 99.0.0/' "$tmp/next/DEBIAN/control"
  echo "# changed in the next version" >> "$tmp/next/etc/mireval/corvath.yaml"
  dpkg-deb -b "$tmp/next" "$tmp/next.deb" >/dev/null
  "${dpkg[@]}" --force-confdef --force-confold -i "$tmp/next.deb" </dev/null >/dev/null
  [[ $("${dpkg[@]}" -s corvath | sed -n 's/^Version: //p') == 99.0.0 ]] || fail "upgrade did not happen"
  [[ $(cat "$r/etc/mireval/corvath.yaml") == "$edited" ]] || fail "upgrade replaced the edited configuration"
  [[ -f $r/etc/mireval/corvath.yaml.dpkg-dist ]] || fail "the new sample is not kept beside it"

  "${dpkg[@]}" -r corvath >/dev/null
  [[ ! -e $r/usr/bin/corvath ]] || fail "removal left the binary"
  [[ $(cat "$r/etc/mireval/corvath.yaml") == "$edited" ]] || fail "removal took the configuration"
}

check_binary() {
  unpack
  local r=$tmp/root
  if ldd "$r/usr/bin/corvath" | grep 'not found'; then fail "libraries missing"; fi
  local out status=0
  out=$(with_fixed_dir "$r/etc/mireval" "$r/usr/bin/corvath" --help 2>&1) || status=$?
  echo "$out"
  [[ $status -eq 0 ]] || fail "--help exited $status"
  [[ $out == *"usage: corvath"* && $out == *"--config"* && $out == *"--use_ratelimit"* ]] || fail "--help output"
}

check_units() {
  unpack
  local r=$tmp/root sys=$tmp/root/lib/systemd/system/corvath.service usr=$tmp/root/usr/lib/systemd/user/corvath.service
  # verify wants the started binary and the manual page where the units say;
  # they are in the unpacked tree, not on this system.
  mkdir -p "$tmp/system" "$tmp/user" "$tmp/runtime" && chmod 700 "$tmp/runtime"
  sed "s|/usr/bin/corvath|$r/usr/bin/corvath|" "$sys" > "$tmp/system/corvath.service"
  sed "s|/usr/bin/corvath|$r/usr/bin/corvath|" "$usr" > "$tmp/user/corvath.service"
  local out
  out=$(MANPATH=$r/usr/share/man systemd-analyze verify "$tmp/system/corvath.service" 2>&1) || fail "system unit: $out"
  [[ -z $out ]] || fail "system unit: $out"
  # The socket unit with the service it starts beside it.
  cp "$r/lib/systemd/system/corvath.socket" "$tmp/system/"
  out=$(MANPATH=$r/usr/share/man systemd-analyze verify "$tmp/system/corvath.socket" 2>&1) || fail "socket unit: $out"
  [[ -z $out ]] || fail "socket unit: $out"
  grep -qx 'ListenStream=127.0.0.1:8080' "$r/lib/systemd/system/corvath.socket" || fail "socket unit address"
  grep -qx 'WantedBy=sockets.target' "$r/lib/systemd/system/corvath.socket" || fail "socket unit is not wanted by sockets.target"
  out=$(MANPATH=$r/usr/share/man XDG_RUNTIME_DIR=$tmp/runtime systemd-analyze --user verify "$tmp/user/corvath.service" 2>&1) \
    || fail "user unit: $out"
  [[ -z $out ]] || fail "user unit: $out"

  grep -qx 'Restart=on-failure' "$sys" || fail "system unit does not restart on failure"
  grep -qx 'Restart=on-failure' "$usr" || fail "user unit does not restart on failure"
  grep -qx 'Environment=XDG_RUNTIME_DIR=%t' "$usr" || fail "user unit lacks XDG_RUNTIME_DIR"
  grep -qx 'WantedBy=default.target' "$usr" || fail "user unit is not wanted by default.target"
  grep -qx 'WantedBy=multi-user.target' "$sys" || fail "system unit is not wanted by multi-user.target"
  # Without CAP_SYS_ADMIN rootful podman takes itself for rootless and fails.
  grep -qx 'CapabilityBoundingSet=CAP_SYS_ADMIN' "$sys" || fail "system unit capabilities"
}

check_manpage() {
  local page=$src/docs/corvath.1 out
  out=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1) || fail "groff: $out"
  [[ -z $out ]] || fail "groff warnings: $out"
  local text
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION ENDPOINTS FILES SIGNALS 'EXIT STATUS' EXAMPLES; do
    grep -qx "$section" <<<"$text" || fail "manual page lacks the section $section"
  done
  # Every flag the binary knows is documented.
  scratch
  mkdir -p "$tmp/mireval" && cp "$src/config/corvath.yaml" "$tmp/mireval/"
  local help flag
  help=$(with_fixed_dir "$tmp/mireval" "$bld/src/corvath" --help 2>&1) || fail "--help failed: $help"
  for flag in $(grep -o -- '--[a-z_]*' <<<"$help" | sort -u); do
    [[ $flag == --help-long || $flag == --help-man ]] && continue
    grep -q -- "$flag" <<<"$text" || fail "manual page lacks the flag $flag"
  done
  # Every configuration key, the sample's and the optional ones.
  local key
  for key in log.level log.log_path log.max_size log.max_age address port metricsPath scrape_uri insecure \
      podman_path engine.mode engine.info_ttl engine.max_output engine.nice engine.socket max_concurrent_scrapes web_config_file listen; do
    grep -Eq "^ *$key( |$)" <<<"$text" || fail "manual page lacks the key $key"
  done
  for key in $(sed -n 's/^#\{0,1\} *\([A-Za-z_]*\):.*/\1/p' "$src/config/corvath.yaml"); do
    grep -q "$key" <<<"$text" || fail "manual page lacks the sample's key $key"
  done
}

check_rules() {
  local dir=$src/deploy/prometheus
  promtool check rules "$dir/corvath.rules.yml"
  (cd "$dir" && promtool test rules corvath.rules.test.yml)
  promtool check config "$dir/prometheus.yml"
  # The rules name metrics the way corvath exposes them: scrape the binary
  # against a recorded engine and look for every name the rules use.
  scratch
  cp -r "$src/tests/fixtures/real" "$tmp/engine"
  # The recorded containers have no CPU limit; give the web one 0.5 cores,
  # as `podman run --cpus 0.5` does, so that the limit's family is served.
  local web
  web=$(grep -l '"Name": "web"' "$tmp/engine"/inspect_*.out)
  sed -i -e 's/"NanoCpus": 0,/"NanoCpus": 500000000,/' -e 's/"CpuPeriod": 0,/"CpuPeriod": 100000,/' \
    -e 's/"CpuQuota": 0,/"CpuQuota": 50000,/' "$web"
  mkdir -p "$tmp/mireval"
  : > "$tmp/mireval/corvath.yaml"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # With the families the container rules need beside the default ones.
  printf 'port: %s\nlog:\n  log_path: %s/exporter.log\npodman_path: %s\ncontainers:\n  extra_families: true\n' \
    "$port" "$tmp" "$bld/tests/fake_podman/podman" > "$tmp/own.yaml"
  mkdir -p /etc/mireval
  (
    export FAKE_PODMAN_DIR=$tmp/engine
    exec unshare -m sh -c 'mount --bind "$0" /etc/mireval && exec "$@"' "$tmp/mireval" \
      "$bld/src/corvath" -c "$tmp/own.yaml"
  ) 2>"$tmp/stderr" &
  local pid=$!
  local body="" i
  for i in $(seq 1 100); do
    body=$(curl -sf "http://127.0.0.1:$port/metrics") && break
    sleep 0.2
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ -n $body ]] || fail "no scrape: $(cat "$tmp/stderr")"
  grep -qx 'podman_scrape_collector_success{collector="podman"} 1' <<<"$body" || fail "the scrape failed: $body"
  # Families served only behind a key (the kernel's statistics, the disk
  # usage, the lifecycle counters) need an engine this scrape does not have;
  # the real tests scrape them. Here they must at least be documented.
  local gated=" podman_container_cpu_periods_total podman_container_cpu_throttled_periods_total
    podman_container_memory_working_set_bytes podman_container_oom_events_total podman_volume_size_bytes
    podman_container_lifecycle_events_total "
  local name
  for name in $(grep -o 'podman_[a-z_]*' "$dir/corvath.rules.yml" | sort -u); do
    if [[ $gated == *[[:space:]]$name[[:space:]]* ]]; then
      grep -q -e "$name" -e "\`_${name#podman_*_}\`" "$src/README.md" ||
        fail "the rules use $name, which the README does not document"
      continue
    fi
    grep -q "^# TYPE $name " <<<"$body" || fail "the rules use $name, which corvath does not expose"
  done
}

"check_$check"
