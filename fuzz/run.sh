#!/bin/sh
# Runs each fuzz target of a fuzz build for a set time.
#
#   sh fuzz/run.sh BUILD_DIR SECONDS [TARGET ...]
#
# Each target starts from its corpus in BUILD_DIR/corpus/TARGET (kept from
# run to run) and from seeds gathered anew from the project's fixtures, the
# small seeds in fuzz/seeds/TARGET and, when present, ../shared/testdata.
# A finding (crash, sanitizer report, leak, hang, allocation beyond the
# limit) ends the run with a failure after the reproducer is printed.
set -eu

build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
testdata="$root/../shared/testdata"
targets=${*:-"free_format command_line mol2_reader pnm_reader keyword_reader zmatrix_reader"}
largest_seed=65536

# Copies the named files into the seed folder; files larger than the
# longest input the fuzzer makes are left out.
add_seeds() {
  dir=$1
  shift
  for f in "$@"; do
    [ -f "$f" ] || continue
    [ "$(wc -c <"$f")" -le "$largest_seed" ] || continue
    cp "$f" "$dir/$(printf '%s' "$f" | cksum | cut -d' ' -f1)_$(basename "$f")"
  done
}

gather_seeds() {
  target=$1
  dir=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  add_seeds "$dir" "$root"/fuzz/seeds/"$target"/*
  add_seeds "$dir" "$root"/tests/*/fixtures/fuzz/"$target"/*
  case $target in
    command_line)
      # Argument files of the program cases: one choice byte, then the
      # arguments separated by NUL bytes.
      n=0
      for f in "$root"/tests/programs/*/cases/*/args; do
        [ -f "$f" ] || continue
        n=$((n + 1))
        { printf '\001'; tr '\n' '\000' <"$f"; } >"$dir/args_$n"
      done
      ;;
    mol2_reader)
      add_seeds "$dir" $(find "$root/tests" "$testdata" -name '*.mol2' 2>/dev/null)
      ;;
    pnm_reader)
      add_seeds "$dir" $(find "$root/tests" "$testdata" \( -name '*.pgm' -o -name '*.ppm' -o -name '*.pbm' \
        -o -name '*.pnm' \) 2>/dev/null)
      ;;
    keyword_reader)
      add_seeds "$dir" $(find "$root/tests" -name '*.kwd' 2>/dev/null)
      ;;
    zmatrix_reader)
      add_seeds "$dir" $(find "$root/tests" "$testdata" -name '*.zmat' 2>/dev/null)
      ;;
  esac
}

# A smaller quarantine and shorter allocation stacks than the defaults keep
# the fuzzer fast; use-after-free and leaks are found all the same.
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=8}
export ASAN_OPTIONS

# The scratch files of the targets are written for every input: in memory
# where the machine offers a memory file system.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm
  export TMPDIR
fi

failed=""
for target in $targets; do
  binary="$build/fuzz/fuzz_$target"
  corpus="$build/corpus/$target"
  seeds="$build/seeds/$target"
  findings="$build/findings/$target"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  gather_seeds "$target" "$seeds"
  echo "fuzz: $target for $seconds s"
  status=0
  "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len="$largest_seed" \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" \
    >"$build/fuzz_$target.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz_$target.log" | sed "s/^/fuzz: $target /" || true
  echo "fuzz: $target corpus $(ls "$corpus" | wc -l) inputs"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target FAILED (status $status); the fuzzer said:"
    grep -v '^#' "$build/fuzz_$target.log" | tail -n 60
    for f in "$findings"/*; do
      [ -f "$f" ] || continue
      echo "fuzz: reproducer $f ($(wc -c <"$f") bytes), run again with: $binary $f"
      od -A d -c "$f" | head -n 40
      echo "fuzz: the reproducer in base64 (base64 -d to remake it):"
      base64 "$f" | head -n 100
    done
    failed="$failed $target"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz: findings in:$failed"
  exit 1
fi
echo "fuzz: no finding"
