#!/usr/bin/env bash
# Checks one manual page: it renders with man(1) and groff without a single
# warning, and it describes what it documents.
#   man_page_test.sh PAGE PROGRAM NAMES [SOURCE...]
# PROGRAM (may be empty): the built program. Its options are taken from the
# program itself, so that the list cannot drift from it: the option letters
# and long options in its sources (getopt strings, long-option tables,
# comparisons of an argv element with an option text) and the options its
# usage message shows. Each must be described in the page's OPTIONS
# section, and each option described there must be one of them.
# NAMES (may be empty): a file of names, one a line, that the page must all
# mention. Exits 77 (skipped) when man or groff is missing.
set -euo pipefail
export LC_ALL=C
page=$1 program=$2 names=$3
shift 3
sources=("$@")
# The usage message is asked for in a scratch directory.
[ -z "$program" ] || program=$(realpath "$program")

for tool in man groff; do
  if ! command -v "$tool" > /dev/null; then
    echo "skipped: $tool is not installed (scripts/deps.sh installs it)"
    exit 77
  fi
done

failed=0
fail() {
  echo "$(basename "$page"): $*"
  failed=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fixed width, no hyphenation and no justification keep the text
# repeatable and every option and name whole on its line; the C locale
# renders plain ASCII. MANOPT and a user's configuration must not change it.
render() {
  env -u MANOPT -u MANPATH -u MAN_KEEP_FORMATTING LC_ALL=C MANWIDTH=80 MANPAGER=cat PAGER=cat \
    MAN_DISABLE_SECCOMP=1 man --nh --nj -l "$page"
}
if ! render > "$work/text" 2> "$work/man-errors"; then
  fail "man -l failed"
fi
[ ! -s "$work/man-errors" ] || fail "man -l wrote: $(cat "$work/man-errors")"
[ -s "$work/text" ] || fail "man -l rendered nothing"

groff -ww -z -man "$page" 2> "$work/groff-errors" || fail "groff failed"
[ ! -s "$work/groff-errors" ] || fail "groff -ww warned: $(cat "$work/groff-errors")"

# The body of one section: the lines after its heading up to the next one.
section() {
  awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' "$work/text"
}

# The words of a text, one a line, sorted: a name or option is mentioned
# when it is one of them, not just part of a longer one (-g is not
# described by -gx).
words() {
  grep -oE -- '[A-Za-z0-9_-]+' "$1" | sort -u
}
words "$work/text" > "$work/words"

if [ -n "$names" ]; then
  while read -r name; do
    fail "does not mention $name (listed in $names)"
  done < <(grep -E '^[A-Za-z_]' "$names" | sort -u | comm -23 - "$work/words")
fi

if [ -n "$program" ]; then
  {
    # Short options: the first string literal of a getopt call.
    grep -ohP 'getopt(_long)?\s*\([^"]*"\K[^"]*' "${sources[@]}" |
      sed 's/^[+-]//; s/://g' | grep -o . | sed 's/^/-/' || true
    # Long options: the names in a table of struct option.
    grep -ohP '\{\s*"\K[A-Za-z][A-Za-z0-9-]*(?="\s*,\s*(no_argument|required_argument|optional_argument|[0-2])\b)' \
      "${sources[@]}" | sed 's/^/--/' || true
    # Options compared with an argv element by hand.
    grep -ohP 'argv\[[^]]*\]\s*(,|==)\s*"\K--?[A-Za-z][A-Za-z0-9-]*(?=")' "${sources[@]}" || true
    grep -ohP '"\K--?[A-Za-z][A-Za-z0-9-]*(?="\s*(,|==)\s*argv\[)' "${sources[@]}" || true
    # The usage message, from its "Usage" line on; the program's input is
    # empty, so a program that ignores the option ends at once.
    (cd "$work" && timeout 20 "$program" -h < /dev/null 2>&1 || true) |
      sed -n '/[Uu]sage/,$p' |
      grep -oE -- '(^|[][ |,])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[][ |,]//' || true
  } | sort -u > "$work/accepted"

  section OPTIONS > "$work/options"
  while read -r option; do
    fail "option $option of $(basename "$program") is not described under OPTIONS"
  done < <(words "$work/options" | comm -23 "$work/accepted" -)

  # The options the section describes: the tags of its paragraphs, which
  # man indents less than their text.
  while read -r option; do
    grep -qxF -- "$option" "$work/accepted" ||
      fail "describes $option, which $(basename "$program") does not accept"
  done < <(grep -oE -- '^ {7}--?[A-Za-z][A-Za-z0-9-]*' "$work/options" | sed 's/^ *//' | sort -u)
fi

exit $failed
