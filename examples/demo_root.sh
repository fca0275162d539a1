#!/usr/bin/env bash
# Fills a fresh demo root (the directory given, emptied first): three
# accounts, named with the prefix that the device's own lookups require in
# the system partition's account file, system_alice and system_bob holding
# a subordinate uid and gid range each, a settings file for new accounts, a
# skeleton home and the parent of new homes. scripts/demo.sh and the example's test share it.
set -euo pipefail
root=$1
rm -rf "$root"
mkdir -p "$root/system/etc/skel/.config" "$root/data/home"
etc=$root/system/etc

printf 'subid: files\n' >"$etc/nsswitch.conf"
printf '%s\n' system_alice:x:6000:6000::/data/home/system_alice:/system/bin/sh \
  system_bob:x:6001:6001::/data/home/system_bob:/system/bin/sh \
  system_carol:x:6002:6002::/data/home/system_carol:/system/bin/sh >"$etc/passwd"
printf '%s\n' system_alice:x:6000: system_bob:x:6001: system_carol:x:6002: >"$etc/group"
printf 'system_alice:100000:65536\nsystem_bob:165536:65536\n' >"$etc/subuid"
printf 'system_alice:100000:65536\nsystem_bob:165536:65536\n' >"$etc/subgid"
cat >"$etc/login.defs" <<'DEFS'
# IDs and subordinate ranges of new accounts: the IDs a device leaves
# free for accounts of its system partition
UID_MIN 6000
UID_MAX 6499
SUB_UID_MIN 100000
SUB_UID_MAX 600100000
SUB_UID_COUNT 65536
# New passwords: SHA-512 with a fixed number of rounds
ENCRYPT_METHOD SHA512
SHA_CRYPT_MIN_ROUNDS 10000
DEFS

printf 'export PATH=/system/bin\n' >"$etc/skel/.profile"
printf 'color=yes\n' >"$etc/skel/.config/settings"
chmod 0644 "$etc/skel/.profile"
chmod 0700 "$etc/skel/.config"
chmod 0600 "$etc/skel/.config/settings"
ln -s .config/settings "$etc/skel/.settings"
