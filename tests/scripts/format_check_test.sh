#!/usr/bin/env bash
# scripts/format_check.sh against a small tree of the test's own: a git work
# tree with the repository's .clang-format, one formatted source, one that is
# not, and sources the check leaves out (fuzz corpus, build tree, files git
# ignores).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "format_check_test: $*" >&2; exit 1; }
check() { FORMAT_ROOT="$dir" bash "$root/scripts/format_check.sh" "$@"; }

cp "$root/.clang-format" "$dir/"
mkdir -p "$dir/src" "$dir/fuzz/corpus/t" "$dir/build"
printf 'int Twice(int v) {\n    return 2 * v;\n}\n' >"$dir/src/good.cpp"
printf 'int  Half(int v){return v/2;}\n' >"$dir/src/bad.h"
printf 'int  Seed(){return 0;}\n' >"$dir/fuzz/corpus/t/seed.cpp"
printf 'int  Made(){return 0;}\n' >"$dir/build/made.cpp"
printf 'int  Scratch(){return 0;}\n' >"$dir/src/scratch.cpp"
printf 'build/\nsrc/scratch.cpp\n' >"$dir/.gitignore"
git -C "$dir" init -q
git -C "$dir" add .clang-format .gitignore src/good.cpp src/bad.h fuzz/corpus/t/seed.cpp

# One file is not formatted: status 1, that file named, and only that one.
set +e
err=$(check 2>&1 >/dev/null)
status=$?
set -e
[ "$status" -eq 1 ] || fail "status $status with an unformatted file"
[[ $err == *"not formatted: src/bad.h"* ]] || fail "the unformatted file is not named: $err"
for left_out in good.cpp seed.cpp made.cpp scratch.cpp; do
  [[ $err != *"$left_out"* ]] || fail "$left_out named: $err"
done
[[ $err == *"1 of 2 files"* ]] || fail "wrong count: $err"

# A file git does not know yet is checked too (a new file before its commit).
printf 'int  Fresh(){return 1;}\n' >"$dir/src/fresh.cpp"
set +e
err=$(check 2>&1 >/dev/null)
set -e
[[ $err == *"not formatted: src/fresh.cpp"* ]] || fail "an untracked source is not checked: $err"

# --fix formats them in place; then the check passes and says so.
check --fix >/dev/null || fail "--fix failed"
out=$(check) || fail "the check fails after --fix"
[[ $out == *"3 files checked, all formatted"* ]] || fail "no summary: $out"
[ "$(cat "$dir/src/bad.h")" = "$(printf 'int Half(int v) {\n    return v / 2;\n}')" ] ||
  fail "bad.h was not formatted as .clang-format says: $(cat "$dir/src/bad.h")"
[ "$(cat "$dir/fuzz/corpus/t/seed.cpp")" = "int  Seed(){return 0;}" ] || fail "--fix touched the corpus"

# Without a .clang-format the check refuses to judge.
rm "$dir/.clang-format"
set +e
err=$(check 2>&1 >/dev/null)
status=$?
set -e
[ "$status" -eq 1 ] && [[ $err == *"no .clang-format"* ]] || fail "no refusal without .clang-format: $err"
echo "format_check_test: ok"
