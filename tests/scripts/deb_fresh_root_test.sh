#!/usr/bin/env bash
# The Debian package as a new machine meets it: installed with apt on a
# fresh Debian 12 root (fresh-root.sh: debootstrap's minbase plus git, make
# and ca-certificates), which pulls in only what the package depends on;
# then each tool runs from the PATH: fbpoll against its embedded simulator
# and against fbsim over TCP, fbgate's --check of a configuration.
#   deb_fresh_root_test.sh BUILD_DIR    (make test-deb; as root)
#   FRESH_ROOT   the fresh-root.sh to use (default: ../shared/tools/fresh-root.sh
#                beside the checkout)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
fresh=${FRESH_ROOT:-$root/../shared/tools/fresh-root.sh}
[ -x "$fresh" ] || [ -f "$fresh" ] || { echo "deb_fresh_root_test: no fresh-root script at $fresh (set FRESH_ROOT)" >&2; exit 2; }
mapfile -t debs < <(find "$build" -maxdepth 1 -name '*_amd64.deb' ! -name '*-dbgsym_*')
[ ${#debs[@]} -eq 4 ] || { echo "deb_fresh_root_test: expected four packages in $build, found ${#debs[@]} (make deb)" >&2; exit 2; }

# fresh-root.sh clones a git checkout into the fresh root: a repository of
# the test's own carries the package and the steps in.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "${debs[@]}" "$dir/"
cat >"$dir/check.sh" <<'CHECK'
set -euo pipefail
fail() { echo "deb check: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq ./*_amd64.deb >/dev/null
cd /tmp
for tool in fbpoll fbsim fbgate; do
  [ "$(command -v $tool)" = /usr/bin/$tool ] || fail "$tool is not on the PATH"
  $tool --help >/dev/null || fail "$tool --help failed"
done
out=$(fbpoll -1 D0:4) || fail "fbpoll -1 D0:4 failed: $out"
echo "$out" | grep -q '^\[cycle 1\] D0:4 = ' || fail "fbpoll -1 D0:4 printed: $out"
fbsim --tcp 0 >sim.out 2>&1 &
sim=$!
for _ in $(seq 50); do grep -q '^tcp ' sim.out && break; sleep 0.1; done
address=$(sed -n 's/^tcp //p' sim.out)
[ -n "$address" ] || fail "fbsim did not listen: $(cat sim.out)"
out=$(fbpoll --tcp "$address" -1 D0:4 R0) || fail "fbpoll over TCP failed: $out"
kill "$sim"
echo "$out" | grep -q '^\[cycle 1\] R0 = ' || fail "fbpoll over TCP printed: $out"
printf '{"link": {"type": "tcp", "address": "%s"}, "poll": [{"tags": ["D0:4"]}], "modbus": {"listen": "127.0.0.1:0"}}\n' \
  "$address" >gateway.json
fbgate --check gateway.json || fail "fbgate --check failed"
[ -f /usr/lib/systemd/system/fbgate.service ] || fail "no fbgate.service"
for tool in fbpoll fbsim fbgate; do [ -f /usr/share/man/man1/$tool.1.gz ] || fail "no man page $tool.1.gz"; done
[ -f /usr/lib/sysusers.d/fbgate.conf ] && getent passwd fbgate >/dev/null || fail "no user fbgate"
[ -f /usr/share/doc/fbgate/examples/gateway.json ] || fail "no example configuration"
echo "deb check: passed"
CHECK
git -C "$dir" init -q
git -C "$dir" add -A
git -C "$dir" -c user.name=test -c user.email=test@localhost commit -qm "the package and its check"
cd "$dir"
bash "$fresh" 'bash check.sh'
