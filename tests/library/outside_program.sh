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
expected=$(cat "$here/outside_program.expected")

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
"$cc" -o "$work/with-pkg-config" "$here/outside_program.c" $(pkg-config --cflags --libs tarvik-misc)
got=$(LD_LIBRARY_PATH=$prefix/lib "$work/with-pkg-config")
if [ "$got" != "$expected" ]; then
  printf 'pkg-config build printed:\n%s\nexpected:\n%s\n' "$got" "$expected"
  exit 1
fi

mkdir "$work/project"
cp "$here/outside_program.c" "$work/project/"
cat > "$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(outside C)
find_package(tarvik 0 REQUIRED)
add_executable(outside outside_program.c)
target_link_libraries(outside PRIVATE tarvik::misc)
CMAKE
toolchain_args=(-DCMAKE_C_COMPILER="$cc")
[ -z "$toolchain" ] || toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$work/project" -B "$work/project/build" "${toolchain_args[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$work/project/build" > /dev/null
got=$("$work/project/build/outside")
if [ "$got" != "$expected" ]; then
  printf 'find_package build printed:\n%s\nexpected:\n%s\n' "$got" "$expected"
  exit 1
fi
echo "both outside builds ran"
