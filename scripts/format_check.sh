#!/usr/bin/env bash
# Lists every C and C++ source of the tree that clang-format 14, with the
# repository's .clang-format, would change, and fails when there is one.
#   scripts/format_check.sh         check (make format-check, run by make test)
#   scripts/format_check.sh --fix   reformat those files in place (make format)
# Sources are the files git tracks (every file below the root when the tree
# is not a git work tree) ending in .c, .cc, .cpp, .cxx, .h or .hpp; the
# fuzz corpora and build trees are left out. FORMAT_ROOT names another tree
# to check (the script's own tests use it).
set -euo pipefail

root=${FORMAT_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

# Debian 12 names it clang-format-14 and links clang-format to it; another
# major version formats some constructs differently, so it is refused.
tool=""
for t in clang-format-14 clang-format; do
  if command -v "$t" >/dev/null 2>&1; then tool=$t; break; fi
done
if [ -z "$tool" ]; then
  echo "format: clang-format 14 is not installed; install it with: make deps" >&2
  exit 1
fi
version=$("$tool" --version)
if [[ ! $version =~ version\ 14\. ]]; then
  echo "format: $tool is '$version', not clang-format 14; install clang-format-14 (make deps)" >&2
  exit 1
fi
if [ ! -f "$root/.clang-format" ]; then
  echo "format: no .clang-format in $root" >&2
  exit 1
fi

cd "$root"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hpp')
else
  mapfile -t files < <(find . -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \
    -o -name '*.h' -o -name '*.hpp' \) -not -path './build*' -not -path './.git/*' | sed 's|^\./||' | sort)
fi

# Not formatted by hand: inputs and outputs of tools.
excluded() {
  case "$1" in
    fuzz/corpus/* | build/* | build-*/* | */generated/*) return 0 ;;
  esac
  return 1
}

unformatted=()
checked=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue # tracked, but deleted in the work tree
  if excluded "$f"; then continue; fi
  checked=$((checked + 1))
  if ! "$tool" --style=file "$f" | cmp -s - "$f"; then unformatted+=("$f"); fi
done

if [ ${#unformatted[@]} -eq 0 ]; then
  echo "format: $checked files checked, all formatted ($tool)"
  exit 0
fi
if [ "$fix" -eq 1 ]; then
  "$tool" -i --style=file "${unformatted[@]}"
  printf 'format: reformatted %s\n' "${unformatted[@]}"
  exit 0
fi
printf 'format: not formatted: %s\n' "${unformatted[@]}" >&2
echo "format: ${#unformatted[@]} of $checked files; fix with: make format" \
  "(or $tool -i FILE)" >&2
exit 1
