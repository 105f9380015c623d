#!/usr/bin/env bash
# fbgate as an administrator meets it, under a real systemd: the packages
# from make repo's local apt repository installed on a fresh Debian 12 root
# with systemd, the root booted with systemd-nspawn (--boot, its own
# network namespace: only its loopback), and then, inside it:
#   - the service starts from the packaged unit as its user, Modbus on
#     port 502, the page and API on 127.0.0.1:8080, the history in
#     /var/lib/fbgate; the journal files its lines by priority; the
#     watchdog (4 s in a drop-in) does not fire; systemd-analyze verify is
#     clean and its security score is at most 2.5
#   - a program built with pkg-config against libfatekfb-dev runs
#   - systemctl reload with a file with errors is refused, the gateway
#     keeps running with the same PID
#   - an upgrade to a rebuilt version from the repository keeps
#     /etc/fbgate and the history's rows, and the service runs again
#   service_test.sh [WORK_DIR]     as root (make test-service); WORK_DIR
#                                  default build/service-test
#   FRESH_ROOT   fresh-root.sh, which builds the base root once
#                (default ../shared/tools/fresh-root.sh beside the checkout)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mkdir -p "${1:-$src/build/service-test}" && cd "${1:-$src/build/service-test}" && pwd)
fresh=${FRESH_ROOT:-$src/../shared/tools/fresh-root.sh}
cache=${FRESH_ROOT_CACHE:-/var/cache/fresh-root}
base=$cache/bookworm-minbase.tar
fail() { echo "service test: $*" >&2; exit 1; }
step() { echo "service test: $*"; }
[ "$(id -u)" -eq 0 ] || { echo "service test: skipped: run as root (chroot, systemd-nspawn)"; exit 0; }
command -v systemd-nspawn >/dev/null || fail "no systemd-nspawn: install Debian's systemd-container (scripts/deps.sh test)"

step "packages 0.1 and a rebuilt 0.1+rebuild1, each as a repository"
JOBS=${JOBS:-4} bash "$src/scripts/deb.sh" "$work/pkg1" >/dev/null
bash "$src/scripts/repo.sh" "$work/pkg1" "$work/repo1" >/dev/null
DEB_VERSION=0.1+rebuild1 JOBS=${JOBS:-4} bash "$src/scripts/deb.sh" "$work/pkg2" >/dev/null
bash "$src/scripts/repo.sh" "$work/pkg2" "$work/repo2" >/dev/null

if [ ! -s "$base" ]; then
  step "building fresh-root's base root ($fresh)"
  (cd "$src" && bash "$fresh" true) >/dev/null
fi
[ -s "$base" ] || fail "no base root at $base (FRESH_ROOT_CACHE)"
root=$(mktemp -d /var/tmp/fbgate-service.XXXX)
nspawn=""
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill "$nspawn" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nspawn" 2>/dev/null || true
  fi
  for m in dev/pts dev sys proc; do umount -l "$root/$m" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
chmod 755 "$root"
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list "$root/etc/apt/" 2>/dev/null || true
cp -a /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/" 2>/dev/null || true
cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
cp /etc/resolv.conf "$root/etc/"
mkdir -p "$root/srv/fatekfb"
cp -a "$work/repo1/." "$root/srv/fatekfb/"
for m in proc sys dev dev/pts; do mount --bind "/$m" "$root/$m"; done
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive bash -c "$1"; }

step "apt install fbgate libfatekfb-dev from file:/srv/fatekfb (with systemd, g++, curl, sqlite3)"
in_root 'apt-get update -qq && apt-get install -y -qq systemd systemd-sysv >/dev/null'
echo "deb [trusted=yes] file:/srv/fatekfb ./" >"$root/etc/apt/sources.list.d/fatekfb.list"
in_root 'apt-get update -qq && apt-get install -y -qq fbgate libfatekfb-dev g++ curl sqlite3 >/dev/null' ||
  fail "apt install from the repository failed"
in_root 'getent passwd fbgate >/dev/null && id -nG fbgate | grep -qw dialout' || fail "no user fbgate in group dialout"
owner=$(in_root 'stat -c %U:%a /var/lib/fbgate')
[ "$owner" = fbgate:750 ] || fail "/var/lib/fbgate is $owner"

step "a plain program built with pkg-config"
cat >"$root/tmp/hello.cpp" <<'CPP'
#include "fatekfb.h"
#include <cstdio>
int main() {
    QString address("100");
    std::printf("D100 -> %d\n", static_cast<int>(PLCAddressChangeIntef(AreaD, address)));
    return 0;
}
CPP
in_root 'cd /tmp && g++ hello.cpp $(pkg-config --cflags --libs fatekfb) -o hello && ./hello' >"$work/hello.out" 2>&1 ||
  fail "pkg-config build: $(cat "$work/hello.out")"

# The service's file: the embedded simulator, Modbus on port 502 (a
# privileged port, as a plain user), the page and the history.
cat >"$root/etc/fbgate/gateway.json" <<'JSON'
{
  "poll": [{"interval_ms": 100, "tags": ["D0:4", "DRC200"]}],
  "modbus": {"listen": "0.0.0.0:502"},
  "http": {"listen": "127.0.0.1:8080"},
  "history": {"file": "/var/lib/fbgate/history.db"}
}
JSON
mkdir -p "$root/etc/systemd/system/fbgate.service.d"
printf '[Service]\nWatchdogSec=4\n' >"$root/etc/systemd/system/fbgate.service.d/test-watchdog.conf"
for m in dev/pts dev sys proc; do umount -l "$root/$m"; done

step "booting the root with systemd-nspawn"
systemd-nspawn -q -D "$root" --boot --register=no --keep-unit --private-network >"$work/boot.log" 2>&1 &
nspawn=$!
leader=""
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn" | head -1 || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || fail "the container did not start: $(tail -5 "$work/boot.log")"
in_ct() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- env SYSTEMD_PAGER= bash -c "$1"; }
for _ in $(seq 300); do
  state=$(in_ct 'systemctl is-system-running 2>/dev/null' || true)
  case $state in running | degraded) break ;; esac
  sleep 0.1
done
step "systemd in the container: $state"
page_up() {
  for _ in $(seq 150); do
    in_ct 'curl -fsS http://127.0.0.1:8080/api/tags' >"$work/tags.json" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
page_up || fail "no page: $(in_ct 'systemctl status fbgate --no-pager; journalctl -u fbgate --no-pager | tail -20')"
grep -q '"D0:4"' "$work/tags.json" || fail "the API does not list D0:4: $(cat "$work/tags.json")"
in_ct 'curl -fsS http://127.0.0.1:8080/' | grep -qi '<html' || fail "the page is not HTML"
in_ct 'exec 3<>/dev/tcp/127.0.0.1/502' || fail "Modbus does not listen on port 502"
pid=$(in_ct 'systemctl show -p MainPID --value fbgate')
user=$(in_ct "ps -o user= -p $pid" 2>/dev/null || in_ct "stat -c %U /proc/$pid")
[ "$user" = fbgate ] || fail "fbgate runs as $user"
# The sandbox took hold: a system call filter, no new privileges, and of
# root's powers only CAP_NET_BIND_SERVICE (bit 10).
status=$(in_ct "cat /proc/$pid/status")
grep -q '^Seccomp:[[:space:]]*2' <<<"$status" || fail "no system call filter: $(grep Seccomp <<<"$status")"
grep -q '^NoNewPrivs:[[:space:]]*1' <<<"$status" || fail "NoNewPrivs not set"
grep -q '^CapEff:[[:space:]]*0000000000000400' <<<"$status" || fail "capabilities: $(grep CapEff <<<"$status")"
grep -q '^CapBnd:[[:space:]]*0000000000000400' <<<"$status" || fail "bounding set: $(grep CapBnd <<<"$status")"
in_ct "nsenter -t $pid -m test -w /etc" && fail "/etc is writable to the service"
in_ct "nsenter -t $pid -m test -w /var/lib/fbgate" || fail "/var/lib/fbgate is not writable in the service's view"
step "serving as $user (PID $pid): the page, the API and Modbus on 502; filter, capabilities and read-only /etc in force"

sleep 6 # beyond the test's WatchdogSec=4
[ "$(in_ct 'systemctl show -p NRestarts --value fbgate')" = 0 ] || fail "fbgate was restarted (watchdog?)"
[ "$(in_ct 'systemctl show -p MainPID --value fbgate')" = "$pid" ] || fail "fbgate's PID changed"
in_ct 'journalctl -u fbgate -o json --no-pager' >"$work/journal.json"
grep '"MESSAGE":"serving ' "$work/journal.json" | grep -q '"PRIORITY":"6"' ||
  fail "the serving line is not filed as info: $(grep serving "$work/journal.json" | head -2)"
# minbase has no man: verify's check of Documentation=man:fbgate(1) is the
# page's presence instead.
in_ct 'systemd-analyze verify --man=no /lib/systemd/system/fbgate.service' >"$work/verify.txt" 2>&1 || true
[ -f "$root/usr/share/man/man1/fbgate.1.gz" ] || fail "no man page fbgate.1.gz"
[ ! -s "$work/verify.txt" ] || fail "systemd-analyze verify: $(cat "$work/verify.txt")"
in_ct 'systemd-analyze security fbgate.service --no-pager' >"$work/security.txt" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for fbgate.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
step "systemd-analyze security (live unit): $score; verify clean; watchdog quiet"
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.5) }' || fail "security score '$score' above 2.5"

rows=$(in_ct 'sqlite3 /var/lib/fbgate/history.db "SELECT COUNT(*) FROM readings"')
[ "$rows" -gt 0 ] || fail "no history rows"

step "systemctl reload with a file with errors"
cp "$root/etc/fbgate/gateway.json" "$work/gateway.json.good"
printf '{"poll": [{"tags": ["D0:4", "Q9"]}],\n "modbus": {"listen": 5}}\n' >"$root/etc/fbgate/gateway.json"
in_ct 'systemctl reload fbgate' || fail "systemctl reload failed"
for _ in $(seq 50); do
  in_ct 'journalctl -u fbgate -o json --no-pager' | grep -q '"MESSAGE":"reload refused: 2 errors' && break
  sleep 0.1
done
in_ct 'journalctl -u fbgate -o json --no-pager' >"$work/journal.json"
grep '"MESSAGE":"reload refused: 2 errors' "$work/journal.json" | grep -q '"PRIORITY":"3"' ||
  fail "the refused reload is not in the journal as an error: $(grep reload "$work/journal.json" | head -3)"
[ "$(in_ct 'systemctl show -p MainPID --value fbgate')" = "$pid" ] || fail "the reload restarted fbgate"
[ "$(in_ct 'systemctl is-active fbgate')" = active ] || fail "fbgate not active after the refused reload"
in_ct 'curl -fsS http://127.0.0.1:8080/api/tags' | grep -q '"D0:4"' || fail "no page after the refused reload"
cp "$work/gateway.json.good" "$root/etc/fbgate/gateway.json"

step "upgrade to 0.1+rebuild1 from the repository"
before=$(sha256sum "$root/etc/fbgate/gateway.json" | cut -d' ' -f1)
rm -f "$root"/srv/fatekfb/*
cp -a "$work/repo2/." "$root/srv/fatekfb/"
# Only the local repository: the container has no network but its loopback,
# as a plant without internet.
local='-o Dir::Etc::sourcelist=sources.list.d/fatekfb.list -o Dir::Etc::sourceparts=-'
in_ct "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq $local && apt-get install -y -qq $local --only-upgrade fbgate libfatekfb0 libfatekfb-dev >/dev/null" ||
  fail "the upgrade failed"
[ "$(in_ct "dpkg-query -W -f '\${Version}' fbgate")" = 0.1+rebuild1 ] || fail "fbgate not upgraded"
[ "$(sha256sum "$root/etc/fbgate/gateway.json" | cut -d' ' -f1)" = "$before" ] || fail "/etc/fbgate/gateway.json changed"
page_up || fail "no page after the upgrade: $(in_ct 'journalctl -u fbgate --no-pager | tail -20')"
after=$(in_ct 'sqlite3 /var/lib/fbgate/history.db "SELECT COUNT(*) FROM readings"')
[ "$after" -ge "$rows" ] || fail "history rows went from $rows to $after"
[ "$(in_ct 'systemctl is-active fbgate')" = active ] || fail "fbgate not active after the upgrade"
step "upgraded: configuration kept, history $rows rows before, $after after, serving again"
echo "service test: passed"
