#!/usr/bin/env bash
# Builds what a static build of the suite on the device's own C library
# needs besides bionic itself, for aarch64-linux-android24: an NDK-like
# sysroot (bionic's headers and ../ndk-r29's libraries), libc++, libc++abi
# and libunwind from Debian's LLVM 14 source, builtins made of the cross
# GCC's libgcc.a, and libacl, libattr, libxcrypt and GoogleTest (with
# gmock) from Debian's sources. Ends with a smoke test run under qemu.
#
# Usage: scripts/bionic-runtimes.sh [CACHE-DIR]
# The result lands in CACHE-DIR (default: a directory under
# ${XDG_CACHE_HOME:-~/.cache}/tarvik-bionic named by a key made of the
# source versions, the compiler, bionic and this script), outside the
# checkout; an existing result is reused. The last line of standard output
# is that directory. Compile and link there with
#   clang++-14 --target=aarch64-linux-android24 --sysroot=DIR/sysroot \
#     -resource-dir=DIR/resource-dir -fuse-ld=lld -stdlib=libc++ \
#     --rtlib=compiler-rt --unwindlib=libunwind -static
# TARVIK_BIONIC names bionic's headers (default: shared/bionic beside the
# checkout); its libraries come from the ndk-r29 folder beside it. Where
# either is absent the build is skipped.
# Sources come from the archive of /etc/apt/sources.list.d/debian.sources,
# at the versions of the host's installed packages, through a private apt
# configuration: the system's apt setup is left as it is.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
checkout=$PWD
triple=aarch64-linux-android24

. scripts/bionic_location.sh
locate_bionic bionic-runtimes libc/include/stdio.h "bionic headers"
ndk=$(dirname "$bionic")/ndk-r29/aarch64
if [ ! -f "$ndk/libc.a" ]; then
  echo "bionic-runtimes: skipped, no bionic libraries at $ndk"
  exit 0
fi

for tool in clang-14 clang++-14 ld.lld-14 llvm-ar-14 llvm-ranlib-14 cmake ninja \
  apt-get autoreconf libtoolize qemu-aarch64-static; do
  command -v "$tool" > /dev/null || {
    echo "bionic-runtimes: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  }
done
libgcc=$(aarch64-linux-gnu-gcc -print-libgcc-file-name)

# Each source at the version the host runs, so the device libraries match
# the headers the host build was checked against.
declare -A sources=([llvm-toolchain-14]=clang-14 [acl]=libacl1-dev [attr]=libattr1-dev
  [libxcrypt]=libcrypt-dev [googletest]=libgtest-dev)
versions=()
host_arch=$(dpkg --print-architecture)
for src in llvm-toolchain-14 acl attr libxcrypt googletest; do
  # The host's own architecture: the arm64 copies are installed too.
  v=$(dpkg-query -W -f='${source:Version}' "${sources[$src]}:$host_arch" 2>/dev/null) || v=""
  if [ -z "$v" ]; then
    echo "bionic-runtimes: ${sources[$src]} is not installed (scripts/deps.sh installs it)" >&2
    exit 1
  fi
  versions+=("$src=$v")
done

# The key covers everything the result is made of; flags live in this
# script, so its text is part of it.
key=$( {
  printf '%s\n' "${versions[@]}"
  clang-14 --version | head -1
  sha256sum "$self" "$libgcc" "$ndk"/*
  (cd "$bionic/libc" && find include kernel -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
} | sha256sum | cut -c1-16)
cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvik-bionic/$key}
# A finished build records its key; one made from other sources or flags
# is rebuilt.
built_key() { cat "$cache/.complete" 2> /dev/null || true; }
if [ "$(built_key)" = "$key" ]; then
  echo "bionic-runtimes: reusing $cache" >&2
  echo "$cache"
  exit 0
fi
# Only an empty directory or an earlier build is replaced: CACHE-DIR may
# name anything.
if [ -d "$cache" ] && [ ! -f "$cache/.complete" ] && [ -n "$(ls -A "$cache")" ]; then
  echo "bionic-runtimes: $cache is not empty and holds no finished build" >&2
  exit 1
fi

mkdir -p "$(dirname "$cache")"
cache=$(cd "$(dirname "$cache")" && pwd)/$(basename "$cache")
work=$(mktemp -d /tmp/tarvik-bionic.XXXXXX)
# Built beside the cache and renamed into place, so a failed or concurrent
# run never leaves a half-made result under the final name.
out=$(mktemp -d "$cache.partial.XXXXXX")
chmod 755 "$out"
# A failed build's sources and logs stay for a look.
trap 'rm -rf "$out"; if [ -n "$work" ]; then echo "bionic-runtimes: failed; logs and sources in $work" >&2; fi' EXIT
logs=$work/logs
mkdir -p "$logs"
jobs=2
# Every build step yields to whatever else the machine runs.
low() { nice -n 19 "$@"; }

# Runs one step with its output in a log, shown only when it fails.
step() {
  local name=$1 start=$SECONDS
  shift
  echo "bionic-runtimes: $name..." >&2
  # A subshell outside any condition, so that set -e holds inside it.
  set +e
  (
    set -e
    "$@"
  ) > "$logs/$name.log" 2>&1
  local status=$?
  set -e
  if [ $status -ne 0 ]; then
    tail -n 60 "$logs/$name.log" >&2
    echo "bionic-runtimes: $name failed (log: $logs/$name.log)" >&2
    exit 1
  fi
  echo "bionic-runtimes: $name done in $((SECONDS - start)) s" >&2
}

sysroot=$out/sysroot
libdir=$sysroot/usr/lib/aarch64-linux-android
resdir=$out/resource-dir

# bionic's header directories merged as an NDK sysroot has them, so that
# --sysroot alone finds them in the order libc++'s wrappers need.
make_sysroot() {
  local inc=$sysroot/usr/include b=$bionic/libc d
  mkdir -p "$inc/aarch64-linux-android" "$libdir/24"
  cp -R "$b/include/." "$inc"
  for d in "$b/kernel/uapi"/*; do
    case ${d##*/} in asm-*) ;; *) cp -R "$d" "$inc" ;; esac
  done
  cp -R "$b/kernel/uapi/asm-generic" "$inc"
  cp -Rn "$b/kernel/android/uapi/." "$inc"
  cp -R "$b/kernel/uapi/asm-arm64/asm" "$inc/aarch64-linux-android"
  # An NDK file libc++'s Android support reads; bionic does not ship it.
  printf '#pragma once\n#define __NDK_MAJOR__ 29\n' > "$inc/android/ndk-version.h"
  cp "$ndk"/crt*.o "$ndk"/libc.a "$ndk"/libm.a "$ndk"/libdl.a "$libdir/24"
}

# The cross GCC's libgcc.a stands in for compiler-rt's builtins. Its
# outline-atomics set-up asks for glibc's __getauxval; bionic has getauxval.
make_builtins() {
  local dir=$resdir/lib/linux
  mkdir -p "$dir"
  ln -s "$(clang-14 -print-resource-dir)/include" "$resdir/include"
  cp "$libgcc" "$dir/libclang_rt.builtins-aarch64-android.a"
  printf '%s\n' '#include <sys/auxv.h>' \
    'unsigned long __getauxval(unsigned long type) { return getauxval(type); }' \
    > "$work/getauxval.c"
  clang-14 --target=$triple --sysroot="$sysroot" -resource-dir="$resdir" -O2 -fPIC \
    -c "$work/getauxval.c" -o "$work/getauxval.o"
  llvm-ar-14 rs "$dir/libclang_rt.builtins-aarch64-android.a" "$work/getauxval.o"
}

# Debian's sources through a private apt configuration naming the same
# archive as the host's binary packages.
fetch_sources() {
  local apt=$work/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$work/dl"
  local list=$apt/src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$list"
  else
    list=$apt/src.list
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$list"
  fi
  local opts=(-o Dir::Etc::SourceList="$list" -o Dir::Etc::SourceParts="$apt/parts"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache")
  [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  low apt-get "${opts[@]}" update
  (cd "$work/dl" && low apt-get "${opts[@]}" source --download-only "${versions[@]}")
}

# The upstream tarball of a fetched source (its signature lies beside it).
orig() {
  local f
  for f in "$work/dl/$1"_*.orig.tar.*; do
    case $f in *.asc) ;; *) echo "$f" ;; esac
  done
}

# Only the parts of LLVM's source the runtimes build reads.
extract_llvm() {
  mkdir -p "$work/llvm"
  local tarball top
  tarball=$(orig llvm-toolchain-14)
  top=$(basename "$tarball" .orig.tar.xz)
  low tar -xJf "$tarball" -C "$work/llvm" --strip-components=1 \
    "$top"/{libcxx,libcxxabi,libunwind,runtimes,cmake,llvm/cmake,llvm/utils}
}

# Nothing links while configuring a static build, so every library check
# would succeed and the archives would then ask for pthread, rt and gcc_s,
# which bionic folds into libc: those checks are answered here.
build_runtimes() {
  local b=$work/runtimes-build lib
  local no_libs=()
  for lib in LIBCXX_HAS_{PTHREAD,RT,ATOMIC,GCC_S}_LIB LIBCXXABI_HAS_{PTHREAD,GCC_S,GCC}_LIB \
    LIBUNWIND_HAS_{PTHREAD,GCC_S,GCC}_LIB; do
    no_libs+=("-D$lib=OFF")
  done
  low cmake -S "$work/llvm/runtimes" -B "$b" -G Ninja "${cross_cmake[@]}" \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    -DLLVM_ENABLE_RUNTIMES="libcxx;libcxxabi;libunwind" \
    -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXXABI_ENABLE_SHARED=OFF -DLIBUNWIND_ENABLE_SHARED=OFF \
    -DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=ON -DLIBCXX_CXX_ABI=libcxxabi \
    -DLIBCXXABI_USE_LLVM_UNWINDER=ON \
    -DLIBCXX_ABI_NAMESPACE=__ndk1 \
    -DLIBCXX_ENABLE_EXCEPTIONS=ON -DLIBCXX_ENABLE_RTTI=ON \
    -DLIBCXXABI_ENABLE_EXCEPTIONS=ON \
    -DLIBCXX_USE_COMPILER_RT=ON -DLIBCXXABI_USE_COMPILER_RT=ON -DLIBUNWIND_USE_COMPILER_RT=ON \
    -DLIBCXX_INCLUDE_TESTS=OFF -DLIBCXXABI_INCLUDE_TESTS=OFF -DLIBUNWIND_INCLUDE_TESTS=OFF \
    -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_INCLUDE_DOCS=OFF -DLLVM_INCLUDE_TESTS=OFF \
    -DLIBCXX_INSTALL_LIBRARY_DIR:STRING=lib/aarch64-linux-android \
    -DLIBCXXABI_INSTALL_LIBRARY_DIR:STRING=lib/aarch64-linux-android \
    -DLIBUNWIND_INSTALL_LIBRARY_DIR:STRING=lib/aarch64-linux-android \
    "${no_libs[@]}"
  low ninja -C "$b" -j$jobs
  DESTDIR=$sysroot low ninja -C "$b" install
}

cc_flags="--target=$triple --sysroot=$sysroot -resource-dir=$resdir"
# --static rather than -static: libtool would take -static for itself.
ld_flags="-fuse-ld=lld --rtlib=compiler-rt --unwindlib=libunwind --static"
cross_cmake=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  -DCMAKE_C_COMPILER_TARGET="$triple" -DCMAKE_CXX_COMPILER_TARGET="$triple"
  -DCMAKE_SYSROOT="$sysroot" -DCMAKE_AR="$(command -v llvm-ar-14)"
  -DCMAKE_RANLIB="$(command -v llvm-ranlib-14)"
  -DCMAKE_C_FLAGS="-resource-dir=$resdir" -DCMAKE_CXX_FLAGS="-resource-dir=$resdir"
  -DCMAKE_EXE_LINKER_FLAGS="$ld_flags" -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DCMAKE_INSTALL_PREFIX=/usr)

# An autoconf package's library and headers; its programs are not kept.
build_autoconf() {
  local name=$1 cflags=$2
  shift 2
  local src=$work/$name
  mkdir -p "$src"
  tar -xf "$(orig "$name")" -C "$src" --strip-components=1
  cd "$src"
  [ -x configure ] || low autoreconf -fi
  low ./configure --host=aarch64-linux-android --prefix=/usr \
    --libdir=/usr/lib/aarch64-linux-android --disable-shared --disable-nls \
    CC="clang-14 $cc_flags" CFLAGS="-O2 -fPIC $cflags" LDFLAGS="$ld_flags" \
    AR=llvm-ar-14 RANLIB=llvm-ranlib-14 "$@"
  low make -j$jobs
  low make install DESTDIR="$sysroot"
  rm -rf "${sysroot:?}"/usr/{bin,etc,share,libexec}
  rm -f "$libdir"/*.la
  cd "$checkout"
}

build_gtest() {
  mkdir -p "$work/googletest"
  tar -xf "$(orig googletest)" -C "$work/googletest" --strip-components=1
  # On Android, captured output goes to a fixed /data/local/tmp; the tests
  # run in roots of their own, so it follows TEST_TMPDIR and TMPDIR as
  # TempDir() does (which still falls back to /data/local/tmp).
  local port=$work/googletest/googletest/src/gtest-port.cc
  grep -q 'name_template = "/data/local/tmp/";' "$port"
  sed -i 's|name_template = "/data/local/tmp/";|name_template = ::testing::TempDir();|' "$port"
  low cmake -S "$work/googletest" -B "$work/googletest-build" -G Ninja "${cross_cmake[@]}" \
    -DCMAKE_CXX_FLAGS="-resource-dir=$resdir -stdlib=libc++" \
    -DCMAKE_INSTALL_LIBDIR:STRING=lib/aarch64-linux-android -DBUILD_GMOCK=ON -Dgtest_build_tests=OFF
  low ninja -C "$work/googletest-build" -j$jobs
  DESTDIR=$sysroot low ninja -C "$work/googletest-build" install
}

# The runtimes at work on the device: streams, an exception thrown across a
# thread's boundary, and the C libraries linked in.
smoke_test() {
  cat > "$work/smoke.cpp" << 'EOF'
#include <iostream>
#include <stdexcept>
#include <thread>
int main() {
  std::exception_ptr caught;
  std::thread t([&] {
    try {
      throw std::runtime_error("thrown in a thread");
    } catch (...) {
      caught = std::current_exception();
    }
  });
  t.join();
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    std::cout << "caught: " << e.what() << '\n';
  }
}
EOF
  cat > "$work/smoke.c" << 'EOF'
#include <attr/libattr.h>
#include <crypt.h>
#include <stdio.h>
#include <sys/acl.h>
int main(void) {
  acl_t acl = acl_get_file("/", ACL_TYPE_ACCESS);
  if (acl) acl_free(acl);
  printf("%d %.8s\n", attr_copy_check_permissions("user.x", NULL), crypt("x", "$6$salt$"));
  return 0;
}
EOF
  # Output captured where TMPDIR says, not under the device's /data/local/tmp.
  cat > "$work/smoke-gtest.cpp" << 'EOF'
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdio>
TEST(Smoke, CapturesOutput) {
  testing::internal::CaptureStdout();
  std::printf("captured\n");
  std::fflush(stdout);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StrEq("captured\n"));
}
EOF
  # shellcheck disable=SC2086
  clang++-14 $cc_flags $ld_flags -stdlib=libc++ "$work/smoke.cpp" -o "$work/smoke-cpp"
  # shellcheck disable=SC2086
  clang++-14 $cc_flags $ld_flags -stdlib=libc++ "$work/smoke-gtest.cpp" -lgmock -lgtest_main \
    -lgtest -o "$work/smoke-gtest"
  # shellcheck disable=SC2086
  clang-14 $cc_flags $ld_flags "$work/smoke.c" -lacl -lattr -lcrypt -o "$work/smoke-c"
  local said
  said=$(qemu-aarch64-static "$work/smoke-cpp")
  [ "$said" = "caught: thrown in a thread" ] || { echo "smoke test printed: $said"; return 1; }
  said=$(qemu-aarch64-static "$work/smoke-c")
  [ "$said" = "1 \$6\$salt\$" ] || { echo "smoke test printed: $said"; return 1; }
  TMPDIR=$work/ qemu-aarch64-static "$work/smoke-gtest"
}

step sysroot make_sysroot
step builtins make_builtins
step fetch fetch_sources
step extract-llvm extract_llvm
step runtimes build_runtimes
step attr build_autoconf attr ""
step acl build_autoconf acl ""
step libxcrypt build_autoconf libxcrypt -Werror=implicit-function-declaration \
  --disable-obsolete-api --disable-werror
step googletest build_gtest
step smoke-test smoke_test

printf '%s\n' "${versions[@]}" > "$out/versions"
echo "$key" > "$out/.complete"
if [ "$(built_key)" = "$key" ]; then
  echo "bionic-runtimes: another run finished first; keeping its result" >&2
else
  if [ -f "$cache/.complete" ]; then
    rm -rf "$cache"
  elif [ -d "$cache" ]; then
    rmdir "$cache"
  fi
  mv "$out" "$cache"
fi
rm -rf "$work"
work=""
echo "bionic-runtimes: built in $cache" >&2
echo "$cache"
