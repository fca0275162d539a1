#!/usr/bin/env bash
# Builds one C program against an installed prefix twice, as an outside
# user would: OUT/with-pkg-config with pkg-config alone, and
# OUT/with-find-package from a CMake project using find_package(tarvik).
# A cross build passes its toolchain file last, for the CMake project.
#   build_outside.sh PREFIX SOURCE.c OUT CC [TOOLCHAIN]
set -euo pipefail
prefix=$1 source=$2 out=$3 cc=$4 toolchain=${5:-}

# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror -o "$out/with-pkg-config" "$source" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs tarvik-misc)

project=$out/project
mkdir "$project"
cp "$source" "$project/program.c"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(outside C)
find_package(tarvik 0 REQUIRED)
add_executable(with-find-package program.c)
target_link_libraries(with-find-package PRIVATE tarvik::misc)
CMAKE
toolchain_args=(-DCMAKE_C_COMPILER="$cc")
[ -z "$toolchain" ] || toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$project" -B "$project/build" "${toolchain_args[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$project/build" >/dev/null
cp "$project/build/with-find-package" "$out/"
