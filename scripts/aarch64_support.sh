# Shared by scripts/cross-test.sh and scripts/device-test.sh, which source
# it after defining `fail MESSAGE` and `sudo` (empty as root).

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
