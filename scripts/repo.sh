#!/usr/bin/env bash
# A local apt repository of the packages (make repo), for a plant without
# internet: the .deb files with a Packages index and a Release file that
# apt reads from a file: source. Built anew each time, so a rebuilt version
# replaces the old one and apt upgrades to it.
#   scripts/repo.sh PACKAGE_DIR REPO_DIR
# Then, as root on the machine (REPO_DIR copied there, e.g. to /srv/fatekfb):
#   echo "deb [trusted=yes] file:/srv/fatekfb ./" >/etc/apt/sources.list.d/fatekfb.list
#   apt update && apt install fbgate
set -euo pipefail
pkgs=$(cd "$1" && pwd)
mkdir -p "$2"
repo=$(cd "$2" && pwd)
shopt -s nullglob
debs=("$pkgs"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "repo: no packages in $pkgs (make deb)" >&2; exit 1; }
rm -f "$repo"/*.deb "$repo"/Packages* "$repo"/Release
cp "${debs[@]}" "$repo/"
(
  cd "$repo"
  dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages
  gzip -9nk Packages
  apt-ftparchive -o APT::FTPArchive::Release::Origin=fatekfb -o APT::FTPArchive::Release::Label=fatekfb \
    -o APT::FTPArchive::Release::Suite=local release . >"$repo.Release"
)
mv "$repo.Release" "$repo/Release"
echo "repo: $repo ($(grep -c '^Package:' "$repo/Packages") packages)"
echo "repo: on the machine, from a folder apt's user _apt can read (/srv/fatekfb, not under /root):"
echo "repo:   deb [trusted=yes] file:$repo ./"
