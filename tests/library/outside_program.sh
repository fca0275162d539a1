#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a C program against it
# twice, as an outside user would: with pkg-config alone, and with
# find_package(tarvik). Both programs must run and print the same answers.
# A cross build passes its toolchain file as a fourth argument, for the
# find_package build; its programs run as the suite's do (binfmt_misc).
set -euo pipefail
build=$1 here=$2 cc=$3 toolchain=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > /dev/null
bash "$here/../support/build_outside.sh" "$prefix" "$here/outside_program.c" "$work" "$cc" "$toolchain"
expected=$(cat "$here/outside_program.expected")
for program in with-pkg-config with-find-package; do
  got=$(LD_LIBRARY_PATH=$prefix/lib "$work/$program")
  if [ "$got" != "$expected" ]; then
    printf '%s build printed:\n%s\nexpected:\n%s\n' "$program" "$got" "$expected"
    exit 1
  fi
done
echo "both outside builds ran"
