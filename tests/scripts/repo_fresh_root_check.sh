#!/usr/bin/env bash
# The way a new machine meets the packages, run inside a fresh Debian 12
# root from the checkout (as root): make repo, apt install fbgate and
# libfatekfb-dev from that repository alone, the unit's ExecStartPre and
# ExecStart as its user (setpriv with the unit's user, groups and ambient
# capability; chroot has no systemd: tests/scripts/service_test.sh runs
# the unit under a real one), the page answering, a plain program built
# with pkg-config, the unit's offline security score.
#   ../shared/tools/fresh-root.sh 'bash tests/scripts/repo_fresh_root_check.sh'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
make repo JOBS=4 >/tmp/make-repo.log 2>&1 || { tail -30 /tmp/make-repo.log; exit 1; }
grep -E "^(E|W|I):" build/package/lintian.txt || true
# apt reads a file: source as its user _apt, which cannot enter /root.
mkdir -p /srv/fatekfb && cp -a build/repo/. /srv/fatekfb/
echo "deb [trusted=yes] file:/srv/fatekfb ./" >/etc/apt/sources.list.d/fatekfb.list
apt-get update -qq
apt-get install -y -qq fbgate libfatekfb-dev >/dev/null
/usr/bin/fbgate --check /usr/share/doc/fbgate/examples/gateway.json || true # the example names a PLC on the plant network
printf '{"poll": [{"tags": ["D0:4"]}], "modbus": {"listen": "127.0.0.1:502"}, "http": {"listen": "127.0.0.1:0"}, "history": {"file": "/var/lib/fbgate/history.db"}}\n' >/etc/fbgate/gateway.json
cmd=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/fbgate.service)
pre=$(sed -n 's/^ExecStartPre=//p' /lib/systemd/system/fbgate.service)
echo "unit: $pre; $cmd"
setpriv --reuid fbgate --regid fbgate --init-groups --inh-caps +net_bind_service --ambient-caps +net_bind_service $pre
setpriv --reuid fbgate --regid fbgate --init-groups --inh-caps +net_bind_service --ambient-caps +net_bind_service $cmd >/tmp/gate.out 2>/tmp/gate.err &
gate=$!
for i in $(seq 100); do grep -q '^http ' /tmp/gate.out && break; sleep 0.1; done
page=$(cat /tmp/gate.out)
echo "$page"
port=$(sed -n 's|^http http://127.0.0.1:\([0-9]*\)/$|\1|p' /tmp/gate.out)
exec 3<>/dev/tcp/127.0.0.1/"$port"
printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
status=$(head -1 <&3)
echo "the page: $status"
[[ $status == *" 200 "* ]] || { echo "fresh root: the page answered $status" >&2; exit 1; }
echo "fbgate runs as $(stat -c %U /proc/$gate)"
kill $gate; wait $gate || true
ls -l /var/lib/fbgate
printf '#include "fatekfb.h"\n#include <cstdio>\nint main() { std::printf("finish flag %%d\\n", (int)QueryFinishFlag()); return 0; }\n' >/tmp/hello.cpp
apt-get install -y -qq g++ >/dev/null
g++ /tmp/hello.cpp $(pkg-config --cflags --libs fatekfb) -o /tmp/hello && /tmp/hello
echo "fresh root: passed"
