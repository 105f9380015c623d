#!/usr/bin/env bash
# docs/api against driver/exports.list: one page per entry point (and none
# for a name that is not one), each declared in include/fatekfb.h, each with
# the sections every page has, and each linked from the index.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
api="$root/docs/api"
failures=0
fail() { echo "api_docs_test: $*" >&2; failures=$((failures + 1)); }

mapfile -t names < <(sed -e 's/[[:space:]]*$//' -e 's/^[[:space:]]*//' "$root/driver/exports.list" |
  grep -v -e '^$' -e '^#')
[ ${#names[@]} -gt 0 ] || { echo "api_docs_test: no names in driver/exports.list" >&2; exit 1; }

for name in "${names[@]}"; do
  page="$api/$name.md"
  if [ ! -f "$page" ]; then
    fail "no page docs/api/$name.md"
    continue
  fi
  grep -qx "# $name" "$page" || fail "$name.md does not start with its name as title"
  for section in Synopsis Description Arguments "Locking and threading" Result Example; do
    grep -qx "## $section" "$page" || fail "$name.md has no section '$section'"
  done
  grep -q "[ *]$name(" "$page" || fail "$name.md shows no call of $name"
  grep -Eq "FATEKFB_EXPORT .*[ *]$name\(" "$root/include/fatekfb.h" || fail "$name is not declared in fatekfb.h"
  grep -q "](${name}.md)" "$api/README.md" || fail "the index does not link $name.md"
done

for page in "$api"/*.md; do
  base=$(basename "$page" .md)
  [ "$base" = README ] && continue
  printf '%s\n' "${names[@]}" | grep -qx "$base" || fail "docs/api/$base.md names no entry point of driver/exports.list"
done

# Every relative link of the pages leads to a page that exists.
while IFS= read -r link; do
  [ -f "$api/$link" ] || fail "a page links $link, which does not exist"
done < <(grep -oh '](\([A-Za-z]*\.md\))' "$api"/*.md | sed 's/^](\(.*\))$/\1/' | sort -u)

[ "$failures" -eq 0 ] || exit 1
echo "api_docs_test: ${#names[@]} entry points, each with its page"
