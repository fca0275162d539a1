#!/usr/bin/env bash
# Runs the main job exactly as the README gives it, `bash scripts/demo.sh`,
# in a scratch copy of this checkout (so that it starts from nothing built,
# as on a fresh machine, and touches no build of ours), then checks its exit
# status and that the README's excerpts of its output are what it printed.
#
# usage: scripts/demo-test.sh [SCRATCH-DIR]   (default: build-demo-test)
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=${1:-build-demo-test}

rm -rf "$scratch"
mkdir -p "$scratch"
# The checkout as it stands, uncommitted changes included, without builds.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' name; do
    if [ -e "$name" ] || [ -L "$name" ]; then printf '%s\0' "$name"; fi
  done | tar --null -T - -cf - | tar -xf - -C "$scratch"

status=0
(cd "$scratch" && bash scripts/demo.sh) >"$scratch/demo.out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo-test: bash scripts/demo.sh exited with status $status; its output:" >&2
  cat "$scratch/demo.out" >&2
  exit 1
fi
if ! python3 scripts/demo_excerpts.py README.md "$scratch/demo.out"; then
  echo "demo-test: the demo's output is in $scratch/demo.out" >&2
  exit 1
fi
echo "demo-test: the demo ran clean and printed every excerpt of the README"
