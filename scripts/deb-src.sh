#!/usr/bin/env bash
# Give apt a deb-src entry for every deb entry of the machine's own Debian
# sources (same URIs, suites and components), so that `apt-get source` can
# fetch Debian source packages from the mirrors the machine already uses.
# Writes /etc/apt/sources.list.d/fatekfb-src.sources (or .list) and runs
# apt-get update when it added something. Idempotent.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

out_dir=/etc/apt/sources.list.d
deb822=/etc/apt/sources.list.d/debian.sources
oneline=/etc/apt/sources.list

# Already there: any enabled deb-src entry in the machine's sources.
if grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "deb-src: apt already has source entries"
  exit 0
fi

if [ -f "$deb822" ]; then
  # deb822 stanzas: keep URIs, Suites, Components, Signed-By of every stanza
  # whose Types include deb; drop comments and other fields.
  tmp=$(mktemp)
  awk '
    function flush() {
      if (isdeb && uris != "") {
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
        if (signed != "") printf "Signed-By: %s\n", signed
        printf "\n"
      }
      isdeb = 0; uris = suites = comps = signed = ""
    }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    /^Types:/      { for (i = 2; i <= NF; i++) if ($i == "deb") isdeb = 1; next }
    /^URIs:/       { sub(/^URIs:[[:space:]]*/, ""); uris = $0; next }
    /^Suites:/     { sub(/^Suites:[[:space:]]*/, ""); suites = $0; next }
    /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0; next }
    /^Signed-By:/  { sub(/^Signed-By:[[:space:]]*/, ""); signed = $0; next }
    END { flush() }
  ' "$deb822" >"$tmp"
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "deb-src: no deb entry found in $deb822; add a deb-src entry by hand and retry" >&2
    exit 1
  fi
  $SUDO install -m 644 "$tmp" "$out_dir/fatekfb-src.sources"
  rm -f "$tmp"
  echo "deb-src: wrote $out_dir/fatekfb-src.sources from $deb822"
elif [ -f "$oneline" ] && grep -qE '^[[:space:]]*deb[[:space:]]' "$oneline"; then
  tmp=$(mktemp)
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$oneline" >"$tmp"
  $SUDO install -m 644 "$tmp" "$out_dir/fatekfb-src.list"
  rm -f "$tmp"
  echo "deb-src: wrote $out_dir/fatekfb-src.list from $oneline"
else
  echo "deb-src: found neither $deb822 nor deb lines in $oneline; add a deb-src entry by hand and retry" >&2
  exit 1
fi

$SUDO apt-get update -qq
