#!/usr/bin/env bash
# The Debian packages (make deb): libfatekfb0, libfatekfb-dev,
# fatekfb-tools and fbgate, built by dpkg-buildpackage from debian/ in a
# copy of the work tree (dpkg-buildpackage writes its packages beside the
# source folder, which must stay inside build/), then checked by lintian.
#   scripts/deb.sh OUT_DIR        the .deb files, the .changes and lintian.txt
#   DEB_VERSION=V                 build as version V (a newer changelog entry;
#                                 make repo's upgrade test uses it)
#   JOBS=N                        parallel build jobs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$out/src/fatekfb-${DEB_VERSION:-$version}
rm -rf "$out/src" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
# The files git knows and the new ones it does not ignore: what a clone
# of the commit would hold, with the work in progress.
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && xargs -0 -r tar -cf - --no-recursion --ignore-failed-read 2>/dev/null) | tar -C "$src" -xf -
if [ -n "${DEB_VERSION:-}" ] && [ "$DEB_VERSION" != "$version" ]; then
  {
    printf 'fatekfb (%s) bookworm; urgency=medium\n\n  * Rebuilt as %s.\n\n' "$DEB_VERSION" "$DEB_VERSION"
    printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$root/debian/changelog" -S Maintainer)" "$(date -R)"
    cat "$root/debian/changelog"
  } >"$src/debian/changelog"
fi
(cd "$src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 ||
  { tail -30 "$out/build.log" >&2; echo "deb: dpkg-buildpackage failed (whole log: $out/build.log)" >&2; exit 1; }
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out/"
rm -rf "$out/src"
# Every package, the debug symbols' too; errors fail the build.
lintian --info --display-level '>=pedantic' "$out"/*.changes >"$out/lintian.txt" 2>&1 || true
cat "$out/lintian.txt"
if grep -q '^E:' "$out/lintian.txt"; then
  echo "deb: lintian found errors ($out/lintian.txt)" >&2
  exit 1
fi
ls "$out"/*.deb
