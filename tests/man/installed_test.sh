#!/usr/bin/env bash
# Installs the manual pages into a fresh prefix and checks that man, given
# only that prefix's manual directory, finds each page under each of its
# names and renders it, and that the NAME line lists the name (whatis and
# apropos read it from there).
#   installed_test.sh BUILD MANDIR NAME...    (NAME such as subgid.5)
# Exits 77 (skipped) when man is missing.
set -euo pipefail
build=$1 mandir=$2
shift 2

if ! command -v man > /dev/null; then
  echo "skipped: man is not installed (scripts/deps.sh installs it)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --component man > /dev/null

# Only the prefix is searched: a page found elsewhere on the machine must
# not pass for ours.
export MANPATH=$prefix/$mandir LC_ALL=C MANWIDTH=80 MANPAGER=cat PAGER=cat MAN_DISABLE_SECCOMP=1
unset MANOPT MAN_KEEP_FORMATTING
failed=0
for file in "$@"; do
  name=${file%.*} section=${file##*.}
  expected=$prefix/$mandir/man$section/$file
  found=$(man -w "$section" "$name" 2>&1 || true)
  if [ "$found" != "$expected" ]; then
    echo "man -w $section $name: got '$found', expected '$expected'"
    failed=1
    continue
  fi
  if ! man "$section" "$name" > "$work/text" 2> "$work/errors" || [ -s "$work/errors" ]; then
    echo "man $section $name failed: $(cat "$work/errors")"
    failed=1
    continue
  fi
  awk '/^[A-Z]/ { inside = ($0 == "NAME"); next } inside' "$work/text" > "$work/name"
  if ! grep -qE "(^|[ ,])$name([ ,]|$)" "$work/name"; then
    echo "$file: its NAME section does not list $name: $(cat "$work/name")"
    failed=1
  fi
done
exit $failed
