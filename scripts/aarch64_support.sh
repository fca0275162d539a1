# Shared by scripts/cross-test.sh, scripts/device-test.sh and
# scripts/device-accounts-test.sh, which source it after defining
# `fail MESSAGE` and `sudo` (empty as root).

binfmt=/proc/sys/fs/binfmt_misc

# The kernel runs aarch64 programs through qemu once the format is
# registered: the register file exists only where binfmt_misc is mounted,
# and Debian's entry (qemu-user-static) may have been left disabled.
enable_qemu_aarch64() {
  if [ ! -e "$binfmt/register" ]; then
    $sudo mount -t binfmt_misc binfmt_misc "$binfmt" ||
      fail "binfmt_misc cannot be mounted on $binfmt: aarch64 programs cannot run here"
  fi
  grep -qx enabled "$binfmt/status" || fail "binfmt_misc is disabled ($binfmt/status)"
  # update-binfmts only registers a missing entry: one that is there but
  # disabled is switched on through its own file.
  if [ -e "$binfmt/qemu-aarch64" ]; then
    grep -qx enabled "$binfmt/qemu-aarch64" || echo 1 | $sudo tee "$binfmt/qemu-aarch64" >/dev/null || true
  elif command -v update-binfmts >/dev/null; then
    $sudo update-binfmts --enable qemu-aarch64 || true
  fi
}

# --- running aarch64 programs inside a chroot -----------------------------

own_entry=tarvik-device-aarch64
# An aarch64 ELF executable or shared object, as Debian's entry matches it.
elf_magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
elf_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# F alone is not enough: a dynamically linked emulator would still need its
# loader inside the root.
static_interpreter() {
  [ -x "$1" ] && ! readelf -lW "$(readlink -f "$1")" 2>/dev/null | grep -q 'program interpreter'
}

entry_usable() {
  local entry=$binfmt/$1
  [ -r "$entry" ] && grep -qx enabled "$entry" && grep -q '^flags: .*F' "$entry" &&
    static_interpreter "$(sed -n 's/^interpreter //p' "$entry")"
}

unregister_own_entry() {
  if [ -e "$binfmt/$own_entry" ]; then echo -1 | $sudo tee "$binfmt/$own_entry" >/dev/null; fi
}

# A program in a root holding nothing of qemu runs only through an entry
# with the fix-binary flag F (the kernel opened the emulator when it was
# registered). Debian's qemu-user-static registers qemu-aarch64 with F; an
# older or hand-made entry may lack it, or be disabled: then one of our own
# is registered, and removed again when the caller's shell exits.
ensure_binfmt() {
  enable_qemu_aarch64
  entry_usable qemu-aarch64 && return
  unregister_own_entry
  # Debian's interpreter keeps a program's own argv[0] (flag P) as the
  # existing entry does; the plain emulator is the fallback.
  local interpreter=/usr/libexec/qemu-binfmt/aarch64-binfmt-P flags=PF
  if ! static_interpreter "$interpreter"; then
    interpreter=$(command -v qemu-aarch64-static) ||
      fail "qemu-aarch64-static is not installed (scripts/deps.sh installs it)"
    flags=F
  fi
  static_interpreter "$interpreter" || fail "$interpreter is not a statically linked program"
  # The newest entry is matched first, so it wins over an entry without F.
  printf ':%s:M::%s:%s:%s:%s' "$own_entry" "$elf_magic" "$elf_mask" "$interpreter" "$flags" |
    $sudo tee "$binfmt/register" >/dev/null ||
    fail "cannot register $interpreter with binfmt_misc (flags $flags)"
  trap unregister_own_entry EXIT
  entry_usable "$own_entry" || fail "binfmt_misc did not take $own_entry with the flag F"
  echo "$(basename "$0" .sh): registered $interpreter with binfmt_misc as $own_entry (flags $flags)"
}

# Packs the build directory's release archive into DIR/packages and prints
# its path.
pack_archive() {
  cpack --config "$1/CPackConfig.cmake" -B "$1/packages" |
    sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p'
}

# The machine of an ELF file; of a static library, that of every member.
machine_of() {
  aarch64-linux-gnu-readelf -h "$1" | sed -n 's/^ *Machine: *//p' | sort -u
}
