# Shared by scripts/android-check.sh and scripts/bionic-runtimes.sh, which
# source it from the checkout's top directory. locate_bionic NAME MARKER
# WHAT sets `bionic` to the absolute path of bionic's headers and maps:
# TARVIK_BIONIC, else shared/bionic beside the checkout. Where the default
# lacks MARKER the calling script says so and is skipped (exit 0); a
# TARVIK_BIONIC that lacks it is an error.
locate_bionic() {
  local name=$1 marker=$2 what=$3
  bionic=${TARVIK_BIONIC:-$(dirname "$PWD")/shared/bionic}
  if [ ! -f "$bionic/$marker" ]; then
    if [ -n "${TARVIK_BIONIC:-}" ]; then
      echo "$name: TARVIK_BIONIC=$TARVIK_BIONIC holds no $marker" >&2
      exit 1
    fi
    echo "$name: skipped, no $what at $bionic (set TARVIK_BIONIC)"
    exit 0
  fi
  bionic=$(cd "$bionic" && pwd)
}
