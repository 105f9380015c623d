#!/bin/sh
# A tool's --help as help2man reads it: "usage:" spelt "Usage:", the further
# usage forms as "or:" lines, and the blocks of options under an "Options:"
# heading, so that the page gets SYNOPSIS and OPTIONS sections of its own.
#   help-text.sh TOOL --help
tool=$1
shift
name=$(basename "$tool")
"$tool" "$@" | awk -v name="$name" '
  NR == 1 { sub(/^usage:/, "Usage:"); print; next }
  !body && $0 ~ "^[ \t]+" name "([ \t]|$)" { sub(/^[ \t]+/, ""); print "  or: " $0; next }
  { body = 1 }
  !options && /^[^ \t].*:[ \t]*$/ { print "Options:"; options = 1 }
  { print }
'
