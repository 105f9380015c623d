# Waiting for the package lock, for deps.sh (sourced). Another apt or dpkg
# (an upgrade, a second build) may hold it: wait for it, saying so, instead
# of failing at once. apt-get waits by itself with its lock timeout (APT);
# wait_for_lock covers dpkg, which has none.
#   DEPS_LOCK_TIMEOUT  seconds to wait (default 300)
#   DEPS_LOCK_PATHS    the lock files (default: dpkg's and apt's)
LOCK_TIMEOUT=${DEPS_LOCK_TIMEOUT:-300}
LOCK_PATHS=${DEPS_LOCK_PATHS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}
APT=(apt-get -o "DPkg::Lock::Timeout=$LOCK_TIMEOUT")

# "COMMAND (pid N)" of a process holding one of the lock files, or nothing.
lock_holder() {
  lslocks --noheadings --raw --output COMMAND,PID,PATH 2>/dev/null |
    awk -v paths="$LOCK_PATHS" '
      BEGIN { n = split(paths, p, " "); for (i = 1; i <= n; i++) want[p[i]] = 1 }
      ($3 in want) { print $1 " (pid " $2 ")"; exit }'
}

wait_for_lock() {
  local holder waited=0
  holder=$(lock_holder)
  [ -z "$holder" ] && return 0
  echo "deps: waiting for the package lock held by $holder (up to ${LOCK_TIMEOUT} s)"
  while [ -n "$holder" ]; do
    if [ "$waited" -ge "$LOCK_TIMEOUT" ]; then
      echo "deps: the package lock is still held by $holder after ${LOCK_TIMEOUT} s; retry with make deps" >&2
      exit 1
    fi
    sleep 1
    waited=$((waited + 1))
    holder=$(lock_holder)
  done
}
