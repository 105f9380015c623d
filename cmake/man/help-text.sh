#!/bin/sh
# A tool's --help as help2man reads it: "usage:" spelt "Usage:", the further
# usage forms as "or:" lines, and the blocks of options under an "Options:"
# heading, so that the page gets SYNOPSIS and OPTIONS sections of its own.
#   help-text.sh TOOL --help
tool=$1
shift
name=$(basename "$tool")
# A usage form continued on an indented line (one starting with "[" or a
# word that is not the tool's name) is joined to its first line.
"$tool" "$@" | awk -v name="$name" '
  NR == 1 { sub(/^usage:/, "Usage:"); form = $0; next }
  !body && $0 ~ "^[ \t]+" name "([ \t]|$)" { print form; sub(/^[ \t]+/, ""); form = "  or: " $0; next }
  !body && /^[ \t]+[^ \t]/ { sub(/^[ \t]+/, " "); form = form $0; next }
  !body { print form; body = 1 }
  !options && /^[^ \t].*:[ \t]*$/ { print "Options:"; options = 1 }
  { print }
'
