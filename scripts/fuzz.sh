#!/usr/bin/env bash
# Runs the libFuzzer targets for a long time, one after the other, each
# with a corpus that persists between runs outside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<EOF
Usage: scripts/fuzz.sh [-t SECONDS] [-c DIR] [-b BUILD_DIR] [TARGET...]
       scripts/fuzz.sh -l [-b BUILD_DIR]

Builds the fuzz targets with clang, AddressSanitizer and
UndefinedBehaviorSanitizer, then runs each TARGET (all of them when none is
named) for SECONDS seconds, one after the other.

  -t SECONDS    run time of each target (default 3600)
  -c DIR        corpus root (default \${XDG_CACHE_HOME:-\$HOME/.cache}/tarvik-fuzz):
                DIR/TARGET/corpus grows from run to run, starting from the
                repository's seeds; an input that fails is saved in
                DIR/TARGET/crashes/, the run's log in DIR/TARGET/last-run.log
                and a line per run in DIR/TARGET/history
  -b BUILD_DIR  build directory (default build-fuzz)
  -l            list the targets and the parsers they drive, and exit
  -h            show this text

The exit status is 1 when a target failed. To replay a saved input:
  BUILD_DIR/tests/TARGET DIR/TARGET/crashes/crash-...
Add the input to tests/fuzz/regressions/TARGET/ once the fault is mended.
EOF
}

seconds=3600
corpus_root="${XDG_CACHE_HOME:-$HOME/.cache}/tarvik-fuzz"
build=build-fuzz
list_only=false
while getopts "t:c:b:lh" option; do
  case $option in
    t) seconds=$OPTARG ;;
    c) corpus_root=$OPTARG ;;
    b) build=$OPTARG ;;
    l) list_only=true ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: -t needs a number of seconds" >&2
  exit 2
fi

cmake -S . -B "$build" -G Ninja -DTARVIK_SANITIZE=ON -DTARVIK_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
target_list=$build/tests/fuzz/targets.txt

if $list_only; then
  # The first line of each target's source names what it drives.
  while read -r name _; do
    printf '%-16s %s\n' "$name" "$(sed -n '1{s|^// libFuzzer target for ||;s|: .*||;p}' "tests/fuzz/$name.cpp")"
  done <"$target_list"
  exit 0
fi

declare -a targets
if (($# == 0)); then
  mapfile -t targets < <(cut -d' ' -f1 "$target_list")
else
  for name in "$@"; do
    if ! grep -q "^$name " "$target_list"; then
      echo "fuzz.sh: no target $name (see scripts/fuzz.sh -l)" >&2
      exit 2
    fi
  done
  targets=("$@")
fi
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=0
for name in "${targets[@]}"; do
  read -r _ max_len dict seeds < <(grep "^$name " "$target_list")
  dir=$corpus_root/$name
  mkdir -p "$dir/corpus" "$dir/crashes"
  echo "== $name: ${seconds}s, corpus $dir/corpus"
  # An input that takes ten seconds is a hang, and a finding.
  if "$build/tests/$name" -max_total_time="$seconds" -max_len="$max_len" -dict="$dict" \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$dir/crashes/" "$dir/corpus" "$seeds" \
      >"$dir/last-run.log" 2>&1; then
    result=ok
  else
    result="FAILED (see $dir/last-run.log and $dir/crashes/)"
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/last-run.log")
  summary="${runs:-?} inputs run, corpus of $(find "$dir/corpus" -type f | wc -l): $result"
  echo "   $summary"
  echo "$(date -u +%FT%TZ) ${seconds}s $summary" >>"$dir/history"
done
exit $failed
