#!/usr/bin/env bash
# Builds the device release and runs its programs as a device would.
#
# The release: an aarch64 build with the fixed system paths (no sandbox
# root), Release, without tests or benchmarks, packed with cpack. Every
# program in the archive's bin/ must be an aarch64 program that asks for no
# program interpreter and no library (statically linked: a device has no
# glibc loader); the libraries in lib/ stay shared objects for arm64 Linux.
#
# The device-like root: a fresh directory holding only /system/bin (the
# archive's programs and the tests' own static stand-ins for useradd, chage
# and passwd) and /system/etc (the account files, and the stand-ins' record
# of what they were run with); no /etc, /lib, /usr or /data, and no shell
# (without /data/user, subid-check knows of no Android user but user 0). Each program runs
# in it through chroot, and the kernel hands it to qemu-aarch64-static
# through binfmt_misc: the entry must carry the fix-binary flag F, so that
# the kernel opened the emulator when it was registered and nothing of qemu
# has to be inside the root. Without such an entry one is registered for
# the run. Outputs, exit statuses and the files left behind are compared
# exactly; every difference is reported.
#
# Needs root, for chroot and binfmt_misc (sudo otherwise); fails with the
# reason where either cannot be had. Usage: scripts/device-test.sh [build
# directory], default build-device. The root is left in DIR/device-root to
# look at after a run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-device}
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
exec </dev/null
# Found before the environment is emptied for the programs in the root.
chroot=$(command -v chroot || echo /usr/sbin/chroot)

fail() {
  echo "device-test: $*" >&2
  exit 1
}

# --- binfmt_misc ------------------------------------------------------------

. scripts/aarch64_support.sh

# --- the release ------------------------------------------------------------

build_release() {
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64.toolchain.cmake" \
    -DTARVIK_ROOT= -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF \
    -DTARVIK_WERROR=ON
  cmake --build "$dir" -j "$jobs"
  archive=$(pack_archive "$dir")
  [[ $(basename "$archive") =~ ^tarvik-[0-9]+\.[0-9]+\.[0-9]+-Linux-aarch64\.tar\.gz$ ]] ||
    fail "cpack made '$archive', not an aarch64 release archive"
  unpacked=$dir/device-release
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  tar -xzf "$archive" -C "$unpacked" --strip-components=1
}

check_release() {
  local programs
  programs=$(cd "$unpacked/bin" && ls)
  [ "$programs" = "$(printf '%s\n' newacct subid-check subid-grant subid-list subid-owners \
    subid-release)" ] || fail "bin/ of $archive holds: $programs"
  local program needed
  for program in "$unpacked"/bin/*; do
    [ "$(machine_of "$program")" = AArch64 ] || fail "${program##*/} is not an aarch64 program"
    if aarch64-linux-gnu-readelf -lW "$program" | grep -q 'program interpreter'; then
      fail "${program##*/} asks for a program interpreter: it is not statically linked"
    fi
    needed=$(aarch64-linux-gnu-readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [ -z "$needed" ] || fail "${program##*/} needs libraries: $needed"
  done
  # For arm64 Linux systems, which have a loader: still shared objects.
  local library
  for library in "$unpacked"/lib/*.so.*.*; do
    [ "$(machine_of "$library")" = AArch64 ] || fail "${library##*/} is not an aarch64 library"
    aarch64-linux-gnu-readelf -dW "$library" | grep -q '(NEEDED)' ||
      fail "${library##*/} is no longer a shared library linked against the C library"
  done
  [ "$(machine_of "$unpacked/lib/libacctcore.a")" = AArch64 ] ||
    fail "libacctcore.a holds objects that are not aarch64 ones"
  echo "device-test: the six programs in $(basename "$archive") are static aarch64 programs"
}

# --- the device-like root ---------------------------------------------------

make_root() {
  root=$(realpath -m "$dir")/device-root
  local standin=$dir/device-standin
  aarch64-linux-gnu-gcc -static -O2 -Wall -Wextra -Werror -o "$standin" \
    tests/device/account_standin.c
  $sudo rm -rf "$root"
  mkdir -p "$root/system/bin" "$root/system/etc"
  cp "$unpacked"/bin/* "$root/system/bin/"
  local name
  for name in useradd chage passwd; do cp "$standin" "$root/system/bin/$name"; done
  printf 'alice:x:5000:5000::/data/local/alice:/system/bin/sh\n' >"$root/system/etc/passwd"
  printf 'alice:x:5000:\n' >"$root/system/etc/group"

  # Nothing else: no /etc, /lib or /usr, no shell, nothing of qemu.
  local listing
  listing=$(cd "$root" && find . -mindepth 1 | sort)
  [ "$listing" = "$(printf './%s\n' \
    system system/bin system/bin/chage system/bin/newacct system/bin/passwd \
    system/bin/subid-check system/bin/subid-grant system/bin/subid-list \
    system/bin/subid-owners system/bin/subid-release system/bin/useradd system/etc \
    system/etc/group system/etc/passwd)" ] || fail "the root holds more than it should: $listing"

  # One run first, so that a machine that cannot do it says why at once.
  local status=0
  $sudo "$chroot" "$root" /system/bin/subid-list >"$dir/device-probe" 2>&1 || status=$?
  if [ "$status" -ne 1 ] || ! grep -q '^Usage: subid-list' "$dir/device-probe"; then
    fail "an aarch64 program cannot run in the root (chroot status $status): $(cat "$dir/device-probe")"
  fi
}

# --- checks -----------------------------------------------------------------

failures=0

differs() {
  echo "device-test: FAIL $*" >&2
  failures=$((failures + 1))
}

# compare WHAT EXPECTED-TEXT FILE
compare() {
  if ! diff -u --label expected --label got <(printf '%s' "$2") "$3" >"$work/diff" 2>&1; then
    differs "$1:"
    cat "$work/diff" >&2
  fi
}

# file_is PATH-IN-ROOT EXPECTED-TEXT
file_is() {
  if [ -f "$root$1" ]; then
    compare "$1 after $last" "$2" "$root$1"
  else
    differs "$1 after $last: no such file"
  fi
}

# run STATUS STDOUT STDERR PROGRAM ARGUMENT...: runs the program in the root
# with standard input from the caller and a device's environment.
run() {
  local status=$1 out=$2 err=$3 program=$4 got=0
  shift 4
  last="$program $*"
  $sudo env -i PATH=/system/bin ANDROID_ROOT=/system "$chroot" "$root" "/system/bin/$program" "$@" \
    >"$work/out" 2>"$work/err" || got=$?
  compare "$last: standard output" "$out" "$work/out"
  compare "$last: standard error" "$err" "$work/err"
  [ "$got" -eq "$status" ] || differs "$last: exit status $got, expected $status"
}

etc_listing_is() {
  compare "the files in /system/etc after $last" "$1" <(cd "$root/system/etc" && ls)
}

# u0_a5 is UID 10005, an application of the device's first user, known to
# the programs by Android's naming alone: no passwd line names it.
test_subid_programs() {
  run 0 $'Subuid range 100000:65536\n' '' subid-grant u0_a5
  file_is /system/etc/subuid $'u0_a5:100000:65536\n'
  run 0 $'Subuid range 100000:65536\n' '' subid-grant u0_a5
  file_is /system/etc/subuid $'u0_a5:100000:65536\n'
  run 0 $'Subuid range 165536:10\n' '' subid-grant -n u0_a5 10
  file_is /system/etc/subuid $'u0_a5:100000:65536\nu0_a5:165536:10\n'
  run 0 $'Subuid range 100000:65536\n' '' subid-grant -g u0_a5
  file_is /system/etc/subgid $'u0_a5:100000:65536\n'

  run 0 $'0: u0_a5 100000 65536\n1: u0_a5 165536 10\n' '' subid-list u0_a5
  run 0 $'0: u0_a5 100000 65536\n' '' subid-list -g u0_a5
  run 1 '' $'Error fetching ranges\n' subid-list u0_a6
  run 0 $'10005\n' '' subid-owners 165540
  run 0 $'10005\n' '' subid-owners -g 100000
  run 0 '' '' subid-owners 99999

  run 0 '' '' subid-release u0_a5 100000 10
  file_is /system/etc/subuid $'u0_a5:100010:65526\nu0_a5:165536:10\n'
  run 0 $'0: u0_a5 100010 65526\n1: u0_a5 165536 10\n' '' subid-list u0_a5
  # Lock and temporary files are gone; a backup stays of each file that
  # existed before a change (the subgid file was only created).
  etc_listing_is $'group\npasswd\nsubgid\nsubuid\nsubuid-\n'

  run 0 '' '' subid-check
  run 0 '' '' subid-check -g
  # Not a no-op: the Android accounts are known to it in the root too.
  printf 'nobody:10000:5\n' >"$root/system/etc/broken-subuid"
  run 1 $'/system/etc/broken-subuid:1: nobody: range 10000-10004 covers the UID of u0_a0 (10000) and 4 other account UIDs\n' \
    '' subid-check /system/etc/broken-subuid
  rm "$root/system/etc/broken-subuid"
}

# A static program cannot load the module: it says so and uses the files.
test_switch_file_names_module() {
  printf 'passwd: files\nsubid: sss\n' >"$root/system/etc/nsswitch.conf"
  local refused=$'Error opening libsubid_sss.so: this program is statically linked and cannot load libraries\nUsing files\n'
  run 0 $'0: u0_a5 100010 65526\n1: u0_a5 165536 10\n' "$refused" subid-list u0_a5
  run 0 $'10005\n' "$refused" subid-owners 100010
  run 0 $'Subuid range 100010:65526\n' "$refused" subid-grant u0_a5 10
  run 0 '' "$refused" subid-release u0_a5 165536 10
  file_is /system/etc/subuid $'u0_a5:100010:65526\n'
  rm "$root/system/etc/nsswitch.conf"
}

test_newacct() {
  # u0_a5 is taken by Android's naming, alice by the passwd file; the
  # password line is left on standard input for passwd.
  local answers=$'u0_a5\nalice\nbob\nBob Builder\nsystem\n\n\n\n\n\n\ny\nsecret\n'
  local prompt=$'\nLogin to add (^C to quit): ' taken=$'That name is in use, choose another.\n'
  local dialogue="$prompt$taken$prompt$taken$prompt"
  dialogue+=$'\nEditing information for new user [bob]\n'
  dialogue+=$'\nFull Name [bob]: GID [0]: '
  dialogue+=$'\nIf home dir ends with a / then [bob] will be appended to it\n'
  dialogue+=$'Home Directory [/data/local/bob]: '
  dialogue+=$'\nShell [/system/bin/bash]: '
  dialogue+=$'\nMin. Password Change Days [0]: Max. Password Change Days [60]: '
  dialogue+=$'Password Warning Days [10]: Days after Password Expiry for Account Locking [0]: '
  dialogue+=$'\nInformation for new user [bob] [Bob Builder]:\n'
  dialogue+=$'Home directory: [/data/local/bob] Shell: [/system/bin/bash]\n'
  dialogue+=$'GID: [1000]\n'
  dialogue+=$'MinPass: [0] MaxPass: [60] WarnPass: [10] UserExpire: [0]\n'
  dialogue+=$'\nIs this correct? [y/N]: Calling useradd to add new user:\n'
  dialogue+=$'/system/bin/useradd -g 1000 -d /data/local/bob -s /system/bin/bash -c "Bob Builder" -m -k /system/etc/skel bob\n'
  dialogue+=$'/system/bin/chage -m 0 -M 60 -W 10 -I 0 bob\n'
  dialogue+=$'\nDone.\n'
  run 0 "$dialogue" '' newacct < <(printf '%s' "$answers")
  local environment=$'  env [ANDROID_ROOT=/system]\n  env [PATH=/system/bin]\n'
  local ran="useradd [-g] [1000] [-d] [/data/local/bob] [-s] [/system/bin/bash] [-c] [Bob Builder] [-m] [-k] [/system/etc/skel] [bob]
${environment}chage [-m] [0] [-M] [60] [-W] [10] [-I] [0] [bob]
${environment}passwd [bob]
$environment  stdin [secret]
"
  file_is /system/etc/standins.log "$ran"
  file_is /system/etc/passwd $'alice:x:5000:5000::/data/local/alice:/system/bin/sh\nbob:x:5001:1000:Bob Builder:/data/local/bob:/system/bin/bash\n'

  # The account useradd made is seen; input then ends and nothing runs.
  run 1 "$prompt$taken$prompt"$'\n' '' newacct < <(printf 'bob\n')
  file_is /system/etc/standins.log "$ran"
}

ensure_binfmt
build_release
check_release
make_root
work=$(mktemp -d)
trap 'rm -rf "$work"; unregister_own_entry' EXIT
test_subid_programs
test_switch_file_names_module
test_newacct
if [ "$failures" -gt 0 ]; then
  fail "$failures checks failed in the device-like root $root"
fi
echo "device-test: every check passed in the device-like root"
