#!/usr/bin/env bash
# Instructions per picture of the two programs as whole processes, counted by
# callgrind: `mirelkast`, and `mirelkast-export --jobs 1` (one job, in its own
# process) with its default codec and with --codec opencv, as the difference
# between a run on SMALL and one on LARGE pictures of bench.py's datasets, so
# that start-up and exit cancel. Leaves the callgrind files in
# bench/cache/callgrind-programs[-py3]/ for callgrind_annotate.
#
#   bench/profile_programs.sh [--py3] [SMALL [LARGE]]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --py3 ]; then
  shift
  PY=.venv/py3/bin/python; BUILD=build-py3; OUT=bench/cache/callgrind-programs-py3
else
  PY=.venv/py27/bin/python; BUILD=build; OUT=bench/cache/callgrind-programs
fi
SMALL=${1:-10}; LARGE=${2:-40}
mkdir -p "$OUT"
"$PY" bench/bench.py --module-dir "$BUILD/lib" --prepare --sizes "$SMALL,$LARGE" >/dev/null
root() { "$PY" -c "import sys; sys.path.insert(0, 'bench'); import bench; print(bench.dataset($1))"; }
declare -A COMMANDS=(
  [mirelkast]="$BUILD/mirelkast"
  [export]="$BUILD/mirelkast-export --jobs 1 --quiet"
  [export-opencv]="$BUILD/mirelkast-export --jobs 1 --quiet --codec opencv"
)
for who in mirelkast export export-opencv; do
  for n in "$SMALL" "$LARGE"; do
    ds=$(root "$n")
    rm -rf "$OUT/$who-$n-crops"
    # shellcheck disable=SC2086  # the command's words
    set -- ${COMMANDS[$who]}
    first=$1; shift
    valgrind --tool=callgrind --callgrind-out-file="$OUT/$who-$n.out" \
      "$first" "$ds" "$OUT/$who-$n-crops" "$@" >/dev/null 2>"$OUT/$who-$n.log" &
  done
done
wait
total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }
for who in mirelkast export export-opencv; do
  a=$(total "$OUT/$who-$SMALL.out"); b=$(total "$OUT/$who-$LARGE.out")
  echo "$who: $(( (b - a) / (LARGE - SMALL) )) instructions per picture ($SMALL: $a, $LARGE: $b)"
done
